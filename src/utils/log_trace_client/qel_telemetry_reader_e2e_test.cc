// The C interface end to end: the shipped functions over the simulated
// driver, as a host process drives them.
#include <android/log.h>
#include <signal.h>
#include <sys/system_properties.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "platform/qel_driver/telemetry_slice_writer.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace {

using ::qel_sim::DriverRegion;
using ::qel_sim::LogPacket;
using ::qel_sim::SimulatedQelDriver;
using ::qel_sim::TelemetrySliceWriter;
using ::qel_testing::WaitFor;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr absl::Duration kDeadline = absl::Seconds(30);

// Collects the ERROR records of the Android log under any tag, so the tests' counts also catch an
// error that is logged a second time elsewhere.
std::vector<qel_testing::AndroidRecord> Errors(
    const qel_testing::ScopedLogCapture& capture) {
  std::vector<qel_testing::AndroidRecord> errors;
  for (const auto& r : capture.android_records()) {
    if (r.priority == ANDROID_LOG_ERROR) errors.push_back(r);
  }
  return errors;
}

// Members are built in order and destroyed in reverse: the capture spans the driver's whole life,
// and slice_ needs driver_ to exist. The property is set in the constructor body, before a test
// body creates a reader.
class CapiTest : public ::testing::Test {
 protected:
  CapiTest() {
    // Short bursts keep the reader's idle state close.
    __system_property_set("vendor.qel.telemetry_poll_frequency", "10");
  }
  ~CapiTest() override {
    __system_property_set("vendor.qel.telemetry_poll_frequency", "");
  }

  bool SawQelLog(const std::string& needle) const {
    for (const auto& r : capture_.AndroidRecordsWithTag("QEL_LOG")) {
      if (r.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  qel_testing::ScopedLogCapture capture_;
  SimulatedQelDriver driver_;
  TelemetrySliceWriter slice_ =
      TelemetrySliceWriter::ForSlice(driver_, DriverRegion::kNonSecureCore, 1);
};

TEST_F(CapiTest, CreatesShareOneReaderAndTheLastReleaseLeavesTheDriverClean) {
  QelReaderHandle log = nullptr;
  QelReaderHandle trace = nullptr;
  QelReaderHandle both = nullptr;
  EXPECT_EQ(QelCapi_CreateLogReader(&log), kQelCapiOk);
  EXPECT_EQ(QelCapi_CreateTraceReader(&trace), kQelCapiOk);
  EXPECT_EQ(QelCapi_CreateLogTraceReader(&both), kQelCapiOk);
  ASSERT_NE(log, nullptr);
  // The creates take the shared count to 3, and the handles are equal because one reader stands
  // behind them.
  EXPECT_EQ(trace, log);
  EXPECT_EQ(both, log);
  // Starting is a no-op that even takes null: the reader already runs when a create returns it.
  EXPECT_EQ(QelCapi_StartLogReader(log), kQelCapiOk);
  EXPECT_EQ(QelCapi_StartTraceReader(nullptr), kQelCapiOk);

  // Each family's release ends any family's create.
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(log), kQelCapiOk);
  EXPECT_EQ(QelCapi_ReleaseLogReader(trace), kQelCapiOk);
  ASSERT_TRUE(slice_.Write(LogPacket(3, 1000, "still running")));
  driver_.SignalTelemetry();
  EXPECT_TRUE(WaitFor([&] { return SawQelLog("still running"); }, kDeadline));
  EXPECT_FALSE(driver_.IsClean());

  // The count falls from 1 to 0 and the reader is deleted. The handle now dangles, but the extra
  // release below compares it with null and otherwise leaves it alone, then returns at the zero
  // count.
  EXPECT_EQ(QelCapi_ReleaseTraceReader(both), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  EXPECT_THAT(Errors(capture_), SizeIs(0));

  // Extra releases do nothing; the next create builds afresh.
  EXPECT_EQ(QelCapi_ReleaseLogReader(both), kQelCapiOk);
  QelReaderHandle again = nullptr;
  EXPECT_EQ(QelCapi_CreateLogReader(&again), kQelCapiOk);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(QelCapi_ReleaseLogReader(again), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiTest, WithoutTheDeviceCreateGivesNullAndOneErrorThenRetries) {
  driver_.SetDevicePresent(false);
  // A non-null start value, so the null seen later must have been stored by the create.
  QelReaderHandle reader = &reader;
  // The result is kQelCapiOk although the start fails; the null handle is how the caller learns of
  // it.
  EXPECT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  EXPECT_EQ(reader, nullptr);
  auto errors = Errors(capture_);
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0].text, HasSubstr("Failed to open the device /dev/qel"));
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  // The null of a failed create holds no reference.
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);

  // The failed create left the count at 0, so this one builds and starts a new reader.
  driver_.SetDevicePresent(true);
  EXPECT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiTest, NullHandleReleaseKeepsAnotherHostsReference) {
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(QelCapi_ReleaseLogReader(nullptr), kQelCapiOk);
  // Had the null been counted, the one reference would be gone and the driver already clean.
  EXPECT_FALSE(driver_.IsClean());
  EXPECT_EQ(QelCapi_ReleaseLogReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiTest, NullOutPointerIsAnInvalidArgument) {
  EXPECT_EQ(QelCapi_CreateLogReader(nullptr), kQelCapiInvalidArgument);
  EXPECT_EQ(QelCapi_CreateTraceReader(nullptr), kQelCapiInvalidArgument);
  EXPECT_EQ(QelCapi_CreateLogTraceReader(nullptr), kQelCapiInvalidArgument);
  EXPECT_THAT(Errors(capture_), SizeIs(3));
  // The pointer is checked before a reader is acquired, so the driver sees no call.
  EXPECT_TRUE(driver_.calls().empty());
}

TEST_F(CapiTest, LogPacketReachesTheAndroidLog) {
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(slice_.Write(LogPacket(2, 1000, "hello")));
  driver_.SignalTelemetry();
  ASSERT_TRUE(WaitFor([&] { return SawQelLog("hello"); }, kDeadline));
  auto records = capture_.AndroidRecordsWithTag("QEL_LOG");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].priority, ANDROID_LOG_WARN);
  // Matches the tail alone, including the space after the text. 65535 and 4294967295 are the
  // largest 16-bit and 32-bit values, and 65535 lies beyond the 26 named workload types.
  EXPECT_THAT(records[0].text,
              EndsWith(" 1:65535:65535:4294967295:[Unspecified,],hello "));
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiTest, SigintDrainsOnTheReaderThreadAndTheProcessGoesOn) {
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  // No SignalTelemetry follows, so the packet must come out through the drain that SIGINT asks
  // for.
  ASSERT_TRUE(slice_.Write(LogPacket(3, 1000, "unsignalled")));
  // raise returns after the handler has run on this thread, and the handler does no more than post
  // requests; the draining shows up later, hence the wait.
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        return !capture_.EntriesContaining("Successfully flushed the buffers")
                    .empty();
      },
      kDeadline));
  // Checked without a wait: the packet's line must be logged before the flush message.
  EXPECT_TRUE(SawQelLog("unsignalled"));
  EXPECT_TRUE(slice_.WaitUntilDrained(kDeadline));
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();

  // The handler stays installed and finds nothing to do.
  capture_.Clear();
  ASSERT_EQ(raise(SIGINT), 0);
  // Needs no wait either, as the handler ran inside raise and the release had set its pointers to
  // null.
  EXPECT_TRUE(capture_.entries().empty());
}

