// The hooks of Abseil's raw logging (ABSL_RAW_LOG), installed at load.
//
// A raw message below the stderr threshold (INFO unless set: every message)
// is dropped; others go to standard error after a prefix of the form
//   E0625 12:34:56.789012   12345 file.cc:42] RAW: <message>
// (severity letter, UTC month, day and time to the microsecond, kernel thread
// id, base name of the file, line). A fatal raw message is followed by the
// stack trace of the failing thread before the process aborts. Neither hook
// allocates or takes a lock.
#ifndef BASE_RAW_LOGGING_HOOKS_H_
#define BASE_RAW_LOGGING_HOOKS_H_

#include "absl/base/log_severity.h"

namespace base {

// Sets the severity below which raw messages are dropped; returns the
// previous one. Default INFO: the logging front end, like the raw log, has no
// severity filter of its own. Any thread, any time.
absl::LogSeverity SetRawLogStderrThreshold(absl::LogSeverity threshold);

// Abseil's raw-log filter and prefix hook: false drops the message; else the
// prefix is written at *buffer, and *buffer and *size are advanced past it.
// A buffer of under 34 bytes gets no prefix and its size becomes 0.
bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buffer, int* size);

// Abseil's raw-log abort hook: writes the current stack trace to file
// descriptor 2 (errno preserved), then aborts.
[[noreturn]] void RawLogAbortHook(const char* file, int line,
                                  const char* buf_start, const char* prefix_end,
                                  const char* buf_end);

// Installs both hooks, once per process however often it is called. Runs at
// load.
void InstallRawLogHooks();

}  // namespace base

#endif  // BASE_RAW_LOGGING_HOOKS_H_
