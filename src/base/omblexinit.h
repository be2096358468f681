// Module initializers: named functions that source files register at load,
// grouped by an initializer type, for a process-initialisation sequence to
// run later.
//
//   void InitMyModule() { ... }
//   static ModuleInitializer my_module_init("module", "my_module",
//                                           &InitMyModule);
//
// This library has no such sequence: registering is all that happens, and no
// registered function runs. The registry refuses two different initializers
// with one name within a type and the same object registered twice (both are
// fatal checks: they are faults of the program's own static data), and logs
// an ERROR for a registration that arrives after initializers of its type
// have run.
#ifndef BASE_OMBLEXINIT_H_
#define BASE_OMBLEXINIT_H_

#include <string>
#include <vector>

class ModuleInitializer {
 public:
  using Function = void (*)();

  // Registers this object under (`type`, `name`). Both texts must outlive
  // the object (string literals); the object must live until the process
  // ends (a static object of the registering file).
  ModuleInitializer(const char* type, const char* name, Function function);

  ModuleInitializer(const ModuleInitializer&) = delete;
  ModuleInitializer& operator=(const ModuleInitializer&) = delete;

  const char* type() const { return type_; }
  const char* name() const { return name_; }
  Function function() const { return function_; }

 private:
  const char* type_;
  const char* name_;
  Function function_;
  // Reserved for a runner; no code of this library changes them.
  bool running_;
  bool done_;
};

namespace module_initializer_internal {

// The registered object of (`type`, `name`), or null.
const ModuleInitializer* Find(const std::string& type, const std::string& name);

// The names registered under `type`, in the registry's order (by name).
std::vector<std::string> RegisteredNames(const std::string& type);

// Marks `type` as run, as a runner would after running its initializers, so
// that later registrations of that type are reported as late. For tests.
void MarkTypeExecutedForTesting(const std::string& type);

}  // namespace module_initializer_internal

#endif  // BASE_OMBLEXINIT_H_
