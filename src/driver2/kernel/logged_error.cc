#include "driver2/kernel/logged_error.h"

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

namespace platforms::kelvane::driver2 {

absl::Status LoggedError(absl::StatusCode code, absl::string_view message,
                         uint32_t line, const char* file) {
  return util::StatusBuilder(util::MakeLocatedStatus(code, message, line, file),
                             line, file)
      .LogError()
      .LogWithStackTrace();
}

}  // namespace platforms::kelvane::driver2
