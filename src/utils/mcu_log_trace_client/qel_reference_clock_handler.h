// QelReferenceClockHandler: the reference clock of the MCU readers, which
// pairs the host's boot-time clock with the QEL device's global counter
// while holding the block wake lock.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<ReferenceClockHandler> clock,
//                    MakeReferenceClockHandler(device_fd, 100000000));
#ifndef UTILS_MCU_LOG_TRACE_CLIENT_QEL_REFERENCE_CLOCK_HANDLER_H_
#define UTILS_MCU_LOG_TRACE_CLIENT_QEL_REFERENCE_CLOCK_HANDLER_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "driver2/reference_clock_handler.h"

namespace hardware::vorels::qel::host {

class QelReferenceClockHandler
    : public platforms::kelvane::driver2::ReferenceClockHandler {
 public:
  // Borrows `device_fd` (it must outlive the handler). Reads the counter
  // through a QelKernelTimestampReader on the same descriptor; default
  // frequency 0.025 GHz; takes no snapshot.
  QelReferenceClockHandler(int device_fd, uint64_t min_snapshot_interval_ns);

  // QEL_ACQUIRE_WAKE_LOCK with 1, 1, 1, 0, 2 / QEL_RELEASE_WAKE_LOCK with 1.
  absl::Status AcquireBlockWakelock();
  absl::Status ReleaseBlockWakelock();

 protected:
  // Holds the block wake lock around the pairing. A failed acquire is
  // returned (nothing released); a failed counter read is returned after
  // the release; a failed release is returned in place of the pair.
  absl::StatusOr<platforms::kelvane::driver2::TimeSnapshot> GetTimePair()
      override;

 private:
  const int device_fd_;
};

// A QelReferenceClockHandler on `device_fd` with its first snapshot taken,
// or that snapshot's failure (nothing is left behind).
absl::StatusOr<
    std::unique_ptr<platforms::kelvane::driver2::ReferenceClockHandler>>
MakeReferenceClockHandler(int device_fd, int64_t min_snapshot_interval_ns);

}  // namespace hardware::vorels::qel::host

#endif  // UTILS_MCU_LOG_TRACE_CLIENT_QEL_REFERENCE_CLOCK_HANDLER_H_
