// The readers' own failures that no caller logs: made with the location of
// the statement that found them and logged there, at ERROR with the stack
// trace.
//
//   return LoggedInternalError(absl::StrFormat("Poll failed: %s", why),
//                              QEL_HERE);
#ifndef DRIVER2_KERNEL_LOGGED_ERROR_H_
#define DRIVER2_KERNEL_LOGGED_ERROR_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace platforms::kelvane::driver2 {

// A located error of `code` with `message`, logged before it is returned.
absl::Status LoggedError(absl::StatusCode code, absl::string_view message,
                         uint32_t line, const char* file);

inline absl::Status LoggedInternalError(absl::string_view message,
                                        uint32_t line, const char* file) {
  return LoggedError(absl::StatusCode::kInternal, message, line, file);
}

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_KERNEL_LOGGED_ERROR_H_
