#include "utils/log_trace_client/qel_device_host_clock_handler.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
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
// so that a snapshot's two reads bracket its counter read. A wait passes at
// once, unless `woken`: then it ends at the wake descriptor with no time
// passed.
struct FakeTime {
  explicit FakeTime(int64_t now, int64_t read_step = 0)
      : now_ns(now), read_step_ns(read_step) {}
  int64_t now_ns;
  int64_t read_step_ns;
  bool woken = false;
  std::vector<int64_t> sleeps;
  std::vector<int> wake_fds;
};

class FakeHostClock : public HostClock {
 public:
  explicit FakeHostClock(FakeTime* time) : time_(time) {}
  int64_t NowNs() override {
    const int64_t now = time_->now_ns;
    time_->now_ns += time_->read_step_ns;
    return now;
  }
  bool WaitNs(int64_t ns, int wake_fd) override {
    time_->sleeps.push_back(ns);
    time_->wake_fds.push_back(wake_fd);
    if (time_->woken) return true;
    time_->now_ns += ns;
    return false;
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
  FakeTime time(100 * kSecond, /*read_step=*/1000);
  QelDeviceHostClockHandler clock(fd_, kSecond,
                                  std::make_unique<FakeHostClock>(&time));
  ASSERT_TRUE(clock.Init().ok());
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
  // The midpoint of the two boot-time reads, and half their distance.
  EXPECT_EQ(clock.first_snapshot().host_ns, 100 * kSecond + 500);
  EXPECT_EQ(clock.first_snapshot().uncertainty_ns, 500);
  EXPECT_EQ(clock.last_snapshot().host_ns, 0);
  EXPECT_EQ(driver_.total_wake_lock_depth(), 0);
}

// The boot-time clock itself: a snapshot lies within its bracket.
TEST_F(ClockHandlerTest, SnapshotOnTheBootTimeClock) {
  QelDeviceHostClockHandler clock(fd_, kSecond);
  const int64_t before = CurrentBootTimeNs();
  ASSERT_TRUE(clock.Init().ok());
  const int64_t after = CurrentBootTimeNs();
  EXPECT_GE(clock.first_snapshot().host_ns, before);
  EXPECT_LE(clock.first_snapshot().host_ns, after);
  EXPECT_LE(clock.first_snapshot().uncertainty_ns, (after - before + 1) / 2);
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
  FakeTime time(100 * kSecond, /*read_step=*/1000);
  QelDeviceHostClockHandler clock(fd_, 0,
                                  std::make_unique<FakeHostClock>(&time));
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
      FakeTime time(100 * kSecond, /*read_step=*/1000);
      QelDeviceHostClockHandler clock(fd_, 0,
                                      std::make_unique<FakeHostClock>(&time));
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

// A wake-up (the reader stopping) ends the first conversion's wait: that
// conversion takes no snapshot and converts on the default frequency; the
// next one waits for the rest of the span.
TEST_F(ClockHandlerTest, AWakeUpEndsTheFirstConversionsWait) {
  driver_.SetCounterSequence({1000, 2000});
  FakeTime time(100 * kSecond);
  time.woken = true;
  QelDeviceHostClockHandler clock(fd_, kSecond,
                                  std::make_unique<FakeHostClock>(&time));
  clock.SetWakeDescriptor(42);
  ASSERT_TRUE(clock.Init().ok());
  driver_.ClearCallLog();
  time.now_ns += 5000;
  absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(1000 + 24576);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, static_cast<uint64_t>(100 * kSecond + 1000000));
  EXPECT_THAT(time.sleeps, ElementsAre(kMinTrustedSpanNs - 5000));
  EXPECT_THAT(time.wake_fds, ElementsAre(42));
  EXPECT_THAT(Requests(), ::testing::IsEmpty());

  time.woken = false;
  ASSERT_TRUE(clock.DeviceTickToHostNs(1000).ok());
  EXPECT_THAT(time.sleeps,
              ElementsAre(kMinTrustedSpanNs - 5000, kMinTrustedSpanNs - 5000));
  EXPECT_EQ(clock.last_snapshot().host_ns, 100 * kSecond + kMinTrustedSpanNs);
  EXPECT_EQ(clock.last_snapshot().device_timestamp, 2000u);
}

// A device whose counter runs at 19.2 MHz on the fake host time (or as
// `counter` says), answering the wake-lock and counter requests through the
// device-call seam. A counter read samples the counter at the start or the
// end of the snapshot's bracket, as `phases` says in turn: each snapshot's
// midpoint is then off by its whole uncertainty, one way or the other. A read
// lasts as long as `hold` says for it (a preempted thread). Values in
// `scripted` are returned first, as they stand.
class FakeCounterDevice {
 public:
  static constexpr uint64_t kOffset = uint64_t{1} << 40;
  static constexpr double kTicksPerNs = 0.0192;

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
  std::function<uint64_t(int64_t host_ns)> counter = &TickAt;
  // How long the `read`th read (from 0) of the `snapshot`th snapshot (from
  // 1) lasts, beyond the clock's read step.
  std::function<int64_t(int snapshot, int read)> hold = [](int, int) {
    return int64_t{0};
  };
  int snapshots() const { return snapshots_; }
  int reads() const { return reads_; }

