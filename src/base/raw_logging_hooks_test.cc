/*
 * Exercises the raw-log prefix hook by direct calls on local buffers, and through ABSL_RAW_LOG
 * with stderr captured or the process dying. The direct tests check cursor and remaining size
 * together, since the hook reports through both where the message continues. The stderr threshold
 * outlives a test, so tests that change it use the RawLogTest fixture, whose destructor sets it
 * back.
 */
#include "base/raw_logging_hooks.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::MatchesRegex;

// Restores the default threshold when a test has changed it.
class RawLogTest : public testing::Test {
 protected:
  ~RawLogTest() override {
    base::SetRawLogStderrThreshold(absl::LogSeverity::kInfo);
  }
};

std::string UtcMonthDay() {
  const time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  // tm_mon counts from 0, hence the + 1: 5 March gives "0305", the form that follows the severity
  // letter in a prefix.
  return absl::StrFormat("%02d%02d", tm.tm_mon + 1, tm.tm_mday);
}

TEST_F(RawLogTest, PrefixNamesSeverityTimeThreadFileAndLine) {
  struct Case {
    absl::LogSeverity severity;
    char letter;
  };
  const Case kCases[] = {
      {absl::LogSeverity::kInfo, 'I'},
      {absl::LogSeverity::kWarning, 'W'},
      {absl::LogSeverity::kError, 'E'},
      {absl::LogSeverity::kFatal, 'F'},
  };
  const long tid = syscall(SYS_gettid);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.letter);
    char buffer[3000];
    // The filler makes a missing terminator visible: the check of *cursor passes only if the hook
    // wrote the zero.
    memset(buffer, '#', sizeof(buffer));
    char* cursor = buffer;
    int size = sizeof(buffer);
    // The day is taken on both sides of the call, so a run across midnight UTC still matches one
    // of them.
    const std::string before = UtcMonthDay();
    ASSERT_TRUE(base::RawLogPrefixHook(c.severity, "some/dir\\win/file.cc",
                                       1234, &cursor, &size));
    const std::string after = UtcMonthDay();
    const std::string prefix(buffer, cursor);
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(size, static_cast<int>(sizeof(buffer) - prefix.size()));
    // The directories must be gone from the path, the thread id may be padded with spaces, and the
    // seconds leave room for a leap second's 60.
    EXPECT_THAT(prefix,
                MatchesRegex(absl::StrFormat(
                    "%c[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} "
                    " *%d file\\.cc:1234\\] RAW: ",
                    c.letter, tid)));
    const std::string month_day = prefix.substr(1, 4);
    EXPECT_TRUE(month_day == before || month_day == after) << month_day;
  }
}

TEST_F(RawLogTest, MessagesBelowTheThresholdAreDropped) {
  struct Case {
    absl::LogSeverity threshold;
    absl::LogSeverity severity;
    bool written;
  };
  // The threshold is inclusive: with kError set, kWarning is dropped but kError itself is written.
  const Case kCases[] = {
      {absl::LogSeverity::kInfo, absl::LogSeverity::kInfo, true},
      {absl::LogSeverity::kError, absl::LogSeverity::kInfo, false},
      {absl::LogSeverity::kError, absl::LogSeverity::kWarning, false},
      {absl::LogSeverity::kError, absl::LogSeverity::kError, true},
      {absl::LogSeverity::kError, absl::LogSeverity::kFatal, true},
      {absl::LogSeverity::kWarning, absl::LogSeverity::kWarning, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.threshold << " " << c.severity);
    base::SetRawLogStderrThreshold(c.threshold);
    char buffer[100];
    char* cursor = buffer;
    int size = sizeof(buffer);
    EXPECT_EQ(base::RawLogPrefixHook(c.severity, "f.cc", 1, &cursor, &size),
              c.written);
    if (!c.written) {
      EXPECT_EQ(cursor, buffer);
      EXPECT_EQ(size, 100);
    }
  }
}

TEST_F(RawLogTest, SmallBuffersGetNoOrACutPrefixAndStayTerminated) {
  struct Case {
    int size;
    const char* file;
  };
  // 33 and 34 straddle the smallest size that gets a prefix. Sizes must stay below the 64 of the
  // buffer, because the byte at index c.size is checked too.
  const Case kCases[] = {
      {1, "f.cc"},
      {33, "f.cc"},
      {34, "f.cc"},
      {34, "a_rather_long_file_name_that_cannot_fit.cc"},
      {60, "a_rather_long_file_name_that_cannot_fit.cc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.file);
    char buffer[64];
    memset(buffer, '#', sizeof(buffer));
    char* cursor = buffer;
    int size = c.size;
    // True even when no prefix fits: lack of room does not drop the message.
    EXPECT_TRUE(base::RawLogPrefixHook(absl::LogSeverity::kError, c.file, 7,
                                       &cursor, &size));
    if (c.size < 34) {
      EXPECT_EQ(cursor, buffer);
      EXPECT_EQ(size, 0);
    } else {
      EXPECT_GE(size, 1);
      // Cursor and size must move in step: with 60 bytes, a cursor at 50 has to leave a size of
      // 10.
      EXPECT_EQ(cursor + size, buffer + c.size);
    }
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(buffer[c.size], '#');
  }
}

TEST_F(RawLogTest, RawLogLinesGoToStderrWithThePrefix) {
  testing::internal::CaptureStderr();
  // The ERROR macro must stay on the line right after this one, or the expected line number is
  // wrong.
  const int line = __LINE__ + 1;
  ABSL_RAW_LOG(ERROR, "raw message %d", 5);
  base::SetRawLogStderrThreshold(absl::LogSeverity::kError);
  ABSL_RAW_LOG(INFO, "dropped message");
  const std::string err = testing::internal::GetCapturedStderr();
  // MatchesRegex has to match the whole text, so a written INFO line would fail here too. Fifteen
  // characters are a time such as 12:34:56.123456.
  EXPECT_THAT(err, MatchesRegex(absl::StrFormat(
                       "E[0-9]{4} [0-9:.]{15} +[0-9]+ "
                       "raw_logging_hooks_test\\.cc:%d\\] RAW: raw message 5\n",
                       line)));
}

TEST(RawLogDeathTest, FatalRawLogWritesTheStackBeforeAborting) {
  // The statement runs in a child process, and the pattern need match only part of its stderr, so
  // further stack lines may follow the first address.
  EXPECT_DEATH(ABSL_RAW_LOG(FATAL, "raw boom"),
               "F[0-9]{4} [^\n]* raw_logging_hooks_test\\.cc:[0-9]+\\] RAW: "
               "raw boom\n    @ +0x[0-9a-f]+");
}

}  // namespace
