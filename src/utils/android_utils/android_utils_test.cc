/*
 * Checks the property readers by writing values with __system_property_set and reading them back.
 * The fixture blanks one shared property around each test, so no value leaks into the next. The
 * two table tests pass their rows to CheckRead, which sets the value, reads it through a lambda
 * and compares both the result and the captured log.
 */
#include "utils/android_utils/android_utils.h"

#include <sys/system_properties.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace hardware::vorels::qel::utils {
namespace {

using ::testing::HasSubstr;

constexpr char kProperty[] = "vendor.qel.test_property";

class PropertyTest : public ::testing::Test {
 protected:
  // Blanking stands in for removal: the readers treat an empty property like one never set.
  void SetUp() override { Set(""); }
  void TearDown() override { Set(""); }

  static void Set(const std::string& value) {
    // A failed ASSERT_EQ leaves only Set, not the calling test, which goes on with the old value
    // but is already marked as failed.
    ASSERT_EQ(__system_property_set(kProperty, value.c_str()), 0) << value;
  }

  template <typename T, typename Read>
  void CheckRead(const char* value, Read read, const std::string& kind, bool ok,
                 T expected);

  qel_testing::ScopedLogCapture capture_;
};

// A malformed value is logged once, at INFO, with the status and the
// current stack trace.
void ExpectOneInfoRecord(const std::vector<qel_testing::CapturedLog>& all,
                         const std::string& message) {
  int matching = 0;
  for (const qel_testing::CapturedLog& entry : all) {
    // Unrelated records are passed over, so only those carrying the message count towards the
    // total.
    if (entry.text.find(message) == std::string::npos) continue;
    ++matching;
    EXPECT_EQ(entry.severity, absl::LogSeverity::kInfo);
    EXPECT_THAT(entry.text, HasSubstr("INVALID_ARGUMENT"));
    EXPECT_THAT(entry.text, HasSubstr("\nStack trace:\n"));
  }
  EXPECT_EQ(matching, 1) << message;
}

// Reads the property set to `value` (nullptr: one never set) through `read`,
// which takes the property's name. A well-formed value gives `expected` with
// nothing logged; otherwise INVALID_ARGUMENT "Expected <kind> value for
// property ..., but found "<value>"", logged once.
template <typename T, typename Read>
void PropertyTest::CheckRead(const char* value, Read read,
                             const std::string& kind, bool ok, T expected) {
  SCOPED_TRACE(value == nullptr ? "<unset>" : value);
  // All rows of a table share one fixture, so the record logged for a row such as "-5" would
  // otherwise spoil the checks of the next.
  capture_.Clear();
  const char* name = value == nullptr ? "vendor.qel.never_set" : kProperty;
  if (value != nullptr) Set(value);
  absl::StatusOr<T> result = read(name);
  if (ok) {
    // This must be an ASSERT: dereferencing a StatusOr that holds an error ends the process.
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(*result, expected);
    EXPECT_TRUE(capture_.entries().empty());
  } else {
    // Failing rows need a non-null value, since it is appended to the expected message, which also
    // names kProperty. A nullptr row must therefore have ok set.
    ASSERT_FALSE(result.ok());
    const std::string message = "Expected " + kind + " value for property " +
                                kProperty + ", but found \"" + value + "\"";
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(result.status().message(), message);
    ExpectOneInfoRecord(capture_.entries(), message);
  }
}

TEST_F(PropertyTest, GetPropertyReturnsValueOrEmpty) {
  EXPECT_EQ(GetProperty(kProperty), "");
  EXPECT_EQ(GetProperty("vendor.qel.never_set"), "");
  Set("some value");
  EXPECT_EQ(GetProperty(kProperty), "some value");
  // PROP_VALUE_MAX counts the terminating NUL, so the longest text is one character less.
  const std::string longest(PROP_VALUE_MAX - 1, 'x');
  Set(longest);
  EXPECT_EQ(GetProperty(kProperty), longest);
  // The default 7 must not hide a malformed value, even one of full length.
  EXPECT_EQ(GetIntProperty(kProperty, 7).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST_F(PropertyTest, IntegerValues) {
  struct Case {
    const char* value;  // nullptr: never set
    bool ok;
    uint32_t expected;
  };
  // Rows with ok false leave expected unchecked. "0x64" would be 100 in hexadecimal, the same as
  // the default, but must be refused. Three spaces are not an empty value, so they give an error
  // and not the default.
  const Case kCases[] = {
      {nullptr, true, 100},     {"", true, 100},
      {"250", true, 250},       {"+250", true, 250},
      {" 250 ", true, 250},     {"\t250\n", true, 250},
      {"0", true, 0},           {"4294967295", true, 4294967295u},
      {"-5", false, 0},         {"-0", false, 0},
      {"100ms", false, 0},      {"0x64", false, 0},
      {"4294967296", false, 0}, {"99999999999999999999", false, 0},
      {"   ", false, 0},        {"+", false, 0},
      {"2 50", false, 0},
  };
  for (const Case& c : kCases) {
    // No well-formed row spells out 100, so a result of 100 can only be the default.
    CheckRead<uint32_t>(
        c.value, [](const char* name) { return GetIntProperty(name, 100); },
        "integer", c.ok, c.expected);
  }
}

TEST_F(PropertyTest, BoolValues) {
  struct Case {
    const char* value;  // nullptr: never set
    bool default_value;
    bool ok;
    bool expected;
  };
  // Each well-formed value is paired with the opposite default, so a reader that merely returned
  // the default would fail. Unset and empty are tried with both defaults.
  const Case kCases[] = {
      {nullptr, false, true, false},  {nullptr, true, true, true},
      {"", true, true, true},         {"", false, true, false},
      {"true", false, true, true},    {"TRUE", false, true, true},
      {"True", false, true, true},    {"1", false, true, true},
      {"false", true, true, false},   {"FALSE", true, true, false},
      {"fAlSe", true, true, false},   {"0", true, true, false},
      {" 1", false, false, false},    {"1 ", false, false, false},
      {"01", false, false, false},    {"yes", false, false, false},
      {" true", false, false, false}, {"2", false, false, false},
  };
  for (const Case& c : kCases) {
    CheckRead<bool>(
        c.value,
        [&c](const char* name) {
          return GetBoolProperty(name, c.default_value);
        },
        "bool", c.ok, c.expected);
  }
}

TEST_F(PropertyTest, ChangeTakesEffectAtNextRead) {
  Set("true");
  EXPECT_TRUE(GetBoolProperty(kProperty, false).value());
  Set("false");
  EXPECT_FALSE(GetBoolProperty(kProperty, true).value());
  // The last value read was false, so getting true here shows that the default is used and no
  // earlier value lingers.
  Set("");
  EXPECT_TRUE(GetBoolProperty(kProperty, true).value());
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
