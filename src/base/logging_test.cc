/*
 * Checks the logging macros from the caller's side. Outside the death test, each test opens a
 * capture before it logs, then compares what the capture holds. Verbosity levels are process-wide,
 * so the tests that change them clear the per-file levels and restore the previous global level
 * before they end. Fatal paths run in death-test child processes, where the error output is
 * matched against a regular expression.
 */
#include "base/logging.h"

#include <android/log.h>

#include "base/log_control.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace {

using ::testing::HasSubstr;

TEST(Logging, RecordCarriesSeverityFileLineAndText) {
  qel_testing::ScopedLogCapture capture;
  // The LOG statement must stay on the line right after this one, or the expected line number is
  // off.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "value " << 42;
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(entries[0].file, "src/base/logging_test.cc");
  EXPECT_EQ(entries[0].line, line);
  EXPECT_EQ(entries[0].verbosity, base_logging::LogEntry::kNoVerbosity);
  EXPECT_EQ(entries[0].text, "value 42");
  auto android = capture.android_records();
  ASSERT_EQ(android.size(), 1u);
  EXPECT_EQ(android[0].priority, ANDROID_LOG_WARN);
  EXPECT_THAT(android[0].text, HasSubstr("value 42"));
}

TEST(Logging, AtLocationReplacesTheSite) {
  qel_testing::ScopedLogCapture capture;
  LOG(ERROR).AtLocation("elsewhere/file.cc", 77) << "moved";
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file, "elsewhere/file.cc");
  EXPECT_EQ(entries[0].line, 77);
}

TEST(Logging, VerbosityIsSettableAtRunTime) {
  qel_testing::ScopedLogCapture capture;
  int previous = base_logging::SetGlobalVLogLevel(0);
  VLOG(1) << "hidden";
  EXPECT_FALSE(VLOG_IS_ON(1));
  base_logging::SetGlobalVLogLevel(5);
  VLOG(5) << "shown";
  VLOG(6) << "hidden too";
  // The pattern is this file's base name without its extension. Its level 7 applies here over the
  // global 5, so VLOG(7) is recorded.
  base_logging::SetVLogLevel("logging_test", 7);
  VLOG(7) << "per file";
  base_logging::ClearVLogLevels();
  base_logging::SetGlobalVLogLevel(previous);
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "shown");
  EXPECT_EQ(entries[0].verbosity, 5);
  EXPECT_EQ(entries[1].text, "per file");
}

TEST(Logging, PerFileLevelsRaiseOnlyTheirOwnFiles) {
  qel_testing::ScopedLogCapture capture;
  const int previous = base_logging::SetGlobalVLogLevel(1);
  base_logging::SetVLogLevel("some_other_file", 6);
  // Only the other file is raised to 6; this one still follows the global level 1, so nothing is
  // logged.
  VLOG(6) << "other file only";
  EXPECT_FALSE(VLOG_IS_ON(6));
  EXPECT_TRUE(VLOG_IS_ON(1));
  base_logging::SetVLogLevel("logging_te*", 6);
  EXPECT_TRUE(VLOG_IS_ON(6));
  // Lowering the only high per-file level lowers what any file may log.
  base_logging::SetVLogLevel("logging_te*", 2);
  base_logging::SetVLogLevel("some_other_file", 2);
  EXPECT_FALSE(VLOG_IS_ON(3));
  EXPECT_TRUE(VLOG_IS_ON(2));
  // With the per-file levels gone, this file drops from 2 back to the global 1.
  base_logging::ClearVLogLevels();
  EXPECT_FALSE(VLOG_IS_ON(2));
  EXPECT_TRUE(VLOG_IS_ON(1));
  base_logging::SetGlobalVLogLevel(previous);
  EXPECT_TRUE(capture.entries().empty());
}

TEST(Logging, LogIfOnlyLogsWhenTrue) {
  qel_testing::ScopedLogCapture capture;
  LOG_IF(INFO, false) << "no";
  LOG_IF(INFO, true) << "yes";
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].text, "yes");
}

TEST(LoggingDeathTest, FatalAndFailedChecksLogLocationAndAbort) {
  EXPECT_DEATH(LOG(FATAL) << "boom", "logging_test.cc:[0-9]+\\] boom");
  int a = 1, b = 2;
  EXPECT_DEATH(CHECK(a == b) << "extra", "Check failed: a == b extra");
  EXPECT_DEATH(CHECK_EQ(a, b), "Check failed: a == b \\(1 vs. 2\\)");
  EXPECT_DEATH(CHECK_LT(b, a) << "why", "b < a \\(2 vs. 1\\) why");
  // Passing checks run in the test process itself, so a wrong abort would end the whole run.
  CHECK_EQ(a, 1);
  CHECK(b == 2);
}

}  // namespace
