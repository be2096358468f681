/*
 * Supplies the two log-destination flags, with the log_dir default drawn from the environment.
 */
#include "base/log_file_flags.h"

#include <cstdlib>
#include <string>

#include "absl/flags/flag.h"

namespace base {

std::string LogDirFromEnvironment() {
  for (const char* name : {"OMBLEX_LOG_DIR", "TEST_TMPDIR"}) {
    const char* value = getenv(name);
    // An empty value counts as unset: OMBLEX_LOG_DIR="" with TEST_TMPDIR="/tmp/t" gives "/tmp/t".
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

}  // namespace base

ABSL_FLAG(std::string, log_dir, base::LogDirFromEnvironment(),
          "If specified, log files are written into this directory instead "
          "of the default logging directory.");
ABSL_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory.");
