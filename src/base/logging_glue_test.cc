/*
 * Tests both halves of the glue: Abseil's internal messages arriving as front-end records, and the
 * first fatal record being kept for later reading. Forwarding is observed through a log capture,
 * and the recorder is also called directly to check its cutting rules. The fatal paths run in
 * death-test children, where a SIGABRT handler prints the stored record to stderr and exits with
 * 3, so the parent can match both the text and the exit code.
 */
#include "base/logging_glue.h"

#include <android/log.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "base/logging.h"
#include "base/signal-handler.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace {

using ::qel_testing::CapturedLog;
using ::qel_testing::ScopedLogCapture;

TEST(ForwardInternalLog, AbseilInternalLogsBecomeRecordsAtTheCallersLocation) {
  struct Case {
    int severity;
    absl::LogSeverity expected;
    int priority;
  };
  // Values outside INFO..FATAL show the clamping: -1 becomes INFO, 4 becomes ERROR. FATAL itself,
  // 3, is left out because it would abort the test process.
  const Case kCases[] = {
      {-1, absl::LogSeverity::kInfo, ANDROID_LOG_INFO},
      {-100, absl::LogSeverity::kInfo, ANDROID_LOG_INFO},
      {0, absl::LogSeverity::kInfo, ANDROID_LOG_INFO},
      {1, absl::LogSeverity::kWarning, ANDROID_LOG_WARN},
      {2, absl::LogSeverity::kError, ANDROID_LOG_ERROR},
      {4, absl::LogSeverity::kError, ANDROID_LOG_ERROR},
      {7, absl::LogSeverity::kError, ANDROID_LOG_ERROR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.severity);
    ScopedLogCapture capture;
    // Goes through Abseil's registered function, not ForwardInternalLog directly, so the
    // installation at load is tested too.
    absl::raw_logging_internal::internal_log_function(
        static_cast<absl::LogSeverity>(c.severity), "third/party/somewhere.cc",
        4242, "internal message");
    const std::vector<CapturedLog> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, c.expected);
    EXPECT_EQ(entries[0].file, "third/party/somewhere.cc");
    EXPECT_EQ(entries[0].line, 4242);
    EXPECT_EQ(entries[0].text, "internal message");
    const auto records = capture.android_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, c.priority);
    // The captured entry keeps the full path, while the Android line has only the base name.
    EXPECT_EQ(records[0].text, "somewhere.cc:4242] internal message");
  }
}

TEST(ForwardInternalLog, AbseilsOwnMacroReachesTheFrontEnd) {
  ScopedLogCapture capture;
  // Must stay directly above the logging statement, whose line it computes.
  const int line = __LINE__ + 1;
  ABSL_INTERNAL_LOG(WARNING, "from Abseil's internal log");
  const std::vector<CapturedLog> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, absl::LogSeverity::kWarning);
  EXPECT_NE(entries[0].file.find("logging_glue_test.cc"), std::string::npos);
  EXPECT_EQ(entries[0].line, line);
  EXPECT_EQ(entries[0].text, "from Abseil's internal log");
}

TEST(RecordFailureMessage, KeepsAtMost511BytesAndEndsInOneNewline) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The cut comes before the newline check. For 511 'd' plus a newline, the newline is cut off and
  // then added back; for 510 'e' plus "\ntail", byte 511 is already a newline, so none is added.
  // Text ending in two newlines keeps both.
  const Case kCases[] = {
      {"x.cc:1] boom", "x.cc:1] boom\n"},
      {"x.cc:1] boom\n", "x.cc:1] boom\n"},
      {"x.cc:1] two\n\n", "x.cc:1] two\n\n"},
      {"", "\n"},
      {std::string(600, 'a'), std::string(511, 'a') + "\n"},
      {std::string(511, 'b'), std::string(511, 'b') + "\n"},
      {std::string(510, 'c') + "\n", std::string(510, 'c') + "\n"},
      {std::string(511, 'd') + "\n", std::string(511, 'd') + "\n"},
      {std::string(510, 'e') + "\ntail", std::string(510, 'e') + "\n"},
  };
  const base_logging::LogEntry entry{absl::LogSeverity::kFatal, "x.cc", 1,
                                     base_logging::LogEntry::kNoVerbosity, ""};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.size());
    // A direct call bypasses the once-per-process guard of the front end, so each case overwrites
    // the record of the one before.
    base::RecordFailureMessage(entry, c.text);
    EXPECT_EQ(std::string(base::RecordedFailureMessage()), c.expected);
  }
  EXPECT_TRUE(base::IsProcessExiting());
}

