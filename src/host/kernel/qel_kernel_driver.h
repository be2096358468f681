// Opening and closing the QEL device node, and one typed wrapper per driver
// request. Every call goes through the device seam (host/kernel/device_calls.h)
// and stands alone: nothing is kept between calls, the descriptor is the
// caller's, and all functions are reentrant.
//
//   ASSIGN_OR_RETURN(int fd, kerneldriver::OpenDevice(kQelDevicePath, O_RDWR));
//   QelSpecs specs = {};
//   RETURN_IF_ERROR(kerneldriver::QelIoctl<kQelGetSpecs>(fd, &specs));
//
// A failed request is never retried. Its status is RESOURCE_EXHAUSTED for
// EBUSY, ABORTED for ENODEV and INTERNAL for anything else (a positive result
// with errno 0 included), with the text
//   "Ioctl call failed, fd=<fd>, request_code=<code>, ioctl_object_type=<name>
//    errno [<strerror>]."
// (one line); it is logged at INFO with the stack trace (ABORTED is not
// logged) and reported to the metrics library as a system-error metric. The
// text names the errno the request left, whatever happens after it.
#ifndef HOST_KERNEL_QEL_KERNEL_DRIVER_H_
#define HOST_KERNEL_QEL_KERNEL_DRIVER_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/kernel/qel_driver_interface.h"

namespace hardware::vorels::qel::kerneldriver {

// Opens `path` with open(2) `flags` and returns the new descriptor. On
// failure: INTERNAL, logged at INFO with the stack trace, whose text depends
// on the caller's real uid (root, system/vendor below 10000, application).
absl::StatusOr<int> OpenDevice(const std::string& path, int flags);

// Closes `fd`. On failure: INTERNAL "Failed to close the device, fd=<fd>
// errno [<strerror>]." (two blanks before errno), logged at INFO with the
// stack trace.
absl::Status CloseDevice(int fd);

// CloseDevice for a teardown that goes on regardless: a failure is also
// logged at ERROR as "Failed to close device <path> <status>", naming the
// caller's source location.
void CloseDeviceOrLog(int fd, const std::string& path,
                      const char* file = __builtin_FILE(),
                      int line = __builtin_LINE());

// The argument type and error-metric id of each request that goes through
// QelIoctl. The MCU event registration is issued by its caller directly.
template <uint32_t kRequest>
struct QelRequest;
template <>
struct QelRequest<kQelGetSpecs> {
  using Arg = QelSpecs;
  static constexpr int32_t kErrorId = 6;
};
template <>
struct QelRequest<kQelRegisterTelemetryEventfd> {
  using Arg = EventfdRegistration;
  static constexpr int32_t kErrorId = 16;
};
template <>
struct QelRequest<kQelUnregisterTelemetryEventfd> {
  using Arg = EventfdRegistration;
  static constexpr int32_t kErrorId = 17;
};
template <>
struct QelRequest<kQelReadGlobalCounter> {
  using Arg = uint64_t;
  static constexpr int32_t kErrorId = 18;
};
template <>
struct QelRequest<kQelReleaseWakeLock> {
  using Arg = uint32_t;
  static constexpr int32_t kErrorId = 20;
};
template <>
struct QelRequest<kQelAcquireWakeLock> {
  using Arg = QelAcquireWakeLock;
  static constexpr int32_t kErrorId = 19;
};
template <>
struct QelRequest<kQelGetDriverVersion> {
  using Arg = QelDriverVersion;
  static constexpr int32_t kErrorId = 0;
};
template <>
struct QelRequest<kQelUnregisterMcuTelemetryEventfd> {
  using Arg = EventfdRegistration;
  static constexpr int32_t kErrorId = 17;
};

namespace internal {
absl::Status IssueRequest(int fd, uint32_t request, void* arg,
                          int32_t error_id);
}  // namespace internal

// Issues `kRequest` once on `fd` with `arg`, which the driver reads (write
// requests) or fills (read requests; callers zero it first). OK on a zero
// result; otherwise the failure described at the top of this file.
template <uint32_t kRequest>
absl::Status QelIoctl(int fd, typename QelRequest<kRequest>::Arg* arg) {
  static_assert(
      sizeof(typename QelRequest<kRequest>::Arg) == IoctlSize(kRequest),
      "argument size must match the request code");
  return internal::IssueRequest(fd, kRequest, arg,
                                QelRequest<kRequest>::kErrorId);
}

// The block wake lock that must be held around QEL_READ_GLOBAL_COUNTER:
// QEL_ACQUIRE_WAKE_LOCK with 1, 1, 1, 0, 2 and QEL_RELEASE_WAKE_LOCK with 1.
absl::Status AcquireBlockWakeLock(int fd);
absl::Status ReleaseBlockWakeLock(int fd);

}  // namespace hardware::vorels::qel::kerneldriver

#endif  // HOST_KERNEL_QEL_KERNEL_DRIVER_H_
