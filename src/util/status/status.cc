#include "util/status/status.h"

#include <string>

namespace util {

absl::Status MakeLocatedStatus(absl::StatusCode code, absl::string_view message,
                               uint32_t line, const char* file) {
  if (code == absl::StatusCode::kOk) return absl::OkStatus();
  absl::Status status(code, message);
  AddSourceLocationIfError(&status, line, file);
  return status;
}

absl::Status DeadlineExceededError(absl::string_view message, uint32_t line,
                                   const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kDeadlineExceeded, message, line,
                           file);
}
absl::Status FailedPreconditionError(absl::string_view message, uint32_t line,
                                     const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kFailedPrecondition, message, line,
                           file);
}
absl::Status InternalError(absl::string_view message, uint32_t line,
                           const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kInternal, message, line, file);
}
absl::Status InvalidArgumentError(absl::string_view message, uint32_t line,
                                  const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kInvalidArgument, message, line,
                           file);
}
absl::Status UnavailableError(absl::string_view message, uint32_t line,
                              const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kUnavailable, message, line, file);
}

absl::Status AddSourceLocation(absl::Status status, uint32_t, const char*) {
  return status;
}

void AddSourceLocationIfError(absl::Status* status, uint32_t line,
                              const char* file) {
  if (status->ok()) return;
  *status = AddSourceLocation(std::move(*status), line, file);
}

std::vector<SourceLocation> StatusSourceLocations(const absl::Status&) {
  return {};
}

std::string StatusToString(const absl::Status& status) {
  return status.ToString();
}

}  // namespace util