 private:
  static int Ioctl(int, uint32_t request, void* arg) {
    if (request == kd::kQelAcquireWakeLock) {
      ++current_->snapshots_;
      current_->snapshot_reads_ = 0;
    }
    if (request == kd::kQelReadGlobalCounter) {
      *static_cast<uint64_t*>(arg) = current_->Read();
    }
    return 0;
  }
  uint64_t Read() {
    const int64_t held = hold(snapshots_, snapshot_reads_++);
    ++reads_;
    if (!scripted.empty()) {
      const uint64_t value = scripted.front();
      scripted.pop_front();
      time_->now_ns += held;
      return value;
    }
    // The bracket's first read has moved the time on by one step.
    const int64_t start = time_->now_ns - time_->read_step_ns;
    time_->now_ns += held;
    const int phase = phases[static_cast<size_t>(reads_ - 1) % phases.size()];
    return counter(phase == 0 ? start : time_->now_ns);
  }

  static inline FakeCounterDevice* current_ = nullptr;
  FakeTime* const time_;
  kd::DeviceCalls calls_;
  int snapshots_ = 0;
  int snapshot_reads_ = 0;
  int reads_ = 0;
};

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
  // 1 tick per ns over the first 10 ms; the refresh 10 ms later finds the
  // counter 17 us ahead of that line, within what its snapshots can tell.
  device.scripted = {f, f + 10000000, f + 20020000};
  ASSERT_TRUE(clock.Init().ok());
  time.now_ns = kInit + kMinTrustedSpanNs;
  absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(f + 10000000);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, static_cast<uint64_t>(kInit + 10000000));

  time.now_ns = kInit + 20000000;
  time.read_step_ns = 2000;  // a bracket 4 us wide, 3 us after the request
  const double kSlope = 20020000.0 / 20003000.0;
  auto on_new_line = [&](uint64_t tick) {
    return kInit + static_cast<int64_t>(static_cast<double>(tick - f) / kSlope);
  };
  struct Case {
    uint64_t tick;
    int64_t host_ns;
  };
  const Case kCases[] = {
      // Later ticks, below the floor on the new line: held at it.
      {f + 10000001, kFloor},
      {f + 10005000, kFloor},
      // An earlier tick is not held.
      {f + 5000000, on_new_line(f + 5000000)},
      // Past the floor, ticks follow the new line.
      {f + 30000000, on_new_line(f + 30000000)},
  };
  qel_testing::ScopedLogCapture capture;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tick - f);
    host = clock.DeviceTickToHostNs(c.tick);
    ASSERT_TRUE(host.ok());
    EXPECT_NEAR(static_cast<double>(*host), static_cast<double>(c.host_ns), 1);
  }
  EXPECT_EQ(clock.last_snapshot().device_timestamp, f + 20020000);
  EXPECT_EQ(clock.last_snapshot().uncertainty_ns, 1000);
  EXPECT_THAT(capture.entries(), ::testing::IsEmpty());
}

