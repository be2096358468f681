#include "utils/log_trace_client/qel_device_host_clock_handler.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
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

int64_t HostClock::NowNs() { return CurrentBootTimeNs(); }

void HostClock::SleepNs(int64_t ns) { absl::SleepFor(absl::Nanoseconds(ns)); }

QelDeviceHostClockHandler::QelDeviceHostClockHandler(
    int device_fd, int64_t min_snapshot_interval_ns,
    std::unique_ptr<HostClock> host_clock)
    : device_fd_(device_fd),
      min_snapshot_interval_(min_snapshot_interval_ns),
      host_clock_(host_clock != nullptr ? std::move(host_clock)
                                        : std::make_unique<HostClock>()) {}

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
  const int64_t t1 = host_clock_->NowNs();
  uint64_t counter = 0;
  absl::StatusOr<ClockSnapshot> result;
  absl::Status read =
      kerneldriver::QelIoctl<kerneldriver::kQelReadGlobalCounter>(device_fd_,
                                                                  &counter);
  if (read.ok()) {
    const int64_t t2 = host_clock_->NowNs();
    result = ClockSnapshot{(t1 + t2) / 2, counter,
                           std::max<int64_t>(0, (t2 - t1 + 1) / 2)};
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

int64_t QelDeviceHostClockHandler::RefreshAge() const {
  // The first conversion always takes a snapshot, even while the boot-time
  // clock is still below the interval.
  if (last_snapshot_.host_ns == 0) return 0;
  // A slope over span S from snapshots uncertain by u is off by about 2u/S,
  // so extrapolating it over no more than S keeps the error near 4u however
  // short S is.
  const int64_t span = last_snapshot_.host_ns - first_snapshot_.host_ns;
  return std::min(std::max<int64_t>(span, 0), min_snapshot_interval_);
}

absl::StatusOr<uint64_t> QelDeviceHostClockHandler::DeviceTickToHostNs(
    uint64_t tick) {
  int64_t now = host_clock_->NowNs();
  if (last_snapshot_.host_ns == 0) {
    const int64_t span = std::min(kMinTrustedSpanNs, min_snapshot_interval_);
    // Bounded by the span, whatever the clock did since Init.
    const int64_t wait = std::min(span, first_snapshot_.host_ns + span - now);
    if (wait > 0) {
      host_clock_->SleepNs(wait);
      now = host_clock_->NowNs();
    }
  }
  if (last_snapshot_.host_ns == 0 ||
      now - last_snapshot_.host_ns >= RefreshAge()) {
    ASSIGN_OR_RETURN(last_snapshot_, TakeSnapshot());
  }
  int64_t host = TickToHostNs(first_snapshot_, last_snapshot_, tick);
  const int64_t after_latest = static_cast<int64_t>(tick - latest_tick_);
  if (converted_any_ && after_latest >= 0) {
    // A refresh that tilted the line may not move a later tick before a
    // host time already handed out by more than the snapshot can tell.
    const int64_t slack = last_snapshot_.uncertainty_ns;
    const int64_t floor =
        latest_host_ns_ < std::numeric_limits<int64_t>::min() + slack
            ? std::numeric_limits<int64_t>::min()
            : latest_host_ns_ - slack;
    host = std::max(host, floor);
  }
  if (!converted_any_ || after_latest > 0) {
    // The floor stays where the latest host time was, so that ticks held
    // at it cannot creep back.
    latest_host_ns_ = converted_any_ ? std::max(latest_host_ns_, host) : host;
    latest_tick_ = tick;
    converted_any_ = true;
  }
  return static_cast<uint64_t>(host);
}

absl::StatusOr<absl::Duration> QelDeviceHostClockHandler::DeviceTickToDuration(
    uint64_t tick) {
  ASSIGN_OR_RETURN(uint64_t host, DeviceTickToHostNs(tick));
  // In Duration arithmetic the difference is exact whatever the values.
  return absl::Nanoseconds(static_cast<int64_t>(host)) -
         absl::Nanoseconds(first_snapshot_.host_ns);
}

}  // namespace hardware::vorels::qel::utils