TEST_F(CapiTest, ReleaseDuringTheLongWaitReturnsPromptly) {
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(slice_.Write(LogPacket(3, 1000, "burst")));
  driver_.SignalTelemetry();
  ASSERT_TRUE(slice_.WaitUntilDrained(kDeadline));
  // The burst ends 20 idle polls of 10 ms later; then the one-day wait.
  absl::SleepFor(absl::Milliseconds(400));
  // 20 polls of 10 ms make 200 ms, so after 400 ms the reader should be in its long wait, which
  // the release has to break.
  const absl::Time start = absl::Now();
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiTest, ConcurrentCreatesAndReleasesLeaveTheDriverClean) {
  std::atomic<int> null_handles{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&] {
      // With four threads, 100 create and release pairs race. Building and tearing down both run
      // under one mutex, so a create joins a live reader or starts after the last one is gone.
      for (int i = 0; i < 25; ++i) {
        QelReaderHandle reader = nullptr;
        QelCapi_CreateLogTraceReader(&reader);
        if (reader == nullptr) null_handles.fetch_add(1);
        QelCapi_DestroyLogTraceReader(reader);
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(null_handles.load(), 0);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST(CapiFailedStart, LeavesNothingOpenMappedOrRegistered) {
  // Each case gets its own driver, and arm sets up the fault before the create, because the reader
  // is started inside it.
  struct Case {
    const char* name;
    std::function<void(SimulatedQelDriver&)> arm;
  };
  const Case kCases[] = {
      {"device absent",
       [](SimulatedQelDriver& d) { d.SetDevicePresent(false); }},
      {"old driver", [](SimulatedQelDriver& d) { d.SetDriverVersion(0, 1); }},
      {"no non-secure buffer",
       [](SimulatedQelDriver& d) {
         d.SetSpecs({0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       }},
      {"non-secure mapping",
       [](SimulatedQelDriver& d) { d.FailNextMmap(0x50000, 1, ENOMEM); }},
      {"event registration",
       [](SimulatedQelDriver& d) { d.FailNextIoctl(0x4008EE0Fu, 1, EINVAL); }},
      {"clock",
       [](SimulatedQelDriver& d) { d.FailNextIoctl(0x8008EE11u, 10, EIO); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qel_testing::ScopedLogCapture capture;
    SimulatedQelDriver driver;
    c.arm(driver);
    QelReaderHandle reader = &reader;
    EXPECT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
    EXPECT_EQ(reader, nullptr);
    // The create tries the MCU attachment before the start and logs any failure other than
    // UNAVAILABLE, so a second error here could come from there.
    EXPECT_THAT(Errors(capture), SizeIs(1));
    // Whatever the start had opened, mapped or registered before the failing step must be undone.
    EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
  }
}

}  // namespace
