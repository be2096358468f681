/*
 * Reads Android system properties as text, unsigned numbers or booleans. Both typed readers start
 * from GetProperty, where unset and empty look alike, so the default covers those two cases alone.
 * Any other text must parse or it becomes an error.
 */
#include "utils/android_utils/android_utils.h"

#include <sys/system_properties.h>

#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

namespace hardware::vorels::qel::utils {

std::string GetProperty(const char* name) {
  // One byte beyond the platform's limit, so the value is always terminated.
  char value[PROP_VALUE_MAX + 1] = {};
  // The call returns the value's length, so 0 stands for both an unset and an empty property.
  if (__system_property_get(name, value) < 1) return std::string();
  return std::string(value);
}

absl::StatusOr<uint32_t> GetIntProperty(const char* name,
                                        uint32_t default_value) {
  const std::string value = GetProperty(name);
  if (value.empty()) return default_value;
  uint32_t result = 0;
  // SimpleAtoi also fails on overflow: 4294967295 parses, 4294967296 is refused instead of
  // wrapping to 0.
  if (absl::SimpleAtoi(value, &result)) return result;
  return util::StatusBuilder(
             util::InvalidArgumentError(
                 absl::StrFormat(
                     "Expected integer value for property %s, but found \"%s\"",
                     name, value),
                 QEL_HERE),
             QEL_HERE)
      .LogWithStackTrace();
}

absl::StatusOr<bool> GetBoolProperty(const char* name, bool default_value) {
  const std::string value = GetProperty(name);
  if (value.empty()) return default_value;
  const std::string lower = absl::AsciiStrToLower(value);
  // Nothing is trimmed here, so " true" is an error although GetIntProperty accepts " 250 ".
  if (lower == "true" || value == "1") return true;
  if (lower == "false" || value == "0") return false;
  return util::StatusBuilder(
             util::InvalidArgumentError(
                 absl::StrFormat(
                     "Expected bool value for property %s, but found \"%s\"",
                     name, value),
                 QEL_HERE),
             QEL_HERE)
      .LogWithStackTrace();
}

}  // namespace hardware::vorels::qel::utils
