/*
 * Keeps a process-wide registry of initializers as a two-level map, from type to name to object.
 * Constructors fill it and the lookup functions read it, all under one mutex. The map is created
 * by the first write and never deleted, so it can be used during static initialisation and until
 * the process ends.
 */
#include "base/omblexinit.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace {

struct InitializerData {
  // Null until the first registration under this name; from then on that object owns the name.
  const ModuleInitializer* initializer_obj = nullptr;
  // A runner's business; nothing adds to it here.
  std::set<std::string> dependencies;
  // Tells a second construction at the same address from the first, which comparing pointers alone
  // cannot do.
  bool initializer_obj_constructed = false;
};

struct InitializerTypeData {
  std::map<std::string, InitializerData> initializers;
  // Makes later registrations of the type log an error; they are still stored.
  bool executed = false;
  int32_t count = 0;
};

using Registry = std::map<std::string, InitializerTypeData>;

// Constant-initialised: registrations run in other files' static
// initializers, in any order relative to this file's.
ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);
// A null pointer needs no dynamic initialisation, whereas a map object could be used by another
// file's constructor before its own had run.
ABSL_CONST_INIT Registry* registry ABSL_GUARDED_BY(registry_mu) = nullptr;

// Inserts a missing type, so the lookups use find() instead to leave the registry unchanged. Map
// entries do not move, so the reference survives later insertions.
InitializerTypeData& TypeData(const std::string& type)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  if (registry == nullptr) registry = new Registry;
  return (*registry)[type];
}

}  // namespace

ModuleInitializer::ModuleInitializer(const char* type, const char* name,
                                     Function function)
    : type_(type),
      name_(name),
      function_(function),
      running_(false),
      done_(false) {
  static_cast<void>(running_);
  static_cast<void>(done_);
  const ModuleInitializer* const init = this;
  absl::MutexLock lock(&registry_mu);
  InitializerTypeData& type_data = TypeData(type);
  if (type_data.executed) {
    LOG(ERROR) << "Registering initializer '" << name << "' too late: "
               << "some initializers of type '" << type << "' have executed";
  }
  // A new name yields an entry with a null object, which this object then claims. If X registers
  // "a" and then Y does, Y finds X and fails the first check; if X is constructed again, it passes
  // that check and fails the second.
  InitializerData* const idata = &type_data.initializers[name];
  if (idata->initializer_obj == nullptr) idata->initializer_obj = init;
  ABSL_INTERNAL_CHECK(idata->initializer_obj == init,
                      std::string("There is more than one initializer with "
                                  "name '") +
                          name + "'");
  ABSL_INTERNAL_CHECK(
      !idata->initializer_obj_constructed,
      std::string(": Multiple occurrences of initializer '") + name + "'");
  idata->initializer_obj_constructed = true;
}

namespace module_initializer_internal {

const ModuleInitializer* Find(const std::string& type,
                              const std::string& name) {
  absl::MutexLock lock(&registry_mu);
  if (registry == nullptr) return nullptr;
  auto type_it = registry->find(type);
  if (type_it == registry->end()) return nullptr;
  auto it = type_it->second.initializers.find(name);
  if (it == type_it->second.initializers.end()) return nullptr;
  return it->second.initializer_obj;
}

std::vector<std::string> RegisteredNames(const std::string& type) {
  std::vector<std::string> names;
  absl::MutexLock lock(&registry_mu);
  if (registry == nullptr) return names;
  auto type_it = registry->find(type);
  if (type_it == registry->end()) return names;
  for (const auto& [name, data] : type_it->second.initializers) {
    names.push_back(name);
  }
  return names;
}

void MarkTypeExecutedForTesting(const std::string& type) {
  absl::MutexLock lock(&registry_mu);
  // Creates the type if needed, so it can be marked before anything registers under it.
  TypeData(type).executed = true;
}

}  // namespace module_initializer_internal