// A read held up inside its bracket is taken again, while the wake lock is
// held, up to a bound; the tightest read is kept.
TEST(ClockHandlerSnapshot, AWideReadIsTakenAgain) {
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* name;
    std::vector<int64_t> holds;  // per read
    int reads;
    int64_t uncertainty_ns;
  };
  const Case kCases[] = {
      {"no hold", {}, 1, 500},
      {"first read held 1 ms", {kMs}, 2, 500},
      {"just within", {2 * kWideUncertaintyNs - 1000}, 1, kWideUncertaintyNs},
      {"every read held",
       {kMs, kMs / 2, 2 * kMs, 3 * kMs / 4},
       kSnapshotReads,
       kMs / 4 + 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTime time(100 * kSecond, /*read_step=*/1000);
    FakeCounterDevice device(&time);
    device.hold = [&](int, int read) {
      return static_cast<size_t>(read) < c.holds.size() ? c.holds[read] : 0;
    };
    QelDeviceHostClockHandler clock(3, kSecond,
                                    std::make_unique<FakeHostClock>(&time));
    absl::StatusOr<ClockSnapshot> snapshot = clock.TakeSnapshot();
    ASSERT_TRUE(snapshot.ok()) << snapshot.status();
    EXPECT_EQ(device.reads(), c.reads);
    EXPECT_EQ(snapshot->uncertainty_ns, c.uncertainty_ns);
    // The kept read's counter lies within its bracket.
    EXPECT_LE(std::abs(FakeCounterDevice::HostOf(snapshot->device_timestamp) -
                       snapshot->host_ns),
              snapshot->uncertainty_ns + 1);
  }
}

// Converts a tick sampled at each step of fake time as the firmware writes
// it, and tracks the largest error against the instant it was sampled, the
// largest step back, and the last instant an error passed a bound.
struct ConversionRun {
  explicit ConversionRun(QelDeviceHostClockHandler* handler) : clock(handler) {}

  void Convert(uint64_t tick, int64_t sampled_ns) {
    absl::StatusOr<uint64_t> host = clock->DeviceTickToHostNs(tick);
    ASSERT_TRUE(host.ok()) << host.status();
    absl::StatusOr<absl::Duration> since_start =
        clock->DeviceTickToDuration(tick);
    ASSERT_TRUE(since_start.ok());
    EXPECT_GE(*since_start, absl::ZeroDuration());
    // Nothing wraps: a host time is never past the host clock's reading.
    ASSERT_LE(*host, static_cast<uint64_t>(sampled_ns) + 100 * kSecond);
    const auto value = static_cast<int64_t>(*host);
    const int64_t error = std::abs(value - sampled_ns);
    if (judged) {
      worst_error = std::max(worst_error, error);
      if (error > bound_ns) last_beyond_bound_ns = sampled_ns;
    }
    if (converted)
      worst_back_step = std::max(worst_back_step, previous - value);
    previous = value;
    converted = true;
  }

  QelDeviceHostClockHandler* clock;
  bool judged = true;
  int64_t bound_ns = 20000;
  int64_t worst_error = 0;
  int64_t worst_back_step = 0;
  int64_t last_beyond_bound_ns = 0;
  int64_t previous = 0;
  bool converted = false;
};

// The reader started while the firmware writes: packets from before Init
// are pending at the first conversion, 5 us after it; then a packet every
// 0.5 ms is converted as it is written, across the refreshes. Every host
// time stays near the counter's, and no tick converts to before the one
// before it by more than a snapshot's uncertainty. One read held 1 ms, at
// any snapshot, is taken again and moves no host time.
TEST(ClockHandlerAccuracy, FromTheFirstPacketOn) {
  struct Case {
    std::vector<int> phases;  // the first fit too steep, or too flat
    int held_snapshot;        // 0: none
  };
  const Case kCases[] = {
      {{0, 1}, 0}, {{1, 0}, 0}, {{0, 1}, 2},  {{1, 0}, 2},
      {{0, 1}, 3}, {{1, 0}, 3}, {{0, 1}, 12}, {{1, 0}, 12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.phases[0]);
    SCOPED_TRACE(c.held_snapshot);
    FakeTime time(100 * kSecond, /*read_step=*/1000);
    FakeCounterDevice device(&time);
    device.phases = c.phases;
    device.hold = [&](int snapshot, int read) {
      return snapshot == c.held_snapshot && read == 0 ? int64_t{1000000} : 0;
    };
    const int64_t uncertainty = time.read_step_ns / 2;
    QelDeviceHostClockHandler clock(/*device_fd=*/3, kSecond,
                                    std::make_unique<FakeHostClock>(&time));
    const int64_t init_ns = time.now_ns;
    std::vector<int64_t> pending;
    for (int64_t ago = 3000000; ago > 0; ago -= 500000) {
      pending.push_back(init_ns - ago);
    }
    ASSERT_TRUE(clock.Init().ok());
    time.now_ns += 5000;
    ConversionRun run(&clock);
    for (int64_t at : pending) run.Convert(FakeCounterDevice::TickAt(at), at);
    while (time.now_ns < init_ns + 6 * kSecond) {
      time.now_ns += 500000;
      run.Convert(FakeCounterDevice::TickAt(time.now_ns), time.now_ns);
    }
    EXPECT_GE(device.snapshots(), 12);
    EXPECT_EQ(device.reads(),
              device.snapshots() + (c.held_snapshot != 0 ? 1 : 0));
    EXPECT_LE(run.worst_error, 10 * uncertainty);
    EXPECT_LE(run.worst_back_step, uncertainty);
  }
}