// In a dying child: writes what the failure record holds, then exits with 3
// instead of aborting.
void PrintFailureRecordAndExit(int) {
  const absl::string_view record = base::RecordedFailureMessage();
  char head[64];
  const int n = snprintf(head, sizeof(head), "record %zu exiting %d <",
                         record.size(), base::IsProcessExiting() ? 1 : 0);
  // The record is not NUL-terminated, so it is written by its size rather than formatted into the
  // head.
  if (write(STDERR_FILENO, head, static_cast<size_t>(n)) < 0 ||
      write(STDERR_FILENO, record.data(), record.size()) < 0 ||
      write(STDERR_FILENO, ">\n", 2) < 0) {
    _exit(4);
  }
  // _exit skips atexit handlers and static destructors, and the handler never returns into abort.
  _exit(3);
}

// GoogleTest runs suites whose names end in DeathTest before the others. The first test below
// relies on this, as the RecordFailureMessage test leaves a record behind in the process.
class FailureRecordDeathTest : public testing::Test {
 protected:
  // Called inside each dying statement, so the handler is installed in the child only.
  static void CatchAbort() { signal(SIGABRT, &PrintFailureRecordAndExit); }
};

TEST_F(FailureRecordDeathTest, NothingIsRecordedBeforeAFailure) {
  EXPECT_TRUE(base::RecordedFailureMessage().empty());
}

TEST_F(FailureRecordDeathTest, FirstFatalLogIsRecordedWithItsPrefix) {
  EXPECT_EXIT(
      {
        CatchAbort();
        LOG(FATAL) << "first failure";
      },
      testing::ExitedWithCode(3),
      "record [0-9]+ exiting 1 <logging_glue_test\\.cc:[0-9]+\\] first "
      "failure\n>");
}

// The prefix and 600 characters exceed 511 bytes, so the record is the first 511 plus a newline,
// 512 in all.
TEST_F(FailureRecordDeathTest, LongFatalLogIsCutTo512Bytes) {
  EXPECT_EXIT(
      {
        CatchAbort();
        LOG(FATAL) << std::string(600, 'x');
      },
      testing::ExitedWithCode(3),
      "record 512 exiting 1 <logging_glue_test\\.cc:[0-9]+\\] x+\n>");
}

TEST_F(FailureRecordDeathTest, FatalLogEndingInNewlineGetsNoSecondOne) {
  EXPECT_EXIT(
      {
        CatchAbort();
        LOG(FATAL) << "ends here\n";
      },
      testing::ExitedWithCode(3), "ends here\n>");
}

TEST_F(FailureRecordDeathTest, FailedCheckIsRecorded) {
  EXPECT_EXIT(
      {
        CatchAbort();
        int one = 1;
        CHECK_EQ(one, 2) << "numbers";
      },
      testing::ExitedWithCode(3),
      "<logging_glue_test\\.cc:[0-9]+\\] Check failed: one == 2 \\(1 vs\\. "
      "2\\) numbers\n>");
}

TEST_F(FailureRecordDeathTest, FatalInternalLogIsLoggedRecordedAndEnds) {
  EXPECT_EXIT(
      {
        CatchAbort();
        ABSL_INTERNAL_CHECK(getpid() == 0, "no such process");
      },
      testing::ExitedWithCode(3),
      "<logging_glue_test\\.cc:[0-9]+\\] Check getpid\\(\\) == 0 failed: no "
      "such process\n>");
}

// Records as the glue does, then fails again while the first failure is
// still being handled.
void RecordThenFailAgain(const base_logging::LogEntry& entry,
                         absl::string_view full_text) {
  base::RecordFailureMessage(entry, full_text);
  // This second fatal record is logged, finds the hook already claimed, and aborts from within the
  // first one's hook.
  LOG(FATAL) << "second";
}

TEST_F(FailureRecordDeathTest, OnlyTheFirstFatalRecordIsKept) {
  EXPECT_EXIT(
      {
        CatchAbort();
        base_logging::SetFirstFatalHook(&RecordThenFailAgain);
        LOG(FATAL) << "first";
      },
      testing::ExitedWithCode(3), "<logging_glue_test\\.cc:[0-9]+\\] first\n>");
}

}  // namespace
