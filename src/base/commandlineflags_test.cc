/*
 * Defines one legacy flag per supported type word, plus a qualified one, and drives them through
 * Abseil's reflection interface while checking the plain variables behind them. The flags are
 * shared by all tests in the process, so a test that changes one has to put it back: a FlagSaver
 * or a saved state does this for current values, while a changed default must be reset by hand.
 * Log capture is used where a message, or its absence, is the result. The environment helper is
 * tested last, its failing path in a death test.
 */
#include "base/commandlineflags.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/reflection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

// Defined at global scope because the macro takes the address of ::FLAGS_<name>.
BASE_DEFINE_V1_FLAG(int32_t, "int32", v1_test_int32, 7, "An int32 flag.");
BASE_DEFINE_V1_FLAG(bool, "bool", v1_test_bool, false, "A bool flag.");
BASE_DEFINE_V1_FLAG(std::string, "std::string", v1_test_string, "abc",
                    "A string flag.");
// Null help must come out as an empty text, just like the empty string given to the next flag.
BASE_DEFINE_V1_FLAG(int64_t, "int64", v1_test_int64, -5, nullptr);
BASE_DEFINE_V1_FLAG(uint64_t, "uint64", v1_test_uint64, 5, "");
BASE_DEFINE_V1_FLAG(double, "double", v1_test_double, 0.5, "A double flag.");
// Only the part after the last ':' counts, so this registers as a plain int32.
BASE_DEFINE_V1_FLAG(int32_t, "some::ns::int32", v1_test_qualified, 1, "");

namespace {

namespace fi = ::absl::flags_internal;
using ::testing::HasSubstr;

absl::CommandLineFlag& Flag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  EXPECT_NE(flag, nullptr) << name;
  return *flag;
}

// Goes through the private accessor because the public ParseFrom offers no choice of setting mode
// or value source.
bool Parse(absl::string_view name, absl::string_view text,
           fi::FlagSettingMode mode, std::string* error,
           fi::ValueSource source = fi::kProgrammaticChange) {
  return fi::PrivateHandleAccessor::ParseFrom(Flag(name), text, mode, source,
                                              *error);
}