// Ten minutes of a counter whose rate wanders up to 50 ppm off its mean:
// the line follows it within 150 us, never steps back by more than a
// snapshot's uncertainty, takes about one snapshot a second and never
// mistakes the wander for the counter leaving its line.
TEST(ClockHandlerAccuracy, TenMinutesOfDrift) {
  constexpr int64_t kInit = 100 * kSecond;
  constexpr double kPpm = 1e-6;
  constexpr double kPi = 3.14159265358979323846;
  const double f = FakeCounterDevice::kTicksPerNs;
  struct Case {
    const char* name;
    // Ticks the counter ran `t` ns after Init.
    std::function<double(double t)> ticks;
  };
  const Case kCases[] = {
      {"50 ppm fast", [&](double t) { return f * t * (1 + 50 * kPpm); }},
      {"50 ppm slow", [&](double t) { return f * t * (1 - 50 * kPpm); }},
      {"wandering between -50 and +50 ppm over 200 s",
       [&](double t) {
         const double period = 200e9;
         return f * (t + 50 * kPpm * period / (2 * kPi) *
                             (1 - std::cos(2 * kPi * t / period)));
       }},
      {"+50 ppm for five minutes, then -50 ppm",
       [&](double t) {
         const double turn = 300e9;
         return t < turn ? f * t * (1 + 50 * kPpm)
                         : f * (turn * (1 + 50 * kPpm) +
                                (t - turn) * (1 - 50 * kPpm));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTime time(kInit, /*read_step=*/1000);
    FakeCounterDevice device(&time);
    auto tick_at = [&](int64_t host_ns) {
      return FakeCounterDevice::kOffset +
             static_cast<uint64_t>(
                 c.ticks(static_cast<double>(host_ns - kInit)));
    };
    device.counter = tick_at;
    QelDeviceHostClockHandler clock(3, kSecond,
                                    std::make_unique<FakeHostClock>(&time));
    qel_testing::ScopedLogCapture capture;
    ASSERT_TRUE(clock.Init().ok());
    ConversionRun run(&clock);
    while (time.now_ns < kInit + 600 * kSecond) {
      time.now_ns += 10000000;
      run.Convert(tick_at(time.now_ns), time.now_ns);
    }
    EXPECT_LT(run.worst_error, 150000);
    EXPECT_LE(run.worst_back_step, time.read_step_ns / 2);
    EXPECT_GE(device.snapshots(), 580);
    EXPECT_LE(device.snapshots(), 620);
    EXPECT_THAT(capture.entries(), ::testing::IsEmpty());
  }
}

// The counter stands still for 10 s while the host clock runs (the block
// asleep), or restarts from 0 with the device. One WARNING says what the
// snapshot saw, host times are right again within a snapshot interval of
// the counter running on, and none wraps in between.
TEST(ClockHandlerAccuracy, ACounterThatLeavesItsLineStartsANewOne) {
  constexpr int64_t kInit = 100 * kSecond;
  constexpr int64_t kEvent = kInit + 60 * kSecond;
  constexpr int64_t kPause = 10 * kSecond;
  struct Case {
    const char* name;
    std::function<uint64_t(int64_t host_ns)> counter;
    int64_t runs_again_ns;  // when the counter is on a line again
    const char* warning;
  };
  const Case kCases[] = {
      {"paused",
       [](int64_t t) {
         if (t < kEvent) return FakeCounterDevice::TickAt(t);
         if (t < kEvent + kPause) return FakeCounterDevice::TickAt(kEvent);
         return FakeCounterDevice::TickAt(t - kPause);
       },
       kEvent + kPause, "us behind its line (it paused)"},
      {"restarted from 0",
       [](int64_t t) {
         if (t < kEvent) return FakeCounterDevice::TickAt(t);
         return FakeCounterDevice::TickAt(t) -
                FakeCounterDevice::TickAt(kEvent);
       },
       kEvent, "ticks (it restarted)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTime time(kInit, /*read_step=*/1000);
    FakeCounterDevice device(&time);
    device.counter = c.counter;
    QelDeviceHostClockHandler clock(3, kSecond,
                                    std::make_unique<FakeHostClock>(&time));
    qel_testing::ScopedLogCapture capture;
    ASSERT_TRUE(clock.Init().ok());
    ConversionRun run(&clock);
    while (time.now_ns < kEvent + 30 * kSecond) {
      time.now_ns += 10000000;
      // While the counter stands still its ticks name no one instant.
      run.judged = time.now_ns < kEvent || time.now_ns >= c.runs_again_ns;
      run.Convert(c.counter(time.now_ns), time.now_ns);
    }
    EXPECT_LT(run.last_beyond_bound_ns, c.runs_again_ns + 5 * kSecond);
    EXPECT_LE(run.last_beyond_bound_ns, c.runs_again_ns + 2 * kSecond);
    const std::vector<qel_testing::CapturedLog> logs = capture.entries();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].severity, absl::LogSeverity::kWarning);
    EXPECT_THAT(logs[0].text, HasSubstr(c.warning));
    EXPECT_THAT(logs[0].text, HasSubstr("host times follow a new line"));
  }
}

// A counter that moved one tick over the first span, then jumped far ahead,
// lies further off its line than any count of microseconds can say: the
// WARNING names the largest, and the new line starts at the jump.
TEST(ClockHandlerAccuracy, ACounterFarOffItsLineIsNamedSaturated) {
  constexpr int64_t kInit = 100 * kSecond;
  FakeTime time(kInit, /*read_step=*/1000);
  FakeCounterDevice device(&time);
  const uint64_t f = FakeCounterDevice::kOffset;
  const uint64_t jumped = f + (uint64_t{1} << 62);
  device.scripted = {f, f + 1, jumped};
  QelDeviceHostClockHandler clock(3, kSecond,
                                  std::make_unique<FakeHostClock>(&time));
  qel_testing::ScopedLogCapture capture;
  ASSERT_TRUE(clock.Init().ok());
  time.now_ns = kInit + kMinTrustedSpanNs;
  ASSERT_TRUE(clock.DeviceTickToHostNs(f).ok());
  time.now_ns = kInit + 3 * kMinTrustedSpanNs;
  absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(jumped);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(clock.first_snapshot().device_timestamp, jumped);
  EXPECT_EQ(*host, static_cast<uint64_t>(clock.first_snapshot().host_ns));
  const std::vector<qel_testing::CapturedLog> logs = capture.entries();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].text,
              HasSubstr("ran 9223372036854775807 us ahead of its line"));
}

