// Device ticks (counts of the QEL block's free-running global counter) to
// host time (nanoseconds of the boot-time clock).
//
// The handler pairs counter reads with boot-time reads ("snapshots"), keeps
// the first and the latest, and maps a tick onto the line through the first
// snapshot whose slope runs to the latest one. Until a second snapshot
// exists, and whenever the measured slope is unusable (zero, negative or not
// finite: a stuck counter, one that went backwards), the slope is
// kDefaultTicksPerNs. Conversions saturate at the ends of the signed 64-bit
// range. Each snapshot holds the block wake lock for the counter read.
//
// A slope measured over a short span is only as good as the snapshots'
// uncertainty over that span. So the first conversion waits until the span
// since the first snapshot reaches kMinTrustedSpanNs (or the minimum
// interval, when shorter) before it takes the second: ticks written before
// the first snapshot, pending at start, are converted over that span. The
// latest snapshot is then refreshed once it is as old as the span it closes
// (the span doubles at each refresh) until the span reaches the minimum
// interval; from then on once per interval. The line is thus never
// extrapolated past twice its span. A refresh may still tilt the line: a
// tick at or after the largest one converted so far never converts to a host
// time more than the latest snapshot's uncertainty before the latest one
// handed out.
//
//   QelDeviceHostClockHandler clock(device_fd, absl::ToInt64Nanoseconds(
//                                                  absl::Seconds(1)));
//   RETURN_IF_ERROR(clock.Init());
//   ASSIGN_OR_RETURN(uint64_t host_ns, clock.DeviceTickToHostNs(tick));
//
// No lock: Init and the conversions run on one thread at a time.
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_DEVICE_HOST_CLOCK_HANDLER_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_DEVICE_HOST_CLOCK_HANDLER_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace hardware::vorels::qel::utils {

// One pairing of the global counter with the boot-time clock.
struct ClockSnapshot {
  int64_t host_ns = 0;  // 0: no snapshot
  uint64_t device_timestamp = 0;
  // Half the boot-time bracket around the counter read: how far host_ns may
  // lie from the instant the counter was read.
  int64_t uncertainty_ns = 0;
};

class QelClockHandler {
 public:
  virtual ~QelClockHandler() = default;
  // Host time of `tick`, boot-time nanoseconds. May take a snapshot.
  virtual absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) = 0;
  // Host time of `tick` less that of the first snapshot.
  virtual absl::StatusOr<absl::Duration> DeviceTickToDuration(
      uint64_t tick) = 0;
  // Takes the first snapshot; conversions are valid after it succeeds.
  virtual absl::Status Init() = 0;
};

// A 24.576 MHz counter.
inline constexpr double kDefaultTicksPerNs = 0.024576;

// Boot-time clock, nanoseconds.
int64_t CurrentBootTimeNs();

// The span the first conversion waits for: over it, snapshots a few
// microseconds uncertain give a slope within a few parts in 10^4.
inline constexpr int64_t kMinTrustedSpanNs = 10000000;

// The boot-time clock as the handler sees it, and how it lets time pass.
class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual int64_t NowNs();           // CurrentBootTimeNs
  virtual void SleepNs(int64_t ns);  // at least `ns`
};

class QelDeviceHostClockHandler : public QelClockHandler {
 public:
  // `device_fd` is not owned. The first conversion takes a second snapshot;
  // later ones take a new one when the latest is at least as old as the
  // span from the first to it, or at least `min_snapshot_interval_ns` old.
  // `host_clock` (null: the boot-time clock) is read for every snapshot and
  // conversion.
  QelDeviceHostClockHandler(int device_fd, int64_t min_snapshot_interval_ns,
                            std::unique_ptr<HostClock> host_clock = nullptr);

  absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) override;
  absl::StatusOr<absl::Duration> DeviceTickToDuration(uint64_t tick) override;
  absl::Status Init() override;

  // Acquire the wake lock, read the counter between two boot-time reads
  // (host time: their midpoint; uncertainty: half their distance), release. A
  // failed acquire is returned with no release; a failed read still releases; a
  // failed release logs at ERROR and its status replaces the result.
  absl::StatusOr<ClockSnapshot> TakeSnapshot();
  absl::Status AcquireBlockWakelock();
  absl::Status ReleaseBlockWakelock();

  // The host time of `tick` on the line through `first` with the slope from
  // `first` to `last` (kDefaultTicksPerNs when `last.host_ns` is 0 or the
  // slope is unusable), truncated toward zero and saturated to int64.
  static int64_t TickToHostNs(const ClockSnapshot& first,
                              const ClockSnapshot& last, uint64_t tick);

  const ClockSnapshot& first_snapshot() const { return first_snapshot_; }
  const ClockSnapshot& last_snapshot() const { return last_snapshot_; }

 private:
  // How old the latest snapshot may grow before a conversion refreshes it.
  int64_t RefreshAge() const;

  int device_fd_;
  int64_t min_snapshot_interval_;
  ClockSnapshot first_snapshot_;
  ClockSnapshot last_snapshot_;
  std::unique_ptr<HostClock> host_clock_;
  // The largest tick converted so far, and the latest host time handed out
  // for it or any tick before it.
  bool converted_any_ = false;
  uint64_t latest_tick_ = 0;
  int64_t latest_host_ns_ = 0;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_DEVICE_HOST_CLOCK_HANDLER_H_
