// Controls of the logging front end for tests and tools. Not part of the
// shipped library's interface.
#ifndef BASE_LOG_CONTROL_H_
#define BASE_LOG_CONTROL_H_

#include "absl/strings/string_view.h"
#include "base/logging.h"

namespace base_logging {

// Sets the verbose level of every file without a per-file level; returns the
// previous one. Default 0.
int SetGlobalVLogLevel(int level);

// Sets the verbose level of the files whose base name without extension
// matches `module_pattern` (fnmatch glob, "thread*"); returns the previous
// level of that exact pattern, or the global level when it had none.
int SetVLogLevel(absl::string_view module_pattern, int level);

// Forgets every per-file level.
void ClearVLogLevels();

// Registers a sink for every record written to the default destinations.
// Not owned; must outlive its registration.
void AddLogSink(LogSink* sink);
void RemoveLogSink(LogSink* sink);

}  // namespace base_logging

#endif  // BASE_LOG_CONTROL_H_
