// Readers of Android system properties: the library's whole configuration.
// Nothing is cached; every call reads the property anew, from any thread.
//
//   absl::StatusOr<uint32_t> period_ms =
//       GetIntProperty("vendor.qel.telemetry_poll_frequency", 100);
//   bool common = GetBoolProperty("vendor.qel.telemetry_common_track", false)
//                     .value_or(false);
#ifndef UTILS_ANDROID_UTILS_ANDROID_UTILS_H_
#define UTILS_ANDROID_UTILS_ANDROID_UTILS_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace hardware::vorels::qel::utils {

// The value of the property `name` (NUL-terminated), at most 91 characters;
// empty when the property is unset or empty.
std::string GetProperty(const char* name);

// An unset or empty property gives `default_value`, silently. Otherwise the
// value as an unsigned 32-bit decimal number (surrounding ASCII whitespace
// and a leading '+' allowed). Anything else gives INVALID_ARGUMENT
// "Expected integer value for property <name>, but found "<value>"", logged
// at INFO with the current stack trace.
absl::StatusOr<uint32_t> GetIntProperty(const char* name,
                                        uint32_t default_value);

// An unset or empty property gives `default_value`, silently. "true" in any
// case or exactly "1" gives true; "false" in any case or exactly "0" gives
// false. Anything else gives INVALID_ARGUMENT
// "Expected bool value for property <name>, but found "<value>"", logged at
// INFO with the current stack trace.
absl::StatusOr<bool> GetBoolProperty(const char* name, bool default_value);

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_ANDROID_UTILS_ANDROID_UTILS_H_
