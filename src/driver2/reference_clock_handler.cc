/*
 * Keeps two paired readings of a device counter and the host clock and converts between the two
 * time scales along the line through them. TakeSnapshot obtains a pair from GetTimePair and
 * AddSnapshot files it. The conversions take their slope from GetFrequencyGhz and, for points in
 * time, their anchor from the first snapshot. The stored pairs are read and written under mutex_,
 * while ConvertToHostTimes works on a copy passed in and so needs no lock itself.
 */
#include "driver2/reference_clock_handler.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "util/status/status_macros.h"

namespace platforms::kelvane::driver2 {
namespace {

// Truncates toward zero; NaN and values below zero give 0, values beyond
// the type's range its maximum (a plain conversion is undefined there).
template <typename T>
T SaturatingCast(double value) {
  // Written as a negated comparison because comparing NaN with anything is false, so NaN lands
  // here too.
  if (!(value > 0)) return 0;
  // For uint32_t this is exactly 4294967296. For uint64_t the maximum already rounds up to 2^64 as
  // a double and adding 1.0 leaves it there, so the test below must be >= to keep 2^64 out of the
  // cast.
  constexpr double kLimit =
      static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (value >= kLimit) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace

ReferenceClockHandler::ReferenceClockHandler(
    std::unique_ptr<TimestampReader> timestamp_reader,
    double default_frequency_ghz, uint64_t min_snapshot_interval_ns,
    HandleProvider* handle_provider)
    : timestamp_reader_(std::move(timestamp_reader)),
      default_frequency_ghz_(default_frequency_ghz),
      min_snapshot_interval_ns_(min_snapshot_interval_ns),
      handle_provider_(handle_provider) {
  CHECK(timestamp_reader_ != nullptr);
  // GetFrequencyGhz falls back on this value and the tick-to-time conversions divide by it, so
  // zero must never get in.
  CHECK_GT(default_frequency_ghz_, 0.0);
}

ReferenceClockHandler::~ReferenceClockHandler() = default;

uint64_t ReferenceClockHandler::GetCurrentHostTimeNs() {
  struct timespec now = {};
  // CLOCK_BOOTTIME keeps counting while the host is suspended, unlike CLOCK_MONOTONIC.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(now.tv_nsec);
}

absl::StatusOr<TimeSnapshot> ReferenceClockHandler::GetTimePair() {
  // Declared outside the if so that the handle lives until the function returns, past the counter
  // read; early error returns release it as well.
  std::shared_ptr<void> handle;
  if (handle_provider_ != nullptr) {
    ASSIGN_OR_RETURN(handle, handle_provider_->AcquireHandle());
  }
  const uint64_t before = GetCurrentHostTimeNs();
  ASSIGN_OR_RETURN(const uint64_t device, timestamp_reader_->ReadTimestamp());
  const uint64_t after = GetCurrentHostTimeNs();
  // The midpoint is off by at most half the time the read took: reads at 1000 and 1400 give 1200.
  return TimeSnapshot{(before + after) >> 1, device};
}

absl::Status ReferenceClockHandler::TakeSnapshot() {
  // Held across the device read, so an override of GetTimePair must not call a method that takes
  // mutex_; absl::Mutex is not reentrant.
  absl::MutexLock lock(&mutex_);
  const uint64_t now = GetCurrentHostTimeNs();
  // Measured from the last snapshot, not the first. While that slot is still zero, the difference
  // is the whole time since boot.
  if (now - time_snapshots_.last_snapshot.host_ns < min_snapshot_interval_ns_) {
    VLOG(6) << "Timestamp snapshot is being taken too frequently. Will not "
               "snapshot the timestamp.";
    return absl::OkStatus();
  }
  ASSIGN_OR_RETURN(const TimeSnapshot pair, GetTimePair());
  RETURN_IF_ERROR(AddSnapshot(pair));
  return absl::OkStatus();
}

absl::Status ReferenceClockHandler::AddSnapshot(const TimeSnapshot& pair) {
  if (time_snapshots_.first_snapshot.host_ns == 0) {
    time_snapshots_.first_snapshot = pair;
    return absl::OkStatus();
  }
  // Keeps the unsigned host difference in GetFrequencyGhz from wrapping. An equal host time is
  // accepted here and handled there by the default frequency.
  if (pair.host_ns < time_snapshots_.first_snapshot.host_ns) {
    return util::StatusBuilder(
               util::InternalError(
                   "host_ns >= time_snapshots_.first_snapshot.host_ns",
                   QEL_HERE),
               QEL_HERE)
        .LogError()
        .LogWithStackTrace();
  }
  time_snapshots_.last_snapshot = pair;
  return absl::OkStatus();
}

double ReferenceClockHandler::GetFrequencyGhz(
    const TimeSnapshots& snapshots) const {
  const TimeSnapshot& first = snapshots.first_snapshot;
  const TimeSnapshot& last = snapshots.last_snapshot;
  // A counter that went backwards between the snapshots would wrap the
  // difference to an enormous slope: as unusable as one that stood still.
  if (last.host_ns == 0 || last.host_ns == first.host_ns ||
      last.device_timestamp < first.device_timestamp) {
    return default_frequency_ghz_;
  }
  // Ticks per nanosecond: 25000000 ticks over 1000000000 ns give 0.025.
  const double frequency =
      static_cast<double>(last.device_timestamp - first.device_timestamp) /
      static_cast<double>(last.host_ns - first.host_ns);
  // A counter that did not move between the snapshots gives no usable line
  // (and would divide every conversion by zero).
  if (!(frequency > 0) || !std::isfinite(frequency)) {
    return default_frequency_ghz_;
  }
  return frequency;
}

std::vector<uint64_t> ReferenceClockHandler::ConvertToHostTimes(
    const std::vector<uint64_t>& ticks, TimeSnapshots snapshots) {
  const double frequency = GetFrequencyGhz(snapshots);
  VLOG(7) << "Reference clock frequency in GHz: " << frequency;
  const TimeSnapshot& first = snapshots.first_snapshot;
  std::vector<uint64_t> host_times;
  host_times.reserve(ticks.size());
  for (const uint64_t tick : ticks) {
    // The signed cast lets ticks from before the first snapshot work. With first device tick 1000,
    // tick 975 gives -25, which at 0.025 is 1000 ns before the first host time.
    const double delta = static_cast<double>(
        static_cast<int64_t>(tick - first.device_timestamp));
    host_times.push_back(SaturatingCast<uint64_t>(
        delta / frequency + static_cast<double>(first.host_ns)));
  }
  return host_times;
}

absl::StatusOr<uint64_t> ReferenceClockHandler::GetHostTime(uint64_t ticks) {
  absl::MutexLock lock(&mutex_);
  const std::vector<uint64_t> host_times =
      ConvertToHostTimes({ticks}, time_snapshots_);
  // ConvertToHostTimes is virtual; the base version returns one result per tick, but an override
  // might not.
  if (host_times.size() != 1) {
    return util::StatusBuilder(
               util::FailedPreconditionError(
                   "Unable to get host time from reference timestamp.",
                   QEL_HERE),
               QEL_HERE)
        .LogError()
        .LogWithStackTrace();
  }
  return host_times[0];
}

std::vector<uint64_t> ReferenceClockHandler::GetHostTimes(
    const std::vector<uint64_t>& ticks) {
  // One lock for the whole batch puts all its results on the same line, even if another thread is
  // taking a snapshot.
  absl::MutexLock lock(&mutex_);
  return ConvertToHostTimes(ticks, time_snapshots_);
}

uint64_t ReferenceClockHandler::GetDeviceTime(uint64_t host_ns) {
  absl::MutexLock lock(&mutex_);
  const double frequency = GetFrequencyGhz(time_snapshots_);
  VLOG(7) << "Reference clock frequency in GHz: " << frequency;
  const TimeSnapshot& first = time_snapshots_.first_snapshot;
  // Signed for the same reason as in ConvertToHostTimes: host times before the first snapshot give
  // a negative delta.
  const double delta =
      static_cast<double>(static_cast<int64_t>(host_ns - first.host_ns));
  return SaturatingCast<uint64_t>(frequency * delta +
                                  static_cast<double>(first.device_timestamp));
}

uint32_t ReferenceClockHandler::TicksToNs(uint32_t ticks) {
  absl::MutexLock lock(&mutex_);
  // A duration needs only the slope, not the anchor. At 0.025, 100 ticks give 4000 ns, and from
  // 107374183 ticks up the result stays at 4294967295.
  return SaturatingCast<uint32_t>(static_cast<double>(ticks) /
                                  GetFrequencyGhz(time_snapshots_));
}

uint32_t ReferenceClockHandler::NsToTicks(uint32_t ns) {
  absl::MutexLock lock(&mutex_);
  // The fraction is dropped, so at 0.025 a duration of 39 ns gives 0 ticks and 40 ns gives 1.
  return SaturatingCast<uint32_t>(GetFrequencyGhz(time_snapshots_) *
                                  static_cast<double>(ns));
}

TimeSnapshots ReferenceClockHandler::time_snapshots() const {
  // Copying under the lock keeps the two snapshots consistent with each other.
  absl::MutexLock lock(&mutex_);
  return time_snapshots_;
}

}  // namespace platforms::kelvane::driver2