// Ticks that fall before the boot-time clock's start, or before the first
// snapshot, convert to 0 and to a zero duration, not to a wrapped value.
TEST(ClockHandlerAccuracy, HostTimesSaturateAtZero) {
  FakeTime time(2 * kSecond, /*read_step=*/1000);
  FakeCounterDevice device(&time);
  device.phases = {0};  // every midpoint off alike: an exact slope
  QelDeviceHostClockHandler clock(3, kSecond,
                                  std::make_unique<FakeHostClock>(&time));
  ASSERT_TRUE(clock.Init().ok());
  const int64_t first = clock.first_snapshot().host_ns;
  struct Case {
    uint64_t tick;
    uint64_t host_ns;
    absl::Duration since_start;
  };
  const Case kCases[] = {
      {FakeCounterDevice::TickAt(first), static_cast<uint64_t>(first),
       absl::ZeroDuration()},
      {FakeCounterDevice::TickAt(first - kSecond),
       static_cast<uint64_t>(first - kSecond), absl::ZeroDuration()},
      {FakeCounterDevice::TickAt(0) - 19200000, 0, absl::ZeroDuration()},
      {0, 0, absl::ZeroDuration()},
      {FakeCounterDevice::TickAt(first + kSecond),
       static_cast<uint64_t>(first + kSecond), absl::Seconds(1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tick);
    absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(c.tick);
    ASSERT_TRUE(host.ok());
    // Within the slope's error over 10 ms: the tick's truncation.
    EXPECT_NEAR(static_cast<double>(*host), static_cast<double>(c.host_ns),
                10000);
    absl::StatusOr<absl::Duration> since_start =
        clock.DeviceTickToDuration(c.tick);
    ASSERT_TRUE(since_start.ok());
    EXPECT_NEAR(absl::ToDoubleMicroseconds(*since_start),
                absl::ToDoubleMicroseconds(c.since_start), 10);
  }
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
