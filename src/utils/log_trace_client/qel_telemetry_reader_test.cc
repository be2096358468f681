/*
 * Pins how StatusToCapiCode turns an absl::Status into the integer that the C interface returns,
 * and what it writes to the Android log on the way. Success gives kQelCapiOk and no record; a
 * failure gives a result chosen by its status code and exactly one error record. A
 * ScopedLogCapture made before each call collects the records that are then checked.
 */
#include "utils/log_trace_client/qel_telemetry_reader.h"

#include <android/log.h>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::utils {
namespace {

using ::testing::HasSubstr;

TEST(StatusToCapiCode, OkIsZeroAndLogsNothing) {
  qel_testing::ScopedLogCapture capture;
  EXPECT_EQ(StatusToCapiCode(absl::OkStatus()), kQelCapiOk);
  EXPECT_TRUE(capture.android_records().empty());
}

TEST(StatusToCapiCode, FailuresMapByCodeAndLogTheirTextAtError) {
  struct Case {
    absl::StatusCode code;
    int result;
  };
  // Two codes have a result of their own. The others listed share kQelCapiError, so a C caller can
  // tell kAborted from kInternal only by the logged text.
  const Case kCases[] = {
      {absl::StatusCode::kInvalidArgument, kQelCapiInvalidArgument},
      {absl::StatusCode::kUnavailable, kQelCapiUnavailable},
      {absl::StatusCode::kInternal, kQelCapiError},
      {absl::StatusCode::kDeadlineExceeded, kQelCapiError},
      {absl::StatusCode::kFailedPrecondition, kQelCapiError},
      {absl::StatusCode::kResourceExhausted, kQelCapiError},
      {absl::StatusCode::kAborted, kQelCapiError},
      {absl::StatusCode::kUnknown, kQelCapiError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StatusCodeToString(c.code));
    // A fresh capture for each case, so that the count of one below covers this case's call alone.
    qel_testing::ScopedLogCapture capture;
    absl::Status status =
        util::MakeLocatedStatus(c.code, "the reason", QEL_HERE);
    EXPECT_EQ(StatusToCapiCode(status), c.result);
    auto records = capture.android_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, ANDROID_LOG_ERROR);
    EXPECT_THAT(records[0].text, HasSubstr(util::StatusToString(status)));
  }
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