// Expects the values from the definitions, so it holds in any test order only while the other
// tests restore what they change.
TEST(V1Flags, RegisteredFlagsReportTheirValuesAndHelp) {
  struct Case {
    const char* name;
    std::string default_value;
    std::string help;
  };
  const Case kCases[] = {
      {"v1_test_int32", "7", "An int32 flag."},
      {"v1_test_bool", "false", "A bool flag."},
      {"v1_test_string", "abc", "A string flag."},
      {"v1_test_int64", "-5", ""},
      {"v1_test_uint64", "5", ""},
      {"v1_test_double", "0.5", "A double flag."},
      {"v1_test_qualified", "1", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::CommandLineFlag& flag = Flag(c.name);
    EXPECT_EQ(flag.Name(), c.name);
    EXPECT_EQ(flag.DefaultValue(), c.default_value);
    EXPECT_EQ(flag.CurrentValue(), c.default_value);
    EXPECT_EQ(flag.Help(), c.help);
    EXPECT_FALSE(flag.IsRetired());
    EXPECT_THAT(flag.Filename(), HasSubstr("commandlineflags_test"));
  }
  EXPECT_TRUE(Flag("v1_test_string").IsOfType<std::string>());
  EXPECT_TRUE(Flag("v1_test_qualified").IsOfType<int32_t>());
  EXPECT_EQ(Flag("v1_test_int64").TryGet<int64_t>(), -5);
}

TEST(V1Flags, ParseSetsTheCurrentValue) {
  absl::FlagSaver saver;
  std::string error;
  EXPECT_TRUE(Flag("v1_test_int32").ParseFrom("42", &error));
  EXPECT_EQ(FLAGS_v1_test_int32, 42);
  EXPECT_EQ(Flag("v1_test_int32").DefaultValue(), "7");
  // The public ParseFrom counts as a programmatic change, not as a command-line setting.
  EXPECT_FALSE(fi::PrivateHandleAccessor::IsSpecifiedOnCommandLine(
      Flag("v1_test_int32")));

  // The trailing 'x' makes the whole text invalid. The failed parse must leave the 42 from before,
  // which is checked further down.
  EXPECT_FALSE(Flag("v1_test_int32").ParseFrom("4x", &error));
  EXPECT_EQ(error,
            "Illegal value '4x' specified for int32 flag 'v1_test_int32'");
  EXPECT_FALSE(Flag("v1_test_bool").ParseFrom("maybe", &error));
  EXPECT_EQ(error,
            "Illegal value 'maybe' specified for bool flag "
            "'v1_test_bool'");
  EXPECT_EQ(FLAGS_v1_test_int32, 42);

  EXPECT_TRUE(Parse("v1_test_string", "from command line", fi::SET_FLAGS_VALUE,
                    &error, fi::kCommandLine));
  EXPECT_EQ(FLAGS_v1_test_string, "from command line");
  EXPECT_TRUE(fi::PrivateHandleAccessor::IsSpecifiedOnCommandLine(
      Flag("v1_test_string")));
}

TEST(V1Flags, SetIfDefaultParsesNothingOnceTheOwnerChangedTheValue) {
  absl::FlagSaver saver;
  std::string error;
  FLAGS_v1_test_uint64 = 9;  // changed directly by its owner
  EXPECT_TRUE(Parse("v1_test_uint64", "11", fi::SET_FLAG_IF_DEFAULT, &error));
  // The text "11" was ignored because the comparison of 9 with the default 5 marked the flag
  // modified. No parse took place, so the change counter did not move either, and the saver puts 5
  // back only because Restore compares values too.
  EXPECT_EQ(FLAGS_v1_test_uint64, 9u);

  // The first call finds the flag at its default, stores 2.5 and marks it modified; that mark is
  // what makes the second call a successful no-op.
  EXPECT_TRUE(Parse("v1_test_double", "2.5", fi::SET_FLAG_IF_DEFAULT, &error));
  EXPECT_EQ(FLAGS_v1_test_double, 2.5);
  EXPECT_TRUE(Parse("v1_test_double", "3.5", fi::SET_FLAG_IF_DEFAULT, &error));
  EXPECT_EQ(FLAGS_v1_test_double, 2.5);
}

TEST(V1Flags, SetDefaultMovesTheCurrentValueOnlyWhileUnmodified) {
  absl::FlagSaver saver;
  std::string error;
  // Still unmodified, so the current value moves from -5 to 100 along with the default.
  EXPECT_TRUE(Parse("v1_test_int64", "100", fi::SET_FLAGS_DEFAULT, &error));
  EXPECT_EQ(FLAGS_v1_test_int64, 100);
  EXPECT_EQ(Flag("v1_test_int64").DefaultValue(), "100");

  EXPECT_TRUE(Parse("v1_test_int64", "1", fi::SET_FLAGS_VALUE, &error));
  // The explicit 1 has made the flag modified, so only the default changes to 200.
  EXPECT_TRUE(Parse("v1_test_int64", "200", fi::SET_FLAGS_DEFAULT, &error));
  EXPECT_EQ(FLAGS_v1_test_int64, 1);
  EXPECT_EQ(Flag("v1_test_int64").DefaultValue(), "200");
  // A saved state holds the current value but not the default, so the original default of -5 is
  // put back by hand for the other tests.
  EXPECT_TRUE(Parse("v1_test_int64", "-5", fi::SET_FLAGS_DEFAULT, &error));
}

TEST(V1Flags, RestoreLogsOnlyWhenTheValueChanged) {
  qel_testing::ScopedLogCapture capture;
  {
    std::unique_ptr<fi::FlagStateInterface> state =
        fi::PrivateHandleAccessor::SaveState(Flag("v1_test_bool"));
    // Counter and value are both unchanged, so Restore returns before it logs.
    state->Restore();
  }
  EXPECT_TRUE(capture.EntriesContaining("Restore saved value").empty());
  {
    std::unique_ptr<fi::FlagStateInterface> state =
        fi::PrivateHandleAccessor::SaveState(Flag("v1_test_bool"));
    std::string error;
    // Changes value and counter, so the restore below copies false back and logs once.
    EXPECT_TRUE(Flag("v1_test_bool").ParseFrom("true", &error));
    EXPECT_TRUE(FLAGS_v1_test_bool);
    state->Restore();
  }
  EXPECT_FALSE(FLAGS_v1_test_bool);
  auto lines = capture.EntriesContaining("Restore saved value");
  // Ends the test if the count is wrong, as the next lines index the first entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Restore saved value of v1_test_bool to: false");
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
}

TEST(V1Flags, ValidateInputValueParsesWithoutSetting) {
  EXPECT_TRUE(fi::PrivateHandleAccessor::ValidateInputValue(
      Flag("v1_test_int32"), "12"));
  EXPECT_FALSE(fi::PrivateHandleAccessor::ValidateInputValue(
      Flag("v1_test_int32"), "twelve"));
  // The accepted "12" went only into a scratch value; the variable still holds its default.
  EXPECT_EQ(FLAGS_v1_test_int32, 7);
}

TEST(V1Flags, UnknownTypeWordIsLoggedAndParsesNothing) {
  qel_testing::ScopedLogCapture capture;
  // Static storage is required because the flag stays registered after the test ends. Registering
  // inside the body, after the capture starts, is what lets the test see the error entry.
  static int current = 3;
  static int default_value = 3;
  // "int" is not in the table of type words, although the variables are ints.
  static base::RegisterV1Flag registration("v1_test_unknown", "int", nullptr,
                                           __FILE__, &current, &default_value);
  auto lines = capture.EntriesContaining("Unknown flag type");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Unknown flag type 'int'");
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(lines[0].file, "src/base/commandlineflags.cc");

  absl::CommandLineFlag& flag = Flag("v1_test_unknown");
  EXPECT_EQ(flag.Help(), "");
  // The storage holds 3, but a flag of unknown type never reads it and prints nothing.
  EXPECT_EQ(flag.CurrentValue(), "");
  std::string error;
  EXPECT_FALSE(flag.ParseFrom("4", &error));
  EXPECT_EQ(error, "Illegal value '4' specified for flag 'v1_test_unknown'");
  EXPECT_EQ(current, 3);
}

TEST(GetInt32FromEnv, ReadsTheVariableOrTheDefault) {
  // Clears whatever the surrounding environment may have set, so the fallback of 30 is really
  // tested.
  unsetenv("V1_TEST_ENV");
  EXPECT_EQ(base::GetInt32FromEnv("V1_TEST_ENV", 30), 30);
  setenv("V1_TEST_ENV", "12", 1);
  EXPECT_EQ(base::GetInt32FromEnv("V1_TEST_ENV", 30), 12);
  setenv("V1_TEST_ENV", "-7", 1);
  EXPECT_EQ(base::GetInt32FromEnv("V1_TEST_ENV", 30), -7);
  unsetenv("V1_TEST_ENV");
}

TEST(GetInt32FromEnvDeathTest, UnparsableValueExitsWithStatusOne) {
  // In this style the child process runs the test again from its start, so it reaches the setenv
  // below by itself and does not fork from a process with threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("V1_TEST_ENV", "abc", 1);
  EXPECT_EXIT(base::GetInt32FromEnv("V1_TEST_ENV", 30),
              testing::ExitedWithCode(1),
              "ERROR: error parsing env variable 'V1_TEST_ENV' with value "
              "'abc'");
  unsetenv("V1_TEST_ENV");
}

}  // namespace
