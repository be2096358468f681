/*
 * Defines the legacy start-up flags, the two booleans that tell how far command-line parsing has
 * come, and two module initializers that check them. Each initializer hands a trap function to the
 * module registry under a name. A trap returns when its boolean is true and otherwise ends the
 * process with a message. Objects in one source file are initialised from top to bottom, so moving
 * a definition changes the order of registration.
 */
#include "base/init_omblex.h"

#include <cstdint>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "base/commandlineflags.h"
#include "base/omblexinit.h"

// Registered in this order, before the traps below.
BASE_DEFINE_V1_FLAG(std::string, "string", uid, "",
                    "When running as root, switch to this user id after "
                    "start-up (empty: do not switch).");
// The default is the literal text "=uid"; nothing in this file replaces it by the value of --uid.
BASE_DEFINE_V1_FLAG(std::string, "string", gid, "=uid",
                    "When running as root, switch to this group id after "
                    "start-up; follows --uid unless overridden.");
BASE_DEFINE_V1_FLAG(int32_t, "int32", nice_priority_level, 0,
                    "Nice level of the program.");
BASE_DEFINE_V1_FLAG(bool, "bool", syslog_on_start, true,
                    "Write a system-log line at start-up.");
BASE_DEFINE_V1_FLAG(std::string, "string", data_version, "",
                    "Data version of the server.");
BASE_DEFINE_V1_FLAG(int32_t, "int32",
                    temp_bad_calls_before_init_omblex_returns_action, 3,
                    "Reaction to an illegal call before process "
                    "initialisation has finished: 0 ignore, 1 INFO log, "
                    "2 ERROR log, 3 FATAL.");
// -1 lies outside the scale of 0 to 3, so it stays distinct from 0, which means ignore.
BASE_DEFINE_V1_FLAG(
    int32_t, "int32",
    temp_grandfathered_bad_calls_before_init_omblex_returns_action, -1,
    "Reaction to an illegal call before process initialisation has finished "
    "that a permission list still tolerates; -1 is the list entry's "
    "default.");

namespace base {

// Constant-initialised, so both are already false if a trap runs during static initialisation.
// They are plain bools: setting them while another thread reads them would be a data race.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

}  // namespace base

namespace {

using base::after_command_line_flags_parsing;
using base::doing_command_line_flags_parsing;

// The failure text contains the checked expression, so renaming the variable changes the message
// that the death test matches.
void CommandLineFlagsParsingTrap() {
  ABSL_INTERNAL_CHECK(
      doing_command_line_flags_parsing,
      "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
      "InitOmblex does it for you.");
}

// Tests the other boolean, so it still fails while parsing is under way and only the first one is
// set.
void CommandLineFlagsParsedTrap() {
  ABSL_INTERNAL_CHECK(
      after_command_line_flags_parsing,
      "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
      "InitOmblex does it for you.");
}

// The two strings are the key under which the trap is looked up, so changing either one breaks
// lookups by name.
const ModuleInitializer command_line_flags_parsing_init(
    "module", "command_line_flags_parsing", &CommandLineFlagsParsingTrap);
const ModuleInitializer command_line_flags_parsed_init(
    "module", "command_line_flags_parsed", &CommandLineFlagsParsedTrap);

}  // namespace
