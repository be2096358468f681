// Device ticks (counts of the QEL block's free-running global counter) to
// host time (nanoseconds of the boot-time clock).
//
// The handler pairs counter reads with boot-time reads ("snapshots") and maps
// a tick onto a line: through the line's first snapshot, with the slope from
// it to the latest. Until a line has a usable slope of its own (not zero,
// negative or infinite, as a stuck counter gives) it uses the last slope a
// later snapshot confirmed, or else kDefaultTicksPerNs. Host times saturate:
// below 0 they are 0, and so is a duration before the first snapshot. Each
// snapshot holds the block wake lock for its counter reads.
//
// A snapshot is only as good as its bracket (the boot-time reads around the
// counter read): a read wider than kWideUncertaintyNs, a preempted thread, is
// taken again, up to kSnapshotReads times, and the tightest is kept.
//
// A slope measured over a short span is only as good as the snapshots'
// uncertainty over that span. So the first conversion waits until the span
// since the first snapshot reaches kMinTrustedSpanNs (or the minimum
// interval, when shorter) before it takes the second: ticks written before
// the first snapshot, pending at start, are converted over that span. The
// wait ends early once the wake descriptor is readable; that conversion then
// takes no snapshot. The latest snapshot is then refreshed once it is as old
// as the span it closes (the span doubles at each refresh) until the span
// reaches the minimum interval; from then on once per interval. The line is
// thus never extrapolated past twice its span. A refresh may still tilt the
// line: a tick at or after the largest one converted so far never converts
// to a host time more than the latest snapshot's uncertainty before the
// latest one handed out.
//
// Reading the counter needs the block awake, so the counter may pause while
// the host clock runs, or restart from 0 with the device. A snapshot behind
// the latest one, or off the line by more than its snapshots' uncertainty
// and a drift of kDriftPerNs since the latest can explain, starts a new line
// there, with the last slope a later snapshot confirmed (else the first
// line's default), refreshed as a first line is but without the wait. One
// WARNING names what the first such snapshot saw; snapshots that keep
// finding the counter off the line (it is still paused) add none, until one
// finds it on the line again.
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

// A counter read whose half-bracket exceeds this is taken again...
inline constexpr int64_t kWideUncertaintyNs = 10000;
// ...while one snapshot has made fewer reads than this.
inline constexpr int kSnapshotReads = 4;

// How far the counter's rate may move from the line's slope, as a fraction,
// before the line is left: two oscillators of +-50 ppm, with room.
inline constexpr double kDriftPerNs = 200e-6;
// Off-line distance always tolerated, beyond the snapshots' uncertainty.
inline constexpr int64_t kOffLineSlackNs = 20000;

// The boot-time clock as the handler sees it, and how it lets time pass.
class HostClock {
 public:
  virtual ~HostClock() = default;
  // CurrentBootTimeNs.
  virtual int64_t NowNs();
  // Waits `ns`, or less once `wake_fd` is readable (its count is left for
  // its owner); a negative `wake_fd` is not watched. True when it ended
  // early: at `wake_fd`, or at once for a descriptor poll refuses.
  virtual bool WaitNs(int64_t ns, int wake_fd);
};

class QelDeviceHostClockHandler : public QelClockHandler {
 public:
  // `device_fd` is not owned. The first conversion takes a second snapshot;
  // later ones take a new one when the latest is at least as old as the
  // span from the first to it, or at least `min_snapshot_interval_ns` old.
  // `host_clock` (null: the boot-time clock) is read for every snapshot and
  // conversion, and waited on by the first conversion.
  QelDeviceHostClockHandler(int device_fd, int64_t min_snapshot_interval_ns,
                            std::unique_ptr<HostClock> host_clock = nullptr);

  absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) override;
  // Since the first snapshot Init took, whatever lines followed it.
  absl::StatusOr<absl::Duration> DeviceTickToDuration(uint64_t tick) override;
  // Takes the first snapshot and starts the first line; forgets any before.
  absl::Status Init() override;

  // Ends the first conversion's wait once `wake_fd` is readable (-1: none).
  // Not owned; set before the converting thread starts.
  void SetWakeDescriptor(int wake_fd) { wake_fd_ = wake_fd; }

  // Acquire the wake lock, read the counter between two boot-time reads
  // (host time: their midpoint; uncertainty: half their distance) up to
  // kSnapshotReads times while the tightest is wider than kWideUncertaintyNs,
  // release. A failed acquire is returned with no release; a failed read
  // still releases; a failed release logs at ERROR and its status replaces
  // the result.
  absl::StatusOr<ClockSnapshot> TakeSnapshot();
  absl::Status AcquireBlockWakelock();
  absl::Status ReleaseBlockWakelock();

  // The host time of `tick` on the line through `first` with the slope from
  // `first` to `last` (kDefaultTicksPerNs when `last.host_ns` is 0 or the
  // slope is unusable), truncated toward zero and saturated to int64.
  static int64_t TickToHostNs(const ClockSnapshot& first,
                              const ClockSnapshot& last, uint64_t tick);

  // The current line's first and latest snapshot (host_ns 0: none yet).
  const ClockSnapshot& first_snapshot() const { return first_snapshot_; }
  const ClockSnapshot& last_snapshot() const { return last_snapshot_; }

 private:
  // The latest snapshot of the current line.
  const ClockSnapshot& Latest() const;
  // How old the latest snapshot may grow before a conversion refreshes it.
  int64_t RefreshAge() const;
  // Extends the current line to `snapshot`, or starts a new one there.
  void AddSnapshot(const ClockSnapshot& snapshot);
  // How far off the line `snapshot` may lie and still be on it.
  double OffLineToleranceNs(const ClockSnapshot& snapshot) const;

  int device_fd_;
  int64_t min_snapshot_interval_;
  ClockSnapshot first_snapshot_;
  ClockSnapshot last_snapshot_;
  std::unique_ptr<HostClock> host_clock_;
  int wake_fd_ = -1;
  // Host time of the first snapshot Init took: durations count from it.
  int64_t start_host_ns_ = 0;
  // Until the first line's second snapshot, the first conversion's wait.
  bool first_span_pending_ = false;
  // The slope in use; `slope_checked_`: a measured one, against which a
  // snapshot can be judged; `slope_confirmed_`: a later snapshot found the
  // counter on it. The span it was measured over and the sum of the
  // uncertainties at its ends.
  double ticks_per_ns_ = kDefaultTicksPerNs;
  bool slope_checked_ = false;
  bool slope_confirmed_ = false;
  int64_t slope_span_ns_ = 0;
  int64_t slope_error_ns_ = 0;
  // A snapshot found the counter off the line and none has found it on a
  // line since: no new WARNING.
  bool off_line_ = false;
  // The largest tick converted so far, and the latest host time handed out
  // for it or any tick before it.
  bool converted_any_ = false;
  uint64_t latest_tick_ = 0;
  int64_t latest_host_ns_ = 0;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_DEVICE_HOST_CLOCK_HANDLER_H_
