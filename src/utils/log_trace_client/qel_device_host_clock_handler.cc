#include "utils/log_trace_client/qel_device_host_clock_handler.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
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

namespace {

// The slope from `first` to `last` in ticks per ns, or 0 when there is none
// to use: a stuck or backward counter, or two snapshots at one instant.
double SlopeOf(const ClockSnapshot& first, const ClockSnapshot& last) {
  if (last.host_ns == 0) return 0;
  // Differences in wrapping arithmetic, read as signed: the span between two
  // snapshots is far below 2^63 either way.
  const auto ticks =
      static_cast<int64_t>(last.device_timestamp - first.device_timestamp);
  const auto ns = static_cast<int64_t>(static_cast<uint64_t>(last.host_ns) -
                                       static_cast<uint64_t>(first.host_ns));
  if (ns == 0) return 0;
  const double slope = static_cast<double>(ticks) / static_cast<double>(ns);
  return std::isfinite(slope) && slope > 0 ? slope : 0;
}

double LineHostNs(const ClockSnapshot& first, double ticks_per_ns,
                  uint64_t tick) {
  const auto offset = static_cast<int64_t>(tick - first.device_timestamp);
  return static_cast<double>(offset) / ticks_per_ns +
         static_cast<double>(first.host_ns);
}

int64_t SaturatedNs(double host) {
  // 2^63 is exact in double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(host < kLimit)) return std::numeric_limits<int64_t>::max();
  if (host < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(host);
}

}  // namespace

int64_t HostClock::NowNs() { return CurrentBootTimeNs(); }

bool HostClock::WaitNs(int64_t ns, int wake_fd) {
  const int64_t deadline = NowNs() + ns;
  for (;;) {
    const int64_t left = deadline - NowNs();
    if (left <= 0) return false;
    const struct timespec timeout = {
        static_cast<time_t>(left / 1000000000),
        static_cast<long>(left % 1000000000)};  // NOLINT(runtime/int)
    // A negative descriptor is ignored by poll: a plain sleep.
    struct pollfd watched = {wake_fd, POLLIN, 0};
    const int ready = ppoll(&watched, 1, &timeout, nullptr);
    if (ready == 0) return false;
    // Readable, or a descriptor poll refuses: waiting on cannot help.
    if (ready > 0 || errno != EINTR) return true;
  }
}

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
  absl::StatusOr<ClockSnapshot> result;
  for (int read = 0; read < kSnapshotReads; ++read) {
    const int64_t t1 = host_clock_->NowNs();
    uint64_t counter = 0;
    absl::Status status =
        kerneldriver::QelIoctl<kerneldriver::kQelReadGlobalCounter>(device_fd_,
                                                                    &counter);
    if (!status.ok()) {
      util::AddSourceLocationIfError(&status, QEL_HERE);
      result = std::move(status);
      break;
    }
    const int64_t t2 = host_clock_->NowNs();
    const ClockSnapshot snapshot = {(t1 + t2) / 2, counter,
                                    std::max<int64_t>(0, (t2 - t1 + 1) / 2)};
    if (read == 0 || snapshot.uncertainty_ns < result->uncertainty_ns) {
      result = snapshot;
    }
    if (result->uncertainty_ns <= kWideUncertaintyNs) break;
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
  ASSIGN_OR_RETURN(const ClockSnapshot first, TakeSnapshot());
  first_snapshot_ = first;
  last_snapshot_ = {};
  start_host_ns_ = first.host_ns;
  first_span_pending_ = true;
  ticks_per_ns_ = kDefaultTicksPerNs;
  slope_checked_ = false;
  slope_confirmed_ = false;
  off_line_ = false;
  converted_any_ = false;
  return absl::OkStatus();
}

int64_t QelDeviceHostClockHandler::TickToHostNs(const ClockSnapshot& first,
                                                const ClockSnapshot& last,
                                                uint64_t tick) {
  const double slope = SlopeOf(first, last);
  return SaturatedNs(
      LineHostNs(first, slope > 0 ? slope : kDefaultTicksPerNs, tick));
}

const ClockSnapshot& QelDeviceHostClockHandler::Latest() const {
  return last_snapshot_.host_ns != 0 ? last_snapshot_ : first_snapshot_;
}

int64_t QelDeviceHostClockHandler::RefreshAge() const {
  // A slope over span S from snapshots uncertain by u is off by about 2u/S,
  // so extrapolating it over no more than S keeps the error near 4u however
  // short S is. A new line has no span of its own yet: the confirmed slope
  // it inherited stands for it, or it first waits for a trusted one.
  int64_t span = slope_confirmed_ ? slope_span_ns_ : 0;
  if (last_snapshot_.host_ns != 0) {
    span = last_snapshot_.host_ns - first_snapshot_.host_ns;
  }
  return std::min(std::max(span, kMinTrustedSpanNs), min_snapshot_interval_);
}

double QelDeviceHostClockHandler::OffLineToleranceNs(
    const ClockSnapshot& snapshot) const {
  const ClockSnapshot& latest = Latest();
  const auto since = [&](const ClockSnapshot& from) {
    return static_cast<double>(
        std::max<int64_t>(0, snapshot.host_ns - from.host_ns));
  };
  // Each end of the line and the snapshot may lie off by their uncertainty;
  // the slope's own error grows with the distance from the line's start;
  // the counter's rate may have moved since the latest snapshot.
  const double uncertainty =
      static_cast<double>(snapshot.uncertainty_ns + latest.uncertainty_ns +
                          first_snapshot_.uncertainty_ns);
  const double slope_error =
      static_cast<double>(slope_error_ns_) * since(first_snapshot_) /
      static_cast<double>(std::max<int64_t>(slope_span_ns_, 1));
  return 2 * (uncertainty + slope_error) + kDriftPerNs * since(latest) +
         static_cast<double>(kOffLineSlackNs);
}

void QelDeviceHostClockHandler::AddSnapshot(const ClockSnapshot& snapshot) {
  first_span_pending_ = false;
  const ClockSnapshot& latest = Latest();
  std::string seen;
  if (static_cast<int64_t>(snapshot.device_timestamp -
                           latest.device_timestamp) < 0) {
    seen = absl::StrCat("went back from ", latest.device_timestamp, " to ",
                        snapshot.device_timestamp, " ticks (it restarted)");
  } else if (slope_checked_) {
    const double off =
        static_cast<double>(snapshot.host_ns) -
        LineHostNs(first_snapshot_, ticks_per_ns_, snapshot.device_timestamp);
    if (std::abs(off) > OffLineToleranceNs(snapshot)) {
      seen = absl::StrCat(
          off > 0 ? "fell " : "ran ",
          // A counter that barely moved, then far, puts the line any
          // distance away.
          SaturatedNs(std::abs(off) / 1000),
          off > 0 ? " us behind its line (it paused)" : " us ahead of its line",
          " over ", (snapshot.host_ns - latest.host_ns) / 1000,
          " us of host time");
    }
  }
  if (!seen.empty()) {
    if (!off_line_) {
      LOG(WARNING) << "QEL global counter " << seen
                   << "; host times follow a new line from this snapshot";
    }
    off_line_ = true;
    first_snapshot_ = snapshot;
    last_snapshot_ = {};
    // Only a slope that a later snapshot bore out outlives its line.
    if (!slope_confirmed_) {
      ticks_per_ns_ = kDefaultTicksPerNs;
      slope_checked_ = false;
    }
    // The floor belonged to the old line.
    converted_any_ = false;
    return;
  }
  off_line_ = false;
  if (slope_checked_) slope_confirmed_ = true;
  last_snapshot_ = snapshot;
  const double slope = SlopeOf(first_snapshot_, last_snapshot_);
  if (slope > 0) {
    ticks_per_ns_ = slope;
    slope_checked_ = true;
    slope_span_ns_ = last_snapshot_.host_ns - first_snapshot_.host_ns;
    slope_error_ns_ =
        first_snapshot_.uncertainty_ns + last_snapshot_.uncertainty_ns;
  }
}

absl::StatusOr<uint64_t> QelDeviceHostClockHandler::DeviceTickToHostNs(
    uint64_t tick) {
  const int64_t now = host_clock_->NowNs();
  bool refresh = now - Latest().host_ns >= RefreshAge();
  if (first_span_pending_) {
    const int64_t span = std::min(kMinTrustedSpanNs, min_snapshot_interval_);
    // Bounded by the span, whatever the clock did since Init. A wake-up
    // (the reader stopping) ends it: the tick converts on the line so far.
    const int64_t wait = std::min(span, first_snapshot_.host_ns + span - now);
    refresh = wait <= 0 || !host_clock_->WaitNs(wait, wake_fd_);
  }
  if (refresh) {
    ASSIGN_OR_RETURN(const ClockSnapshot snapshot, TakeSnapshot());
    AddSnapshot(snapshot);
  }
  int64_t host = SaturatedNs(LineHostNs(first_snapshot_, ticks_per_ns_, tick));
  const int64_t after_latest = static_cast<int64_t>(tick - latest_tick_);
  if (converted_any_ && after_latest >= 0) {
    // A refresh that tilted the line may not move a later tick before a
    // host time already handed out by more than the snapshot can tell.
    const int64_t slack = Latest().uncertainty_ns;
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
  // Before the boot-time clock's start is no time a trace can hold.
  return static_cast<uint64_t>(std::max<int64_t>(host, 0));
}

absl::StatusOr<absl::Duration> QelDeviceHostClockHandler::DeviceTickToDuration(
    uint64_t tick) {
  ASSIGN_OR_RETURN(uint64_t host, DeviceTickToHostNs(tick));
  // In Duration arithmetic the difference is exact whatever the values; a
  // log line's seconds since the start do not go below 0.
  return std::max(absl::Nanoseconds(static_cast<int64_t>(host)) -
                      absl::Nanoseconds(start_host_ns_),
                  absl::ZeroDuration());
}

}  // namespace hardware::vorels::qel::utils
