// ReferenceClockHandler: maps device counter ticks to host boot-time
// nanoseconds by the straight line through two paired readings
// ("snapshots"): the first one ever stored and the latest one.
//
//   ReferenceClockHandler clock(std::move(reader), kDefaultFrequencyGhz,
//                               /*min_snapshot_interval_ns=*/100000000);
//   RETURN_IF_ERROR(clock.TakeSnapshot());   // the first snapshot
//   ...
//   RETURN_IF_ERROR(clock.TakeSnapshot());   // before each batch of entries
//   ASSIGN_OR_RETURN(uint64_t host_ns, clock.GetHostTime(entry_ticks));
//
// Until a second snapshot exists (or while both snapshots share one host
// time, or the counter has not moved between them) conversions use the
// default frequency around the first snapshot. Results that fall outside the
// range of their type saturate: below zero gives 0, beyond the maximum gives
// the maximum.
//
// Thread-safe: every public operation that touches the snapshots takes the
// handler's lock. Failure statuses made here are logged at ERROR with the
// stack trace; those of the pairing are returned as they come, annotated.
#ifndef DRIVER2_REFERENCE_CLOCK_HANDLER_H_
#define DRIVER2_REFERENCE_CLOCK_HANDLER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "driver2/timestamp_reader.h"

namespace platforms::kelvane::driver2 {

// One pairing of the device counter with the host's boot-time clock.
struct TimeSnapshot {
  uint64_t host_ns = 0;  // 0: no snapshot stored
  uint64_t device_timestamp = 0;
};

struct TimeSnapshots {
  TimeSnapshot first_snapshot;  // set once, by the first stored snapshot
  TimeSnapshot last_snapshot;   // every later stored snapshot
};

// A 25 MHz counter, in ticks per nanosecond.
inline constexpr double kDefaultReferenceFrequencyGhz = 0.025;

// Supplies a handle that the base pairing holds while it reads the counter
// (for instance one that keeps the device awake).
class HandleProvider {
 public:
  virtual ~HandleProvider() = default;
  virtual absl::StatusOr<std::shared_ptr<void>> AcquireHandle() = 0;
};

class ReferenceClockHandler {
 public:
  // Takes no snapshot: the creator takes the first. `handle_provider` is not
  // owned, may be null, and must outlive the handler.
  ReferenceClockHandler(std::unique_ptr<TimestampReader> timestamp_reader,
                        double default_frequency_ghz,
                        uint64_t min_snapshot_interval_ns,
                        HandleProvider* handle_provider = nullptr);
  ReferenceClockHandler(const ReferenceClockHandler&) = delete;
  ReferenceClockHandler& operator=(const ReferenceClockHandler&) = delete;
  virtual ~ReferenceClockHandler();

  // Pairs the counter with the host clock (GetTimePair) and stores the pair:
  // the first stored pair becomes the first snapshot, every later one the
  // last snapshot. Skipped, OK and without touching the device, when fewer
  // than the minimum interval has passed since the last snapshot's host time
  // (never the case before a second snapshot exists). A pairing failure is
  // returned and nothing is stored; a pair older than the first snapshot is
  // not stored either (INTERNAL).
  virtual absl::Status TakeSnapshot() ABSL_LOCKS_EXCLUDED(mutex_);

  // CLOCK_BOOTTIME in nanoseconds. No lock.
  virtual uint64_t GetCurrentHostTimeNs();

  // The host time of device tick `ticks`.
  virtual absl::StatusOr<uint64_t> GetHostTime(uint64_t ticks)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The host times of `ticks`, one per input, in order.
  virtual std::vector<uint64_t> GetHostTimes(const std::vector<uint64_t>& ticks)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The conversion itself, over the given snapshots. No lock.
  virtual std::vector<uint64_t> ConvertToHostTimes(
      const std::vector<uint64_t>& ticks, TimeSnapshots snapshots);

  // The device tick of host time `host_ns`.
  virtual uint64_t GetDeviceTime(uint64_t host_ns) ABSL_LOCKS_EXCLUDED(mutex_);
  // A duration in ticks as nanoseconds, and back.
  virtual uint32_t TicksToNs(uint32_t ticks) ABSL_LOCKS_EXCLUDED(mutex_);
  virtual uint32_t NsToTicks(uint32_t ns) ABSL_LOCKS_EXCLUDED(mutex_);

  // A copy of the snapshots.
  TimeSnapshots time_snapshots() const ABSL_LOCKS_EXCLUDED(mutex_);

 protected:
  // One pair {midpoint of two host-clock reads around the counter read,
  // counter}. The base holds the provider's handle (when there is a
  // provider) while it reads the counter. Runs under the handler's lock.
  virtual absl::StatusOr<TimeSnapshot> GetTimePair();

  TimestampReader* timestamp_reader() const { return timestamp_reader_.get(); }

 private:
  double GetFrequencyGhz(const TimeSnapshots& snapshots) const;
  absl::Status AddSnapshot(const TimeSnapshot& pair)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::unique_ptr<TimestampReader> timestamp_reader_;
  const double default_frequency_ghz_;
  TimeSnapshots time_snapshots_ ABSL_GUARDED_BY(mutex_);
  mutable absl::Mutex mutex_;
  const uint64_t min_snapshot_interval_ns_;
  HandleProvider* const handle_provider_;
};

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_REFERENCE_CLOCK_HANDLER_H_
