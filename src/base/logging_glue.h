// Glue between Abseil's internal logging and the logging front end, and the
// process's failure record. Both are installed at load; nothing needs to
// call them.
//
// - Messages that Abseil's own code logs (ABSL_INTERNAL_LOG, the failures of
//   ABSL_INTERNAL_CHECK) become ordinary records of the front end, at the
//   caller's file and line, and so reach the Android log.
// - The first fatal record of the process (LOG(FATAL), a failed CHECK, a
//   fatal internal log) is copied into a static record, after the process is
//   marked as exiting (base::SetProcessExiting).
#ifndef BASE_LOGGING_GLUE_H_
#define BASE_LOGGING_GLUE_H_

#include <string>

#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"

namespace base {

// Abseil's internal log function: one front-end record of `message` at
// (`file`, `line`). Severities below INFO are logged as INFO, above FATAL as
// ERROR; FATAL logs and aborts.
void ForwardInternalLog(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message);

// The front end's first-fatal hook: marks the process as exiting and keeps
// the first 511 bytes of `full_text`, followed by a newline unless the kept
// text already ends in one. Allocates nothing.
void RecordFailureMessage(const base_logging::LogEntry& entry,
                          absl::string_view full_text);

// The failure record's text (at most 512 bytes, not NUL-terminated), or an
// empty view while no failure was recorded. Async-signal-safe.
absl::string_view RecordedFailureMessage();

}  // namespace base

#endif  // BASE_LOGGING_GLUE_H_
