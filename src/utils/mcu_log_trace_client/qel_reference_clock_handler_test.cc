/*
 * Runs the clock handler and the timestamp reader against a simulated driver that logs requests,
 * serves chosen counter values and fails requests on demand. The tests compare the exact order of
 * requests, the snapshots that result and the wake lock depth, which has to be back at zero after
 * success and failure alike. Pacing is tested on a handler whose host time is set by hand, so no
 * test has to wait.
 */
#include "utils/mcu_log_trace_client/qel_reference_clock_handler.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"
#include "utils/mcu_log_trace_client/qel_kernel_timestamp_reader.h"

namespace hardware::vorels::qel::host {
namespace {

namespace kd = kerneldriver;
using platforms::kelvane::driver2::ReferenceClockHandler;
using ::testing::ElementsAre;

// Views a request's argument bytes as 32-bit words in host byte order, so 20 bytes give 5 words.
// Copying avoids reading the byte buffer through a misaligned pointer; a remainder of fewer than 4
// bytes is dropped.
std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

class QelClockTest : public qel_testing::OpenedDeviceTest {
 protected:
  void SetUp() override {
    // Has to come first, since the descriptor is taken from the info_ that the base fixture
    // provides.
    OpenedDeviceTest::SetUp();
    fd_ = info_.device_fd;
    // Drops the calls made during the fixture's setup, so that the tests can compare whole request
    // lists.
    driver_.ClearCallLog();
  }

  // The requests made since SetUp, in order.
  std::vector<uint32_t> Requests() {
    std::vector<uint32_t> requests;
    for (const qel_sim::DeviceCall& call : driver_.calls()) {
      // Other kinds of device call are left out, so the comparisons cover pointer ioctls alone.
      if (call.kind == qel_sim::CallKind::kIoctlPtr) {
        requests.push_back(call.request);
      }
    }
    return requests;
  }

