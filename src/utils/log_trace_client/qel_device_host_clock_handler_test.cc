#include "utils/log_trace_client/qel_device_host_clock_handler.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/device_calls.h"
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

// Host time as the test sets it; each read moves it on by `read_step_ns`,
// so that a snapshot's two reads bracket its counter read.
struct FakeTime {
  explicit FakeTime(int64_t now, int64_t read_step = 0)
      : now_ns(now), read_step_ns(read_step) {}
  int64_t now_ns;
  int64_t read_step_ns;
  std::vector<int64_t> sleeps;
};

class FakeHostClock : public HostClock {
 public:
  explicit FakeHostClock(FakeTime* time) : time_(time) {}
  int64_t NowNs() override {
    const int64_t now = time_->now_ns;
    time_->now_ns += time_->read_step_ns;
    return now;
  }
  void SleepNs(int64_t ns) override {
    time_->sleeps.push_back(ns);
    time_->now_ns += ns;
  }

 private:
  FakeTime* const time_;
};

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
  FakeTime time(100 * kSecond);
  QelDeviceHostClockHandler clock(fd_, absl::ToInt64Nanoseconds(absl::Hours(1)),
                                  std::make_unique<FakeHostClock>(&time));
  ASSERT_TRUE(clock.Init().ok());
  driver_.ClearCallLog();
  // Past the span the first conversion waits for.
  time.now_ns += kSecond;
  absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(1000);
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(*host, static_cast<uint64_t>(clock.first_snapshot().host_ns));
  EXPECT_EQ(clock.last_snapshot().device_timestamp, 2000u);
  EXPECT_EQ(driver_.calls().size(), 3u);
  EXPECT_THAT(time.sleeps, ::testing::IsEmpty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.DeviceTickToHostNs(1500).ok());
  // Younger than the span the latest snapshot closes: none more.
  EXPECT_EQ(driver_.calls().size(), 3u);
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

// The first conversion soon after Init waits until the span since the
// first snapshot can be trusted; the second snapshot closes that span.
TEST_F(ClockHandlerTest, FirstConversionWaitsForATrustedSpan) {
  struct Case {
    int64_t interval_ns;
    int64_t after_init_ns;
    std::vector<int64_t> sleeps;
  };
  const Case kCases[] = {
      {kSecond, 5000, {kMinTrustedSpanNs - 5000}},
      {kSecond, kMinTrustedSpanNs, {}},
      {kSecond, 3 * kSecond, {}},
      // An interval below the span bounds the wait.
      {1000000, 5000, {1000000 - 5000}},
      {0, 5000, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.interval_ns);
    SCOPED_TRACE(c.after_init_ns);
    driver_.SetCounterSequence({1000, 2000});
    FakeTime time(100 * kSecond);
    QelDeviceHostClockHandler clock(fd_, c.interval_ns,
                                    std::make_unique<FakeHostClock>(&time));
    ASSERT_TRUE(clock.Init().ok());
    time.now_ns += c.after_init_ns;
    ASSERT_TRUE(clock.DeviceTickToHostNs(1500).ok());
    EXPECT_EQ(time.sleeps, c.sleeps);
    EXPECT_EQ(
        clock.last_snapshot().host_ns - clock.first_snapshot().host_ns,
        std::max(c.after_init_ns, std::min(kMinTrustedSpanNs, c.interval_ns)));
  }
}

// A device whose counter runs at 19.2 MHz on the fake host time, answering
// the wake-lock and counter requests through the device-call seam. A counter
// read samples the counter at the start or the end of the snapshot's
// bracket, as `phases` says in turn: each snapshot's midpoint is then off by
// its whole uncertainty, one way or the other. Values in `scripted` are
// returned first, as they stand.
class FakeCounterDevice {
 public:
  static constexpr uint64_t kOffset = uint64_t{1} << 40;

  explicit FakeCounterDevice(FakeTime* time) : time_(time) {
    calls_ = kd::Device();
    calls_.ioctl_ptr = &Ioctl;
    current_ = this;
    kd::SetDeviceCalls(&calls_);
  }
  ~FakeCounterDevice() {
    kd::SetDeviceCalls(nullptr);
    current_ = nullptr;
  }

  static uint64_t TickAt(int64_t host_ns) {
    return kOffset + static_cast<uint64_t>(host_ns) * 192 / 10000;
  }
  static int64_t HostOf(uint64_t tick) {
    return static_cast<int64_t>((tick - kOffset) * 10000 / 192);
  }

  std::deque<uint64_t> scripted;
  std::vector<int> phases = {0, 1};

