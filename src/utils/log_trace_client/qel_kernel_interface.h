// The core telemetry reader's access to the QEL driver.
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_KERNEL_INTERFACE_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_KERNEL_INTERFACE_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace hardware::vorels::qel::utils {

// One mapped telemetry buffer: where it starts and its size in bytes.
struct TelemetryRegion {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The mapped core telemetry buffers, valid from a successful Init until
// Deinit. `secure_buffer` is null when there is none; `secure_size` may then
// still be non-zero (the driver offers the buffer but it could not be
// mapped).
struct TelemetryBuffers {
  uint8_t* secure_buffer = nullptr;
  uint32_t secure_size = 0;
  uint8_t* non_secure_buffer = nullptr;
  uint32_t non_secure_size = 0;

  TelemetryRegion secure() const { return {secure_buffer, secure_size}; }
  TelemetryRegion non_secure() const {
    return {non_secure_buffer, non_secure_size};
  }
};

class QelKernelInterface {
 public:
  virtual ~QelKernelInterface() = default;

  // Opens the device, checks the driver, maps the buffers, registers and
  // watches the telemetry event and starts the clock. Called once. A failure
  // leaves nothing open, mapped or registered.
  virtual absl::StatusOr<TelemetryBuffers> Init() = 0;
  // Undoes Init: attempts every step, returns the first failure. Call after
  // the last WaitForEvent has returned.
  virtual absl::Status Deinit() = 0;
  // Waits up to `timeout` (whole milliseconds; 2147483647 ms or more that
  // reads as -1 in 32 bits, and InfiniteDuration, wait without limit) for
  // the driver's event and consumes it. OK: an event (however many signals
  // were pending); DEADLINE_EXCEEDED: timeout or a signal interrupted the
  // wait; INTERNAL: failure. One waiting thread at a time.
  virtual absl::Status WaitForEvent(absl::Duration timeout) = 0;
  // The clock's conversions (valid after Init), on the waiting thread.
  virtual absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) = 0;
  virtual absl::StatusOr<absl::Duration> DeviceTickToDuration(
      uint64_t tick) = 0;
  // Makes the wait in progress, or the next one, return OK. Any thread,
  // including during a wait.
  virtual absl::Status Notify() = 0;
  // Makes every later wait also return OK once `wake_fd` is readable,
  // consuming its count as the driver's event is consumed. `wake_fd` is the
  // caller's non-blocking eventfd, open until after Deinit: its own way to
  // end a wait, from any thread or a signal handler, whatever becomes of
  // the driver's descriptor. It also ends a conversion's wait for the
  // clock's first trusted span. Once, after a successful Init and before the
  // first wait.
  virtual absl::Status AddWakeDescriptor(int wake_fd) = 0;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_KERNEL_INTERFACE_H_
