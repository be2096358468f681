/*
 * Captures what reaches the Android log and checks that one Log call on QelLogOutput gives one
 * record with the expected priority, tag and text. Each test puts its capture in place before it
 * logs and reads the records afterwards. The cases cover the ends of the severity range, a message
 * with a NUL inside it, and a message full of format directives.
 */
#include "utils/log_trace_client/qel_log_output.h"

#include <android/log.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace hardware::vorels::qel::utils {
namespace {

TEST(QelLogOutput, SeverityChoosesThePriority) {
  struct Case {
    uint32_t severity;
    int priority;
  };
  // Adding one to 0xFFFFFFFF wraps to index 0, the INFO entry. Severity 4 gives index 5 and
  // 0xFFFFFFFE gives index 0xFFFFFFFF, both past the five-entry table.
  const Case kCases[] = {
      {0xFFFFFFFFu, ANDROID_LOG_INFO},
      {0, ANDROID_LOG_FATAL},
      {1, ANDROID_LOG_ERROR},
      {2, ANDROID_LOG_WARN},
      {3, ANDROID_LOG_INFO},
      {4, ANDROID_LOG_UNKNOWN},
      {0xFFFFFFFEu, ANDROID_LOG_UNKNOWN},
      {0x80000000u, ANDROID_LOG_UNKNOWN},
  };
  QelLogOutput output;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.severity);
    qel_testing::ScopedLogCapture capture;
    // liblog drops priority 0 below any usual minimum (here as on a phone);
    // lower the minimum so that the capture shows the priority asked for.
    __android_log_set_minimum_priority(ANDROID_LOG_UNKNOWN);
    const std::string line = "line " + std::to_string(c.severity);
    output.Log(line.c_str(), line.size(), c.severity);
    // Severity 0 only marks the record: the process goes on to here.
    const std::vector<qel_testing::AndroidRecord> records =
        capture.android_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, c.priority);
    EXPECT_EQ(records[0].tag, "QEL_LOG");
    EXPECT_EQ(records[0].text, line);
  }
}

TEST(QelLogOutput, TextEndsAtTheFirstNul) {
  qel_testing::ScopedLogCapture capture;
  QelLogOutput output;
  const char message[] = "before\0after";
  // The length passed is 12 (6 + NUL + 5), yet only the six characters before the NUL are
  // expected.
  output.Log(message, sizeof(message) - 1, 3);
  const auto records = capture.android_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "before");
}

TEST(QelLogOutput, FormatDirectivesAreLoggedVerbatim) {
  qel_testing::ScopedLogCapture capture;
  // Used as a format, this text would make %s and %n reach for arguments that nobody passed.
  const std::string message = "[0.1s] fw says %s %n %d %x %% %p";
  std::unique_ptr<LogOutput> output = std::make_unique<QelLogOutput>();
  output->Log(message.c_str(), message.size(), 1);
  const auto records = capture.android_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, message);
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
