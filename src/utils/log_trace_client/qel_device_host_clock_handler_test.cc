#include "utils/log_trace_client/qel_device_host_clock_handler.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"

namespace hardware::vorels::qel::utils {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kSecond = 1000000000;

TEST(TickToHostNs, WorkedValues) {
  const ClockSnapshot first = {5 * kSecond, 1000000};
  const ClockSnapshot last = {6 * kSecond, 1000000 + 24576000};
  const ClockSnapshot none = {0, 0};
  struct Case {
    ClockSnapshot last;
    uint64_t tick;
    int64_t host_ns;
  };
  const Case kCases[] = {
      {last, first.device_timestamp, first.host_ns},
      {last, last.device_timestamp, last.host_ns},
      {last, first.device_timestamp + 24576, first.host_ns + 1000000},
      {last, first.device_timestamp - 24576, first.host_ns - 1000000},
      // No second snapshot: the default 24.576 MHz.
      {none, first.device_timestamp + 24576, first.host_ns + 1000000},
      {none, first.device_timestamp, first.host_ns},
      // A counter at twice the speed.
      {{6 * kSecond, 1000000 + 2 * 24576000},
       first.device_timestamp + 24576,
       first.host_ns + 500000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tick);
    EXPECT_EQ(QelDeviceHostClockHandler::TickToHostNs(first, c.last, c.tick),
              c.host_ns);
  }
}

// A stuck counter, one that went backwards, or two snapshots at one instant
// give no usable slope: the default frequency stands in.
TEST(TickToHostNs, DegenerateSlopeUsesTheDefaultFrequency) {
  const ClockSnapshot first = {5 * kSecond, 1000000};
  const ClockSnapshot kLasts[] = {
      {6 * kSecond, 1000000},  // stuck
      {6 * kSecond, 999999},   // backwards
      {6 * kSecond, 0},        // far backwards
      {5 * kSecond, 2000000},  // same host time
      {4 * kSecond, 2000000},  // host time went backwards
  };
  for (const ClockSnapshot& last : kLasts) {
    SCOPED_TRACE(last.device_timestamp);
    EXPECT_EQ(QelDeviceHostClockHandler::TickToHostNs(first, last, 1024576),
              first.host_ns + 1000000);
  }
}

// Conversions far outside the 64-bit range saturate instead of reaching an
// undefined double-to-integer conversion.
TEST(TickToHostNs, SaturatesOutsideTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const ClockSnapshot first = {kSecond, 1ull << 62};
  const ClockSnapshot slow = {2 * kSecond, (1ull << 62) + 1};  // 1 tick per s
  EXPECT_EQ(QelDeviceHostClockHandler::TickToHostNs(first, slow, 1ull << 63),
            kMax);
  EXPECT_EQ(QelDeviceHostClockHandler::TickToHostNs(first, slow, 0), kMin);
  EXPECT_EQ(QelDeviceHostClockHandler::TickToHostNs(
                first, slow, std::numeric_limits<uint64_t>::max()),
            kMin);  // far before the first snapshot, as a signed offset
  const ClockSnapshot none = {0, 0};
  EXPECT_EQ(QelDeviceHostClockHandler::TickToHostNs(
                {0, 0}, none, std::numeric_limits<uint64_t>::max() / 2),
            kMax);
}

class ClockHandlerTest : public qel_testing::OpenedDeviceTest {
 protected:
  void SetUp() override {
    OpenedDeviceTest::SetUp();
    fd_ = info_.device_fd;
    driver_.ClearCallLog();
  }

  // The requests the driver saw since the last clear, in order.
  std::vector<uint32_t> Requests() const {
    std::vector<uint32_t> requests;
    for (const qel_sim::DeviceCall& call : driver_.calls()) {
      requests.push_back(call.request);
    }
    return requests;
  }

