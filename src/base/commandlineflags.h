// Legacy typed flags on Abseil's flag registry.
//
// The declaring file owns two plain variables of the flag's type, the current
// value and the default, and registers them under a name and a type word
// ("bool", "int32", "int64", "uint64", "double", "string": the text after the
// last ':' of the type name). Registry-wide operations (lookup, parsing from
// text, printing, saving and restoring) then treat the flag like Abseil's
// own; the program reads the current-value variable directly.
//
//   BASE_DEFINE_V1_FLAG(int32_t, "int32", my_limit, 0, "Limit of things.");
//   ...
//   if (FLAGS_my_limit > 0) ...
//
// Registration happens in static initializers; a name defined twice in one
// process ends it (the registry's rule), so link the defining file once.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <string>

namespace base {

// Registers one legacy flag. `current_storage` and `default_storage` point
// to two variables of the type the type word names (`std::string` for
// "string"); they must outlive the process. `help` may be null. An unknown
// type word is logged at ERROR and registers a flag that parses nothing.
class RegisterV1Flag {
 public:
  RegisterV1Flag(const char* name, const char* type_name, const char* help,
                 const char* filename, void* current_storage,
                 void* default_storage);
};

// The value of the environment variable `name` parsed as a signed 32-bit
// flag value, or `default_value` when it is not set. An unparsable value
// writes an error line to standard error and exits the process with status 1.
int32_t GetInt32FromEnv(const char* name, int32_t default_value);

}  // namespace base

// Declares the current-value variable of a legacy flag defined elsewhere.
#define BASE_DECLARE_V1_FLAG(type, name) extern type FLAGS_##name

// Defines and registers a legacy flag: `FLAGS_<name>` holds its current
// value. Use at namespace scope, once per flag and process.
#define BASE_DEFINE_V1_FLAG(type, type_name, name, value, help)    \
  type FLAGS_##name = value;                                       \
  namespace base_v1_flag_storage {                                 \
  static type FLAGS_default_##name = value;                        \
  static const ::base::RegisterV1Flag v1_flag_registration_##name( \
      #name, type_name, help, __FILE__, &::FLAGS_##name,           \
      &FLAGS_default_##name);                                      \
  }                                                                \
  static_assert(true, "")

#endif  // BASE_COMMANDLINEFLAGS_H_
