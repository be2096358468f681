// Log-file destinations: --log_dir and --log_link. Read by nobody in this
// library (it writes no log files).
#ifndef BASE_LOG_FILE_FLAGS_H_
#define BASE_LOG_FILE_FLAGS_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, log_dir);
ABSL_DECLARE_FLAG(std::string, log_link);

namespace base {

// The default of --log_dir, computed when the flag's default is first
// needed: $OMBLEX_LOG_DIR when set and not empty, else $TEST_TMPDIR when set
// and not empty, else the empty text.
std::string LogDirFromEnvironment();

}  // namespace base

#endif  // BASE_LOG_FILE_FLAGS_H_