 private:
  static int Ioctl(int, uint32_t request, void* arg) {
    if (request == kd::kQelReadGlobalCounter) {
      *static_cast<uint64_t*>(arg) = current_->Read();
    }
    return 0;
  }
  uint64_t Read() {
    if (!scripted.empty()) {
      const uint64_t value = scripted.front();
      scripted.pop_front();
      return value;
    }
    // The bracket's first read has moved the time on by one step.
    const int phase = phases[reads_++ % phases.size()];
    return TickAt(time_->now_ns - time_->read_step_ns +
                  phase * time_->read_step_ns);
  }

  static inline FakeCounterDevice* current_ = nullptr;
  FakeTime* const time_;
  kd::DeviceCalls calls_;
  size_t reads_ = 0;
};

// The reader started while the firmware writes: packets from before Init
// are pending at the first conversion, 5 us after it; then a packet every
// 0.5 ms is converted as it is written, across the refreshes. Every host
// time stays near the counter's, and no tick converts to before the one
// before it by more than a snapshot's uncertainty.
TEST(ClockHandlerAccuracy, FromTheFirstPacketOn) {
  // Which end of its bracket each snapshot's counter read lies at, in turn:
  // the first fit too steep, or too flat.
  const std::vector<int> kPhases[] = {{0, 1}, {1, 0}};
  for (const std::vector<int>& phases : kPhases) {
    SCOPED_TRACE(phases[0]);
    FakeTime time(100 * kSecond, /*read_step=*/1000);
    FakeCounterDevice device(&time);
    device.phases = phases;
    const int64_t uncertainty = time.read_step_ns / 2;
    QelDeviceHostClockHandler clock(/*device_fd=*/3, kSecond,
                                    std::make_unique<FakeHostClock>(&time));
    const int64_t init_ns = time.now_ns;
    std::vector<uint64_t> pending;
    for (int64_t ago = 3000000; ago > 0; ago -= 500000) {
      pending.push_back(FakeCounterDevice::TickAt(init_ns - ago));
    }
    ASSERT_TRUE(clock.Init().ok());
    time.now_ns += 5000;
    int64_t worst_error = 0;
    int64_t worst_back_step = 0;
    int64_t previous = 0;
    auto convert = [&](uint64_t tick) {
      absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(tick);
      ASSERT_TRUE(host.ok()) << host.status();
      const auto value = static_cast<int64_t>(*host);
      worst_error = std::max(worst_error,
                             std::abs(value - FakeCounterDevice::HostOf(tick)));
      if (previous != 0) {
        worst_back_step = std::max(worst_back_step, previous - value);
      }
      previous = value;
    };
    for (uint64_t tick : pending) convert(tick);
    while (time.now_ns < init_ns + 3 * kSecond) {
      time.now_ns += 500000;
      convert(FakeCounterDevice::TickAt(time.now_ns));
    }
    EXPECT_LE(worst_error, 10 * uncertainty);
    EXPECT_LE(worst_back_step, uncertainty);
  }
}

// A refresh that tilts the line back holds a later tick at the host time
// handed out before, less the new snapshot's uncertainty, until the new line
// passes it; earlier ticks convert on the new line as they are.
TEST(ClockHandlerAccuracy, ARefreshMovesNoLaterTickBackBeyondItsUncertainty) {
  constexpr int64_t kInit = 100 * kSecond;
  constexpr int64_t kFloor = kInit + 10000000 - 1000;
  FakeTime time(kInit);
  FakeCounterDevice device(&time);
  QelDeviceHostClockHandler clock(3, kSecond,
                                  std::make_unique<FakeHostClock>(&time));
  const uint64_t f = FakeCounterDevice::kOffset;
  // 1 tick per ns over the first 10 ms; the refresh 10 ms later finds a
  // counter that ran at twice that.
  device.scripted = {f, f + 10000000, f + 40000000};
  ASSERT_TRUE(clock.Init().ok());
  time.now_ns = kInit + kMinTrustedSpanNs;
  absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(f + 10000000);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, static_cast<uint64_t>(kInit + 10000000));

  time.now_ns = kInit + 20000000;
  time.read_step_ns = 2000;  // a bracket 4 us wide
  struct Case {
    uint64_t tick;
    int64_t host_ns;
    int64_t tolerance_ns;
  };
  const Case kCases[] = {
      // Later ticks, below the floor on the new line: held at it.
      {f + 10000001, kFloor, 0},
      {f + 15000000, kFloor, 0},
      // An earlier tick is not held.
      {f + 5000000, kInit + 2500000, 1000},
      // Past the floor, ticks follow the new line.
      {f + 30000000, kInit + 15000000, 3000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tick - f);
    host = clock.DeviceTickToHostNs(c.tick);
    ASSERT_TRUE(host.ok());
    EXPECT_NEAR(static_cast<double>(*host), static_cast<double>(c.host_ns),
                static_cast<double>(c.tolerance_ns));
  }
  EXPECT_EQ(clock.last_snapshot().uncertainty_ns, 1000);
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
