/*
 * Asks the driver for the device's global counter with a single request on the borrowed
 * descriptor, and returns either the value it filled in or the request's failure.
 */
#include "utils/mcu_log_trace_client/qel_kernel_timestamp_reader.h"

#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::host {

absl::StatusOr<uint64_t> QelKernelTimestampReader::ReadTimestamp() {
  uint64_t counter = 0;
  RETURN_IF_ERROR(kerneldriver::QelIoctl<kerneldriver::kQelReadGlobalCounter>(
      device_fd_, &counter));
  return counter;
}

}  // namespace hardware::vorels::qel::host
