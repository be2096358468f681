/*
 * Keeps all properties in one process-wide hash map; both functions hold its mutex while they
 * touch it, so concurrent calls do not race.
 */
#include "sys/system_properties.h"

#include <cstring>
#include <string>

#include "absl/base/const_init.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace {

absl::Mutex table_mu(absl::kConstInit);

absl::flat_hash_map<std::string, std::string>& Table()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(table_mu) {
  // Never deleted, so calls made during static destruction still find a live table.
  static auto* table = new absl::flat_hash_map<std::string, std::string>;
  return *table;
}

}  // namespace

extern "C" int __system_property_get(const char* name, char* value) {
  value[0] = '\0';
  if (name == nullptr) return 0;
  absl::MutexLock lock(&table_mu);
  auto it = Table().find(name);
  if (it == Table().end()) return 0;
  // The setter caps values at 91 characters, so this copies at most 92 bytes, NUL included.
  std::memcpy(value, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}

extern "C" int __system_property_set(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return -1;
  if (std::strlen(value) > PROP_VALUE_MAX - 1) return -1;
  absl::MutexLock lock(&table_mu);
  Table()[name] = value;
  return 0;
}