  int fd_ = -1;
};

TEST_F(ClockHandlerTest, SnapshotHoldsTheWakeLockAroundTheRead) {
  driver_.SetCounterSequence({777000, 888000});
  QelDeviceHostClockHandler clock(fd_, kSecond);
  const int64_t before = CurrentBootTimeNs();
  ASSERT_TRUE(clock.Init().ok());
  const int64_t after = CurrentBootTimeNs();
  EXPECT_THAT(Requests(),
              ElementsAre(kd::kQelAcquireWakeLock, kd::kQelReadGlobalCounter,
                          kd::kQelReleaseWakeLock));
  std::vector<qel_sim::DeviceCall> calls = driver_.calls();
  const uint32_t kAcquire[5] = {1, 1, 1, 0, 2};
  ASSERT_EQ(calls[0].arg_in.size(), sizeof(kAcquire));
  EXPECT_EQ(std::memcmp(calls[0].arg_in.data(), kAcquire, sizeof(kAcquire)), 0);
  EXPECT_THAT(calls[1].arg_in, ::testing::Each(0));  // zeroed first
  EXPECT_THAT(calls[2].arg_in, ElementsAre(1, 0, 0, 0));
  EXPECT_EQ(clock.first_snapshot().device_timestamp, 777000u);
  EXPECT_GE(clock.first_snapshot().host_ns, before);
  EXPECT_LE(clock.first_snapshot().host_ns, after);
  EXPECT_EQ(clock.last_snapshot().host_ns, 0);
  EXPECT_EQ(driver_.total_wake_lock_depth(), 0);
}

TEST_F(ClockHandlerTest, FirstConversionTakesASecondSnapshotThenWaits) {
  driver_.SetCounterSequence({1000, 2000, 3000});
  QelDeviceHostClockHandler clock(fd_,
                                  absl::ToInt64Nanoseconds(absl::Hours(1)));
  ASSERT_TRUE(clock.Init().ok());
  driver_.ClearCallLog();
  absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(1000);
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(*host, static_cast<uint64_t>(clock.first_snapshot().host_ns));
  EXPECT_EQ(clock.last_snapshot().device_timestamp, 2000u);
  EXPECT_EQ(driver_.calls().size(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.DeviceTickToHostNs(1500).ok());
  EXPECT_EQ(driver_.calls().size(), 3u);  // within the interval: none more
  absl::StatusOr<absl::Duration> duration = clock.DeviceTickToDuration(1000);
  ASSERT_TRUE(duration.ok());
  EXPECT_EQ(*duration, absl::ZeroDuration());
  // The line through F and L: L's tick lands on L's host time.
  host = clock.DeviceTickToHostNs(2000);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, static_cast<uint64_t>(clock.last_snapshot().host_ns));
}

TEST_F(ClockHandlerTest, ZeroIntervalSnapshotsEveryConversion) {
  driver_.SetCounterSequence({1000, 2000, 3000, 4000});
  QelDeviceHostClockHandler clock(fd_, 0);
  ASSERT_TRUE(clock.Init().ok());
  ASSERT_TRUE(clock.DeviceTickToHostNs(1).ok());
  ASSERT_TRUE(clock.DeviceTickToHostNs(1).ok());
  EXPECT_EQ(driver_.CallsOf(kd::kQelReadGlobalCounter).size(), 3u);
  EXPECT_EQ(clock.last_snapshot().device_timestamp, 3000u);
}

// A stuck device counter must not break conversions.
TEST_F(ClockHandlerTest, StuckCounterConvertsWithTheDefaultFrequency) {
  driver_.SetCounterStuck(5000);
  QelDeviceHostClockHandler clock(fd_, 0);
  ASSERT_TRUE(clock.Init().ok());
  absl::StatusOr<absl::Duration> duration =
      clock.DeviceTickToDuration(5000 + 24576);
  ASSERT_TRUE(duration.ok()) << duration.status();
  EXPECT_EQ(*duration, absl::Milliseconds(1));
}

TEST_F(ClockHandlerTest, FailureMatrix) {
  struct Case {
    const char* name;
    uint32_t failing;
    std::vector<uint32_t> requests;
    bool error_line;
  };
  const Case kCases[] = {
      {"acquire fails: no release",
       kd::kQelAcquireWakeLock,
       {kd::kQelAcquireWakeLock},
       false},
      {"read fails: release still sent",
       kd::kQelReadGlobalCounter,
       {kd::kQelAcquireWakeLock, kd::kQelReadGlobalCounter,
        kd::kQelReleaseWakeLock},
       false},
      {"release fails: its status",
       kd::kQelReleaseWakeLock,
       {kd::kQelAcquireWakeLock, kd::kQelReadGlobalCounter,
        kd::kQelReleaseWakeLock},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool in_init : {true, false}) {
      SCOPED_TRACE(in_init ? "Init" : "conversion");
      QelDeviceHostClockHandler clock(fd_, 0);
      if (!in_init) {
        ASSERT_TRUE(clock.Init().ok());
      }
      const ClockSnapshot first = clock.first_snapshot();
      driver_.ClearCallLog();
      driver_.FailNextIoctl(c.failing, 1, EIO);
      qel_testing::ScopedLogCapture capture;
      absl::Status status =
          in_init ? clock.Init() : clock.DeviceTickToHostNs(1).status();
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_THAT(std::string(status.message()),
                  HasSubstr(c.failing == kd::kQelAcquireWakeLock
                                ? "QEL_ACQUIRE_WAKE_LOCK"
                            : c.failing == kd::kQelReadGlobalCounter
                                ? "QEL_READ_GLOBAL_COUNTER"
                                : "QEL_RELEASE_WAKE_LOCK"));
      EXPECT_EQ(Requests(), c.requests);
      EXPECT_EQ(capture
                    .EntriesContaining(
                        "Unable to release the acquired qel block wakelock.")
                    .size(),
                c.error_line ? 1u : 0u);
      // Nothing of a failed snapshot is kept.
      EXPECT_EQ(clock.first_snapshot().device_timestamp,
                first.device_timestamp);
      EXPECT_EQ(clock.first_snapshot().host_ns, first.host_ns);
      EXPECT_EQ(clock.last_snapshot().host_ns, 0);
      if (c.failing == kd::kQelReleaseWakeLock) {
        // The injected failure left the lock held; let it go.
        uint32_t value = kd::kReleaseWakeLockValue;
        ASSERT_TRUE(kd::QelIoctl<kd::kQelReleaseWakeLock>(fd_, &value).ok());
      }
      EXPECT_EQ(driver_.total_wake_lock_depth(), 0);
    }
  }
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
