/*
 * Checks the legacy start-up flags both through Abseil's registry and through their FLAGS_
 * variables, and the two traps by looking them up as module initializers. The traps are called
 * directly, once with their booleans false, where they must kill the process, and once with them
 * true, where they must return. The booleans are shared by all tests of the process, so the test
 * that sets them clears them again.
 */
#include "base/init_omblex.h"

#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "base/omblexinit.h"
#include "gtest/gtest.h"

namespace {

TEST(InitOmblexFlags, LegacyFlagsKeepTheirDefaults) {
  struct Case {
    const char* name;
    const char* default_value;
  };
  const Case kCases[] = {
      {"uid", ""},
      {"gid", "=uid"},
      {"nice_priority_level", "0"},
      {"syslog_on_start", "true"},
      {"data_version", ""},
      {"temp_bad_calls_before_init_omblex_returns_action", "3"},
      {"temp_grandfathered_bad_calls_before_init_omblex_returns_action", "-1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
    EXPECT_EQ(flag->CurrentValue(), c.default_value);
    EXPECT_FALSE(flag->Help().empty());
  }
  // The registry gave text; these read the variables themselves, so both ways to a flag must
  // agree.
  EXPECT_EQ(FLAGS_uid, "");
  EXPECT_EQ(FLAGS_gid, "=uid");
  EXPECT_EQ(FLAGS_nice_priority_level, 0);
  EXPECT_TRUE(FLAGS_syslog_on_start);
  EXPECT_EQ(FLAGS_data_version, "");
  EXPECT_EQ(FLAGS_temp_bad_calls_before_init_omblex_returns_action, 3);
  EXPECT_EQ(
      FLAGS_temp_grandfathered_bad_calls_before_init_omblex_returns_action, -1);
}

TEST(InitOmblex, ProcessFlagsAreClear) {
  EXPECT_FALSE(base::doing_command_line_flags_parsing);
  EXPECT_FALSE(base::after_command_line_flags_parsing);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so this does not depend
// on what the other suite does with the booleans.
TEST(InitOmblexDeathTest, TrapsFailOutsideTheStartUpSequence) {
  struct Case {
    const char* name;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped parentheses and dots.
  const Case kCases[] = {
      {"command_line_flags_parsing",
       "Check doing_command_line_flags_parsing failed: Can't call "
       "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsing\\): "
       "InitOmblex does it for you\\."},
      {"command_line_flags_parsed",
       "Check after_command_line_flags_parsing failed: Can't call "
       "REQUIRE_MODULE_INITIALIZED\\(command_line_flags_parsed\\): "
       "InitOmblex does it for you\\."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ModuleInitializer* init =
        module_initializer_internal::Find("module", c.name);
    ASSERT_NE(init, nullptr);
    // The first pair of parentheses fetches the stored function and the second calls it. The call
    // happens in a child process, so this one survives and goes on to the second trap.
    EXPECT_DEATH(init->function()(), c.message);
  }
}

TEST(InitOmblex, TrapsReturnWhenTheirProcessFlagIsSet) {
  const ModuleInitializer* parsing =
      module_initializer_internal::Find("module", "command_line_flags_parsing");
  const ModuleInitializer* parsed =
      module_initializer_internal::Find("module", "command_line_flags_parsed");
  // Both lookups are checked before the booleans change, so an early return cannot leave them set.
  ASSERT_NE(parsing, nullptr);
  ASSERT_NE(parsed, nullptr);
  base::doing_command_line_flags_parsing = true;
  base::after_command_line_flags_parsing = true;
  // Returning at all is the result tested here; a failed check would end the whole test program.
  parsing->function()();
  parsed->function()();
  base::doing_command_line_flags_parsing = false;
  base::after_command_line_flags_parsing = false;
}

}  // namespace