  int fd_ = -1;
  qel_testing::ScopedLogCapture capture_;  // keeps failures out of the output
};

TEST_F(QelClockTest, FirstSnapshotPairsTheCounterUnderTheWakeLock) {
  driver_.SetCounterSequence({5000, 30000025});
  absl::StatusOr<std::unique_ptr<ReferenceClockHandler>> clock =
      MakeReferenceClockHandler(fd_, 100000000);
  ASSERT_TRUE(clock.ok()) << clock.status();
  // ElementsAre checks order as well as content: the counter read has to fall between acquire and
  // release.
  EXPECT_THAT(Requests(),
              ElementsAre(kd::kQelAcquireWakeLock, kd::kQelReadGlobalCounter,
                          kd::kQelReleaseWakeLock));
  const auto acquire = driver_.CallsOf(kd::kQelAcquireWakeLock);
  ASSERT_EQ(acquire.size(), 1u);
  EXPECT_THAT(Words(acquire[0].arg_in), ElementsAre(1, 1, 1, 0, 2));
  const auto release = driver_.CallsOf(kd::kQelReleaseWakeLock);
  ASSERT_EQ(release.size(), 1u);
  EXPECT_THAT(Words(release[0].arg_in), ElementsAre(1));
  EXPECT_EQ(driver_.total_wake_lock_depth(), 0);

  const auto snapshots = (*clock)->time_snapshots();
  EXPECT_EQ(snapshots.first_snapshot.device_timestamp, 5000u);
  EXPECT_GT(snapshots.first_snapshot.host_ns, 0u);
  // Only the first snapshot: 25 ticks are 1 us at the default 25 MHz.
  EXPECT_EQ(*(*clock)->GetHostTime(5025),
            snapshots.first_snapshot.host_ns + 1000);
}

// A QEL handler on a host clock that the test sets, so that pacing does not
// depend on how long the machine has been up.
class SetClockHandler : public QelReferenceClockHandler {
 public:
  using QelReferenceClockHandler::QelReferenceClockHandler;
  // GetTimePair takes both of its host readings from this override. They are equal here, so the
  // midpoint is exactly now_ns.
  uint64_t GetCurrentHostTimeNs() override { return now_ns; }
  uint64_t now_ns = 0;
};

TEST_F(QelClockTest, SnapshotsAfterTheSecondArePaced) {
  constexpr uint64_t kHour = uint64_t{3600} * 1000000000;
  // One value for each snapshot that should reach the driver. The skipped one must not use up 300,
  // which the last check expects.
  driver_.SetCounterSequence({100, 200, 300});
  SetClockHandler clock(fd_, kHour);
  clock.now_ns = 2 * kHour;  // the boot-time clock has passed the interval
  ASSERT_TRUE(clock.TakeSnapshot().ok());  // the first
  clock.now_ns += 1000;
  ASSERT_TRUE(clock.TakeSnapshot().ok());  // the second: never skipped
  driver_.ClearCallLog();
  // The second snapshot was taken at two hours plus 1000 ns. This brings the clock to three hours
  // plus 999 ns, one nanosecond short of the interval.
  clock.now_ns += kHour - 1;
  ASSERT_TRUE(clock.TakeSnapshot().ok());  // skipped
  // A skipped snapshot still returns OK, but it sends no request at all, not even for the wake
  // lock.
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(clock.time_snapshots().last_snapshot.device_timestamp, 200u);
  clock.now_ns += 1;  // a full hour after the second
  ASSERT_TRUE(clock.TakeSnapshot().ok());
  EXPECT_EQ(clock.time_snapshots().last_snapshot.device_timestamp, 300u);
  EXPECT_EQ(driver_.total_wake_lock_depth(), 0);
}

TEST_F(QelClockTest, PairingFailures) {
  struct Case {
    const char* name;
    uint32_t failing_request;
    // The requests expected in order, including the one that fails. A refused acquire ends the
    // sequence, while an unreadable counter is still followed by the release.
    std::vector<uint32_t> requests;
  };
  const Case kCases[] = {
      {"wake lock refused", kd::kQelAcquireWakeLock, {kd::kQelAcquireWakeLock}},
      {"counter unreadable",
       kd::kQelReadGlobalCounter,
       {kd::kQelAcquireWakeLock, kd::kQelReadGlobalCounter,
        kd::kQelReleaseWakeLock}},
      {"release refused",
       kd::kQelReleaseWakeLock,
       {kd::kQelAcquireWakeLock, kd::kQelReadGlobalCounter,
        kd::kQelReleaseWakeLock}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    driver_.ClearCallLog();
    // Fails the next such request once with EIO, which the request layer reports as kInternal. The
    // following one goes through again, which the manual release below relies on.
    driver_.FailNextIoctl(c.failing_request, 1, EIO);
    // No handler comes back when the first snapshot fails, so the status is all there is to check.
    absl::StatusOr<std::unique_ptr<ReferenceClockHandler>> clock =
        MakeReferenceClockHandler(fd_, 0);
    EXPECT_EQ(clock.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(clock.status().message()),
                ::testing::HasSubstr("Ioctl call failed"));
    EXPECT_EQ(Requests(), c.requests);
    if (c.failing_request == kd::kQelReleaseWakeLock) {
      // The injected failure left the lock held, as a refused release
      // would; release it so the driver ends clean.
      uint32_t value = 1;
      ASSERT_TRUE(kd::QelIoctl<kd::kQelReleaseWakeLock>(fd_, &value).ok());
    }
    // Checked within the loop, so that a lock left held is reported under its own case and does
    // not carry over to the next.
    EXPECT_EQ(driver_.total_wake_lock_depth(), 0);
  }
}

TEST_F(QelClockTest, TimestampReaderReadsTheGlobalCounter) {
  driver_.SetCounterStuck(123456789);
  QelKernelTimestampReader reader(fd_);
  driver_.SetStrict(false);  // no wake lock held here
  absl::StatusOr<uint64_t> counter = reader.ReadTimestamp();
  ASSERT_TRUE(counter.ok()) << counter.status();
  EXPECT_EQ(*counter, 123456789u);
  // ENODEV maps to kAborted, unlike the EIO of the pairing cases, so a caller can tell the two
  // apart by status code.
  driver_.FailNextIoctl(kd::kQelReadGlobalCounter, 1, ENODEV);
  EXPECT_EQ(reader.ReadTimestamp().status().code(), absl::StatusCode::kAborted);
}

}  // namespace
}  // namespace hardware::vorels::qel::host
