// QelKernelInterface over the QEL driver's device node "/dev/qel".
//
//   auto kernel = std::make_unique<QelLogTraceKernelInterface>();
//   ASSIGN_OR_RETURN(TelemetryBuffers buffers, kernel->Init());
//   while (...) { status = kernel->WaitForEvent(absl::Hours(24)); ... }
//   kernel->Deinit();
//
// Buffers: the non-secure one at device offset 0x50000 and, when the driver
// offers secure telemetry, the secure one at 0x70000, each sized by its
// specs byte x 0x30000. A secure buffer that cannot be mapped is
// logged at ERROR and left out; Init still succeeds. The clock takes a new
// snapshot at most once a second once its line is a second long; its first
// conversion's wait ends at the wake descriptor.
//
// Every failure that carries an errno is INTERNAL "<step> errno
// [<strerror>].", logged at INFO with the stack trace; failed driver
// requests are reported as the request layer does.
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_LOG_TRACE_KERNEL_INTERFACE_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_LOG_TRACE_KERNEL_INTERFACE_H_

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "host/kernel/qel_kernel_driver_parameters.h"
#include "utils/log_trace_client/qel_device_host_clock_handler.h"
#include "utils/log_trace_client/qel_kernel_interface.h"

namespace hardware::vorels::qel::utils {

class QelLogTraceKernelInterface : public QelKernelInterface {
 public:
  static constexpr int64_t kMinSnapshotIntervalNs = 1000000000;

  // Touches nothing outside. The clock reads `host_clock` (null: the
  // boot-time clock).
  explicit QelLogTraceKernelInterface(
      std::unique_ptr<HostClock> host_clock = nullptr)
      : host_clock_(std::move(host_clock)) {}
  QelLogTraceKernelInterface(const QelLogTraceKernelInterface&) = delete;
  QelLogTraceKernelInterface& operator=(const QelLogTraceKernelInterface&) =
      delete;
  // Destroys the clock handler only: what Init acquired is released by
  // Deinit.
  ~QelLogTraceKernelInterface() override = default;

  absl::StatusOr<TelemetryBuffers> Init() override;
  absl::Status Deinit() override;
  absl::Status WaitForEvent(absl::Duration timeout) override;
  absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) override;
  absl::StatusOr<absl::Duration> DeviceTickToDuration(uint64_t tick) override;
  absl::Status Notify() override;
  // Watched in the same epoll set as the driver's descriptor, and by the
  // clock's first conversion.
  absl::Status AddWakeDescriptor(int wake_fd) override;

  // The mapping step of Init.
  absl::Status MapBuffers();

 private:
  // Init's steps up to the clock; Init releases what they acquired when one
  // fails.
  absl::StatusOr<TelemetryBuffers> Acquire();

  TelemetryRegion secure_buffer_;
  TelemetryRegion non_secure_buffer_;
  // -1: not open.
  int device_fd_ = -1;
  int event_fd_ = -1;
  int epoll_fd_ = -1;
  bool event_registered_ = false;
  struct epoll_event epoll_event_ = {};
  host::QelKernelDriverParameters driver_parameters_;
  std::unique_ptr<HostClock> host_clock_;
  std::unique_ptr<QelDeviceHostClockHandler> clock_handler_;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_LOG_TRACE_KERNEL_INTERFACE_H_
