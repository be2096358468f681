/*
 * Pairs host time with the device counter by reading the host clock before and after the counter,
 * with the block wake lock held throughout. MakeReferenceClockHandler builds the handler and takes
 * a first snapshot through the base class, which gets its pair from the GetTimePair override. The
 * descriptor serves two users: the timestamp reader handed to the base class, and the wake lock
 * requests made here.
 */
#include "utils/mcu_log_trace_client/qel_reference_clock_handler.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"
#include "utils/mcu_log_trace_client/qel_kernel_timestamp_reader.h"

namespace hardware::vorels::qel::host {

using platforms::kelvane::driver2::kDefaultReferenceFrequencyGhz;
using platforms::kelvane::driver2::ReferenceClockHandler;
using platforms::kelvane::driver2::TimeSnapshot;

QelReferenceClockHandler::QelReferenceClockHandler(
    int device_fd, uint64_t min_snapshot_interval_ns)
    : ReferenceClockHandler(
          std::make_unique<QelKernelTimestampReader>(device_fd),
          kDefaultReferenceFrequencyGhz, min_snapshot_interval_ns,
          /*handle_provider=*/nullptr),
      device_fd_(device_fd) {}

absl::Status QelReferenceClockHandler::AcquireBlockWakelock() {
  RETURN_IF_ERROR(kerneldriver::AcquireBlockWakeLock(device_fd_));
  return absl::OkStatus();
}

absl::Status QelReferenceClockHandler::ReleaseBlockWakelock() {
  RETURN_IF_ERROR(kerneldriver::ReleaseBlockWakeLock(device_fd_));
  return absl::OkStatus();
}

absl::StatusOr<TimeSnapshot> QelReferenceClockHandler::GetTimePair() {
  RETURN_IF_ERROR(AcquireBlockWakelock());
  absl::StatusOr<TimeSnapshot> result;
  const uint64_t before = GetCurrentHostTimeNs();
  absl::StatusOr<uint64_t> device = timestamp_reader()->ReadTimestamp();
  if (device.ok()) {
    const uint64_t after = GetCurrentHostTimeNs();
    // The midpoint stands for the moment of the counter read: host readings of 1000 and 1400 give
    // 1200, which is off by at most 200 ns.
    result = TimeSnapshot{(before + after) >> 1, *device};
  } else {
    // Kept in result and not returned at once, so that the release below runs on this path too; an
    // early return would leave the wake lock held.
    absl::Status status = device.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    result = status;
  }
  // If the counter read failed as well, the release failure is the one the caller sees.
  RETURN_IF_ERROR(ReleaseBlockWakelock());
  return result;
}

absl::StatusOr<std::unique_ptr<ReferenceClockHandler>>
MakeReferenceClockHandler(int device_fd, int64_t min_snapshot_interval_ns) {
  // The interval must not be negative: the cast would turn -1 into the largest 64-bit value.
  auto handler = std::make_unique<QelReferenceClockHandler>(
      device_fd, static_cast<uint64_t>(min_snapshot_interval_ns));
  RETURN_IF_ERROR(handler->TakeSnapshot());
  return std::unique_ptr<ReferenceClockHandler>(std::move(handler));
}

}  // namespace hardware::vorels::qel::host
