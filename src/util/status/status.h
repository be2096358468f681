// Located statuses: every error status is made with the source location of
// the statement that made it and gains one more at each annotated return.
//
//   return util::InternalError("no buffer", QEL_HERE);
//   RETURN_IF_ERROR(Map());                    // annotates on the way out
//   util::AddSourceLocationIfError(&status, QEL_HERE);
//
// The locations (and stack-trace records) ride inside the absl::Status;
// util::StatusToString gives the full text, with them.
#ifndef UTIL_STATUS_STATUS_H_
#define UTIL_STATUS_STATUS_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

// The (line, file) arguments of the located makers, for the current statement.
#define QEL_HERE __LINE__, __FILE__

namespace util {

struct SourceLocation {
  uint32_t line;
  const char* file;  // static lifetime
};

// Code OK: OK. Empty message and stack capture off: the code alone, with no
// location. Otherwise code and message with (line, file) as the first entry
// of the trace (when `file` is not empty).
absl::Status MakeLocatedStatus(absl::StatusCode code, absl::string_view message,
                               uint32_t line, const char* file);

absl::Status DeadlineExceededError(absl::string_view message, uint32_t line,
                                   const char* file);
absl::Status FailedPreconditionError(absl::string_view message, uint32_t line,
                                     const char* file);
absl::Status InternalError(absl::string_view message, uint32_t line,
                           const char* file);
absl::Status InvalidArgumentError(absl::string_view message, uint32_t line,
                                  const char* file);
absl::Status UnavailableError(absl::string_view message, uint32_t line,
                              const char* file);

// Appends (line, file) to the trace of a status with heap-held content and a
// non-empty file (copy on write); any other status comes back unchanged.
absl::Status AddSourceLocation(absl::Status status, uint32_t line,
                               const char* file);

// OK: untouched. Otherwise *status = AddSourceLocation(*status, line, file).
void AddSourceLocationIfError(absl::Status* status, uint32_t line,
                              const char* file);

// The trace, oldest first; empty for OK and code-only statuses.
std::vector<SourceLocation> StatusSourceLocations(const absl::Status& status);

// The full text: code name, message, ordinary payloads, the source-location
// trace and the stack-trace records. What logging a status prints.
std::string StatusToString(const absl::Status& status);

}  // namespace util

#endif  // UTIL_STATUS_STATUS_H_
