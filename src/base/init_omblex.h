// Process start-up state: the start-up identity flags (legacy flags, read as
// FLAGS_<name>) and the two traps registered as module initializers
// "command_line_flags_parsing" and "command_line_flags_parsed", which fail a
// fatal check when called outside the start-up sequence. This library has no
// start-up sequence: the flags keep their defaults and the traps never run.
#ifndef BASE_INIT_OMBLEX_H_
#define BASE_INIT_OMBLEX_H_

#include <cstdint>
#include <string>

#include "base/commandlineflags.h"

BASE_DECLARE_V1_FLAG(std::string, uid);
BASE_DECLARE_V1_FLAG(std::string, gid);
BASE_DECLARE_V1_FLAG(int32_t, nice_priority_level);
BASE_DECLARE_V1_FLAG(bool, syslog_on_start);
BASE_DECLARE_V1_FLAG(std::string, data_version);
BASE_DECLARE_V1_FLAG(int32_t, temp_bad_calls_before_init_omblex_returns_action);
BASE_DECLARE_V1_FLAG(
    int32_t, temp_grandfathered_bad_calls_before_init_omblex_returns_action);

namespace base {

// Set by a start-up sequence while it parses the command line, and once it
// has; nothing in this library sets them.
extern bool doing_command_line_flags_parsing;
extern bool after_command_line_flags_parsing;

}  // namespace base

#endif  // BASE_INIT_OMBLEX_H_
