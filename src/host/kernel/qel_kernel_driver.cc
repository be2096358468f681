/*
 * Turns calls on the device into statuses and carries errno unharmed from the failed call into the
 * report. Opening, closing and requests all go through Device(), so an installed table sees them.
 * Open and close failures are built and logged here, while QelIoctl requests end in IssueRequest,
 * which picks the status code and hands an error record to MakeDeviceError. The wake-lock helpers
 * use that same path.
 */
#include "host/kernel/qel_kernel_driver.h"

#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "common/error_utils.h"
#include "host/kernel/device_calls.h"
#include "host/metrics/qel_metrics_logger_interface.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::kerneldriver {
namespace {

// The driver-version request has no printed name of its own.
const char* IoctlObjectType(uint32_t request) {
  switch (request) {
    case kQelGetSpecs:
      return "QEL_GET_SPECS";
    case kQelRegisterTelemetryEventfd:
      return "QEL_REGISTER_TELEMETRY_EVENTFD";
    case kQelUnregisterTelemetryEventfd:
      return "QEL_UNREGISTER_TELEMETRY_EVENTFD";
    case kQelReadGlobalCounter:
      return "QEL_READ_GLOBAL_COUNTER";
    case kQelReleaseWakeLock:
      return "QEL_RELEASE_WAKE_LOCK";
    case kQelAcquireWakeLock:
      return "QEL_ACQUIRE_WAKE_LOCK";
    case kQelUnregisterMcuTelemetryEventfd:
      return "QEL_UNREGISTER_MCU_TELEMETRY_EVENTFD";
    default:
      return "INVALID REQUEST CODE";
  }
}

// An errno of 0, left by a call that failed without setting it, also ends up as INTERNAL.
absl::StatusCode CodeForErrno(int error) {
  switch (error) {
    case EBUSY:
      return absl::StatusCode::kResourceExhausted;
    case ENODEV:
      return absl::StatusCode::kAborted;
    default:
      return absl::StatusCode::kInternal;
  }
}

}  // namespace

absl::StatusOr<int> OpenDevice(const std::string& path, int flags) {
  // Cleared so that a table entry that fails without setting errno does not report a stale value.
  errno = 0;
  int fd = Device().open(path.c_str(), flags);
  if (fd >= 0) return fd;
  // Saved at once, because getuid, formatting and logging run before the status is returned and
  // library calls may change errno.
  const int error = errno;
  const std::string error_text = base::StrError(error);
  const uid_t uid = getuid();
  absl::Status status;
  if (uid == 0) {
    status = util::InternalError(
        absl::StrFormat("This root process failed to open %s. Error: %s.", path,
                        error_text),
        QEL_HERE);
  } else if (uid < 10000) {
    status = util::InternalError(
        absl::StrFormat(
            "This system or vendor process failed to open %s. Error: %s.", path,
            error_text),
        QEL_HERE);
  } else {
    std::string message = absl::StrFormat(
        "Failed to open the  device, path= %s, fd=%d", path, fd);
    status = util::InternalError(
        absl::StrFormat("%s errno [%s].", message, error_text), QEL_HERE);
  }
  return util::StatusBuilder(std::move(status), QEL_HERE).LogWithStackTrace();
}

absl::Status CloseDevice(int fd) {
  errno = 0;
  // Linux normally releases the descriptor even when close reports an error, so callers must not
  // close it again: the number may already belong to another file.
  if (Device().close(fd) == 0) return absl::OkStatus();
  const int error = errno;
  std::string message =
      absl::StrFormat("Failed to close the device, fd=%d ", fd);
  return util::StatusBuilder(
             util::InternalError(absl::StrFormat("%s errno [%s].", message,
                                                 base::StrError(error)),
                                 QEL_HERE),
             QEL_HERE)
      .LogWithStackTrace();
}

void CloseDeviceOrLog(int fd, const std::string& path, const char* file,
                      int line) {
  absl::Status status = CloseDevice(fd);
  if (!status.ok()) {
    LOG(ERROR).AtLocation(file, line) << "Failed to close device " << path
                                      << " " << util::StatusToString(status);
  }
}

namespace internal {

absl::Status IssueRequest(int fd, uint32_t request, void* arg,
                          int32_t error_id) {
  errno = 0;
  // Any nonzero result is a failure, positive ones included.
  const int result = Device().ioctl_ptr(fd, request, arg);
  const int error = errno;
  if (result == 0) return absl::OkStatus();
  // The code is printed in decimal, so 0x8010EE05 appears as 2148593157.
  std::string message = absl::StrFormat(
      "Ioctl call failed, fd=%d, request_code=%u, ioctl_object_type=%s", fd,
      static_cast<uint64_t>(request), IoctlObjectType(request));
  // Zeroed first, so fields not set below have a defined value.
  host::QelSystemErrorMetrics record = {};
  record.error_id = error_id;
  record.errno_value = error;
  record.error_kind = host::kSystemErrorKind;
  return common::MakeDeviceError(CodeForErrno(error), message, record);
}

}  // namespace internal

absl::Status AcquireBlockWakeLock(int fd) {
  // A local copy, because the constant cannot be passed through the request's mutable pointer.
  QelAcquireWakeLock lock = kBlockWakeLock;
  RETURN_IF_ERROR(QelIoctl<kQelAcquireWakeLock>(fd, &lock));
  return absl::OkStatus();
}

// Nothing here remembers whether the lock is held, so the caller must pair this with each
// successful acquire, on its error paths too.
absl::Status ReleaseBlockWakeLock(int fd) {
  uint32_t value = kReleaseWakeLockValue;
  RETURN_IF_ERROR(QelIoctl<kQelReleaseWakeLock>(fd, &value));
  return absl::OkStatus();
}

}  // namespace hardware::vorels::qel::kerneldriver
