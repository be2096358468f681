// QelKernelTimestampReader: reads the QEL device's global counter through
// the driver (QEL_READ_GLOBAL_COUNTER) for a reference clock.
#ifndef UTILS_MCU_LOG_TRACE_CLIENT_QEL_KERNEL_TIMESTAMP_READER_H_
#define UTILS_MCU_LOG_TRACE_CLIENT_QEL_KERNEL_TIMESTAMP_READER_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "driver2/timestamp_reader.h"

namespace hardware::vorels::qel::host {

class QelKernelTimestampReader
    : public platforms::kelvane::driver2::TimestampReader {
 public:
  // Borrows `device_fd`, an open descriptor of the device node.
  explicit QelKernelTimestampReader(int device_fd) : device_fd_(device_fd) {}
  ~QelKernelTimestampReader() override {}

  // The counter, or the request's failure (logged and reported as an error
  // metric by the request layer). Strict drivers require the block wake lock
  // to be held.
  absl::StatusOr<uint64_t> ReadTimestamp() override;

 private:
  const int device_fd_;
};

}  // namespace hardware::vorels::qel::host

#endif  // UTILS_MCU_LOG_TRACE_CLIENT_QEL_KERNEL_TIMESTAMP_READER_H_
