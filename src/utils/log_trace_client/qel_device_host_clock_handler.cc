#include "utils/log_trace_client/qel_device_host_clock_handler.h"

#include <time.h>

#include <cmath>
#include <limits>

#include "base/logging.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::utils {

int64_t CurrentBootTimeNs() {
  struct timespec now = {};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QelDeviceHostClockHandler::QelDeviceHostClockHandler(
    int device_fd, int64_t min_snapshot_interval_ns)
    : device_fd_(device_fd), min_snapshot_interval_(min_snapshot_interval_ns) {}

absl::Status QelDeviceHostClockHandler::AcquireBlockWakelock() {
  RETURN_IF_ERROR(kerneldriver::AcquireBlockWakeLock(device_fd_));
  return absl::OkStatus();
}

absl::Status QelDeviceHostClockHandler::ReleaseBlockWakelock() {
  RETURN_IF_ERROR(kerneldriver::ReleaseBlockWakeLock(device_fd_));
  return absl::OkStatus();
}

absl::StatusOr<ClockSnapshot> QelDeviceHostClockHandler::TakeSnapshot() {
  RETURN_IF_ERROR(AcquireBlockWakelock());
  const int64_t t1 = CurrentBootTimeNs();
  uint64_t counter = 0;
  absl::StatusOr<ClockSnapshot> result;
  absl::Status read =
      kerneldriver::QelIoctl<kerneldriver::kQelReadGlobalCounter>(device_fd_,
                                                                  &counter);
  if (read.ok()) {
    const int64_t t2 = CurrentBootTimeNs();
    result = ClockSnapshot{(t1 + t2) / 2, counter};
  } else {
    util::AddSourceLocationIfError(&read, QEL_HERE);
    result = std::move(read);
  }
  absl::Status release = ReleaseBlockWakelock();
  if (!release.ok()) {
    LOG(ERROR) << "Unable to release the acquired qel block wakelock.";
    util::AddSourceLocationIfError(&release, QEL_HERE);
    return release;
  }
  return result;
}

absl::Status QelDeviceHostClockHandler::Init() {
  ASSIGN_OR_RETURN(first_snapshot_, TakeSnapshot());
  return absl::OkStatus();
}

int64_t QelDeviceHostClockHandler::TickToHostNs(const ClockSnapshot& first,
                                                const ClockSnapshot& last,
                                                uint64_t tick) {
  double ticks_per_ns = kDefaultTicksPerNs;
  if (last.host_ns != 0) {
    // Differences in wrapping arithmetic, read as signed: the span between
    // two snapshots is far below 2^63 either way.
    const auto ticks =
        static_cast<int64_t>(last.device_timestamp - first.device_timestamp);
    const auto ns = static_cast<int64_t>(static_cast<uint64_t>(last.host_ns) -
                                         static_cast<uint64_t>(first.host_ns));
    // A stuck or backward counter, or two snapshots at one instant, give no
    // usable slope.
    if (ns != 0) {
      const double slope = static_cast<double>(ticks) / static_cast<double>(ns);
      if (std::isfinite(slope) && slope > 0) ticks_per_ns = slope;
    }
  }
  const auto offset = static_cast<int64_t>(tick - first.device_timestamp);
  const double host = static_cast<double>(offset) / ticks_per_ns +
                      static_cast<double>(first.host_ns);
  // 2^63 is exact in double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(host < kLimit)) return std::numeric_limits<int64_t>::max();
  if (host < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(host);
}

absl::StatusOr<uint64_t> QelDeviceHostClockHandler::DeviceTickToHostNs(
    uint64_t tick) {
  // The first conversion always takes a snapshot, even while the boot-time
  // clock is still below the interval.
  const int64_t now = CurrentBootTimeNs();
  if (last_snapshot_.host_ns == 0 ||
      now - last_snapshot_.host_ns >= min_snapshot_interval_) {
    ASSIGN_OR_RETURN(last_snapshot_, TakeSnapshot());
  }
  return static_cast<uint64_t>(
      TickToHostNs(first_snapshot_, last_snapshot_, tick));
}

absl::StatusOr<absl::Duration> QelDeviceHostClockHandler::DeviceTickToDuration(
    uint64_t tick) {
  ASSIGN_OR_RETURN(uint64_t host, DeviceTickToHostNs(tick));
  // In Duration arithmetic the difference is exact whatever the values.
  return absl::Nanoseconds(static_cast<int64_t>(host)) -
         absl::Nanoseconds(first_snapshot_.host_ns);
}

}  // namespace hardware::vorels::qel::utils
