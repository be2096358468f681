/*
 * Opens the QEL device node, maps its telemetry buffers and has the driver signal an eventfd that
 * the reader waits for through epoll. Init runs the acquiring steps in order and calls Deinit when
 * one fails. The members record what is held, so Deinit can start from any point and a second call
 * finds nothing left to release. Notify and a descriptor given to AddWakeDescriptor end a wait in
 * the same way as the driver does. Tick conversions are passed to the clock handler, which is
 * created as the last step.
 */
#include "utils/log_trace_client/qel_log_trace_kernel_interface.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::utils {
namespace {

using kerneldriver::Device;

// "<message> errno [<strerror of error>].", INTERNAL, located at the caller's
// step and logged at INFO with the stack trace.
absl::Status ErrnoError(absl::string_view message, int error, uint32_t line,
                        const char* file) {
  return util::StatusBuilder(
             util::InternalError(absl::StrFormat("%s errno [%s].", message,
                                                 base::StrError(error)),
                                 line, file),
             line, file)
      .WithStackTraceToStatus();
}

// mmap reports failure as MAP_FAILED, which is not null. It is turned into null here because the
// callers and Deinit take a null pointer to mean "not mapped". A zero size fails with EINVAL.
uint8_t* MapRegion(int fd, uint32_t size, uint64_t offset, int* error) {
  errno = 0;
  void* data = Device().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                             fd, static_cast<off_t>(offset));
  *error = errno;
  return data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(data);
}

}  // namespace

// The pointers in the result belong to this object's mappings and are valid until Deinit unmaps
// them.
absl::StatusOr<TelemetryBuffers> QelLogTraceKernelInterface::Init() {
  absl::StatusOr<TelemetryBuffers> buffers = Acquire();
  if (!buffers.ok()) {
    // A failed start holds nothing: release what the steps before the
    // failure acquired (their own failures are logged where they arise).
    Deinit().IgnoreError();
    // The caller gets the failure that stopped Acquire, not one from the release above.
    absl::Status status = buffers.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    return status;
  }
  return buffers;
}

// The device comes first because the later requests and mappings use its descriptor. Each resource
// goes into its member as soon as it is held, so that Deinit can undo a start that stopped
// halfway.
absl::StatusOr<TelemetryBuffers> QelLogTraceKernelInterface::Acquire() {
  errno = 0;
  device_fd_ = Device().open(kerneldriver::kQelDevicePath, O_RDWR);
  if (device_fd_ < 0) {
    const int error = errno;
    device_fd_ = -1;
    return ErrnoError("Failed to open the device /dev/qel", error, QEL_HERE);
  }
  RETURN_IF_ERROR(driver_parameters_.Init(device_fd_));
  RETURN_IF_ERROR(MapBuffers());

  // A failed eventfd shows in the registration that follows.
  event_fd_ = eventfd(0, 0);
  // Zeroing the whole struct also clears the bytes that are not set below, so the driver receives
  // no stray stack contents.
  kerneldriver::EventfdRegistration registration = {};
  registration.event_fd = static_cast<uint32_t>(event_fd_);
  registration.type = kerneldriver::kEventTypeCoreOrMcuLog;
  RETURN_IF_ERROR(
      kerneldriver::QelIoctl<kerneldriver::kQelRegisterTelemetryEventfd>(
          device_fd_, &registration));
  // Set only once the driver has accepted the registration, so that Deinit does not ask to undo
  // one that was never made.
  event_registered_ = true;

  epoll_fd_ = epoll_create(1);
  epoll_event_ = {};
  epoll_event_.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP;
  // epoll_wait hands this value back, and WaitForEvent reads from the descriptor it names.
  epoll_event_.data.fd = event_fd_;
  errno = 0;
  // A failed epoll_create shows here: with epoll_fd_ at -1 this call fails with EBADF.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &epoll_event_) != 0) {
    return ErrnoError("Failed to add epoll_file descriptor", errno, QEL_HERE);
  }

  clock_handler_ = std::make_unique<QelDeviceHostClockHandler>(
      device_fd_, kMinSnapshotIntervalNs, std::move(host_clock_));
  RETURN_IF_ERROR(clock_handler_->Init());

  return TelemetryBuffers{secure_buffer_.data, secure_buffer_.size,
                          non_secure_buffer_.data, non_secure_buffer_.size};
}

// Needs an open device_fd_ and initialised driver_parameters_. A specs byte of 2 gives 2 x 0x30000
// = 0x60000 bytes; the largest byte, 255, gives 0x2FD0000, so the product fits in 32 bits.
absl::Status QelLogTraceKernelInterface::MapBuffers() {
  kerneldriver::QelSpecs specs = {};
  RETURN_IF_ERROR(
      kerneldriver::QelIoctl<kerneldriver::kQelGetSpecs>(device_fd_, &specs));

  int error = 0;
  non_secure_buffer_.size =
      static_cast<uint32_t>(
          specs.bytes[kerneldriver::kSpecsNonSecureSizeByte]) *
      kerneldriver::kTelemetryBufferUnit;
  non_secure_buffer_.data =
      MapRegion(device_fd_, non_secure_buffer_.size,
                kerneldriver::kNonSecureTelemetryBufferOffset, &error);
  if (non_secure_buffer_.data == nullptr) {
    return ErrnoError("Failed to map the unsecure buffer ", error, QEL_HERE);
  }

  if (driver_parameters_.secure_telemetry_supported()) {
    secure_buffer_.size =
        static_cast<uint32_t>(specs.bytes[kerneldriver::kSpecsSecureSizeByte]) *
        kerneldriver::kTelemetryBufferUnit;
    secure_buffer_.data =
        MapRegion(device_fd_, secure_buffer_.size,
                  kerneldriver::kSecureTelemetryBufferOffset, &error);
    // Only the pointer tells whether the buffer is there: secure_buffer_.size keeps the size from
    // the specs after a failed mapping.
    if (secure_buffer_.data == nullptr) {
      LOG(ERROR) << "Secure telemetry supported but not initialized by the qel "
                    "kernel driver. Please ignore if mcu mode is disabled or "
                    "the project is merrow";
    }
  } else {
    LOG(INFO) << "Secure telemetry not supported by the qel kernel driver";
  }
  return absl::OkStatus();
}

// The unregistration comes before event_fd_ and device_fd_ are closed, because the request passes
// both to the driver.
absl::Status QelLogTraceKernelInterface::Deinit() {
  // Every step is attempted whatever the earlier ones gave, so nothing stays
  // held; the first failure is the result.
  absl::Status result;
  auto keep_first = [&result](absl::Status status) {
    if (result.ok() && !status.ok()) result = std::move(status);
  };

  if (epoll_fd_ >= 0) {
    errno = 0;
    if (close(epoll_fd_) != 0) {
      keep_first(ErrnoError("Failed to close the epoll_fd.", errno, QEL_HERE));
    }
    // Reset even when close failed: Linux has usually freed the number by then, and a second close
    // could hit a descriptor opened since.
    epoll_fd_ = -1;
  }
  if (event_registered_) {
    kerneldriver::EventfdRegistration registration = {};
    registration.event_fd = static_cast<uint32_t>(event_fd_);
    registration.type = kerneldriver::kEventTypeCoreOrMcuLog;
    errno = 0;
    absl::Status status =
        kerneldriver::QelIoctl<kerneldriver::kQelUnregisterTelemetryEventfd>(
            device_fd_, &registration);
    util::AddSourceLocationIfError(&status, QEL_HERE);
    keep_first(std::move(status));
    event_registered_ = false;
  }
  if (event_fd_ >= 0) {
    errno = 0;
    if (close(event_fd_) != 0) {
      keep_first(ErrnoError("Failed to close the event_fd.", errno, QEL_HERE));
    }
    event_fd_ = -1;
  }
  if (non_secure_buffer_.data != nullptr) {
    errno = 0;
    if (Device().munmap(non_secure_buffer_.data, non_secure_buffer_.size) !=
        0) {
      keep_first(
          ErrnoError("Failed to unmap non secure buffer.", errno, QEL_HERE));
    }
    non_secure_buffer_.data = nullptr;
  }
  if (secure_buffer_.data != nullptr) {
    errno = 0;
    if (Device().munmap(secure_buffer_.data, secure_buffer_.size) != 0) {
      keep_first(ErrnoError("Failed to unmap secure buffer.", errno, QEL_HERE));
    }
    secure_buffer_.data = nullptr;
  }
  if (device_fd_ >= 0) {
    errno = 0;
    if (Device().close(device_fd_) != 0) {
      keep_first(
          ErrnoError("Failed to close the device /dev/qel.", errno, QEL_HERE));
    }
    device_fd_ = -1;
  }
  return result;
}

absl::Status QelLogTraceKernelInterface::WaitForEvent(absl::Duration timeout) {
  // The low 32 bits of the whole milliseconds; INT32_MAX means no limit.
  const int64_t whole_ms = absl::ToInt64Milliseconds(timeout);
  // An infinite duration saturates to INT64_MAX milliseconds, whose low 32 bits are all ones. That
  // is already -1, no limit, without the next line.
  int ms = static_cast<int32_t>(static_cast<uint32_t>(whole_ms));
  if (ms == std::numeric_limits<int32_t>::max()) ms = -1;

  errno = 0;
  const int ready = epoll_wait(epoll_fd_, &epoll_event_, 1, ms);
  const int error = errno;
  // Both outcomes are routine for a caller that loops, so they return a plain status instead of
  // going through ErrnoError, which logs a stack trace.
  if (ready == 0 || (ready == -1 && error == EINTR)) {
    return util::DeadlineExceededError("Timed out or Interrupted. Retrying ...",
                                       QEL_HERE);
  }
  if (ready == -1) {
    return ErrnoError("Failed to wait on the epoll event", error, QEL_HERE);
  }
  // The driver's descriptor or the caller's wake descriptor, whichever
  // fired.
  const int fired = epoll_event_.data.fd;
  uint64_t counter = 0;
  errno = 0;
  // Reading an eventfd resets its counter, so several signals end one wait. Without the read the
  // level-triggered epoll set would report the descriptor again at once. If both descriptors
  // fired, the other one ends the next wait.
  if (read(fired, &counter, sizeof(counter)) == -1) {
    return ErrnoError("Failed to read on event_fd", errno, QEL_HERE);
  }
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> QelLogTraceKernelInterface::DeviceTickToHostNs(
    uint64_t tick) {
  if (clock_handler_ == nullptr) {
    return util::FailedPreconditionError("The clock is not started", QEL_HERE);
  }
  return clock_handler_->DeviceTickToHostNs(tick);
}

absl::StatusOr<absl::Duration> QelLogTraceKernelInterface::DeviceTickToDuration(
    uint64_t tick) {
  if (clock_handler_ == nullptr) {
    return util::FailedPreconditionError("The clock is not started", QEL_HERE);
  }
  return clock_handler_->DeviceTickToDuration(tick);
}

// Call it after Init: before that epoll_fd_ is -1 and epoll_ctl fails. The descriptor stays the
// caller's, and Deinit does not close it.
absl::Status QelLogTraceKernelInterface::AddWakeDescriptor(int wake_fd) {
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = wake_fd;
  errno = 0;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
    return ErrnoError("Failed to add the wake descriptor to epoll", errno,
                      QEL_HERE);
  }
  if (clock_handler_ != nullptr) clock_handler_->SetWakeDescriptor(wake_fd);
  return absl::OkStatus();
}

// Adds to the same counter that the driver signals, so a call made before the wait is kept and
// ends it at once.
absl::Status QelLogTraceKernelInterface::Notify() {
  errno = 0;
  if (eventfd_write(event_fd_, 1) != 0) {
    return ErrnoError("Failed to write on the event fd", errno, QEL_HERE);
  }
  return absl::OkStatus();
}

}  // namespace hardware::vorels::qel::utils
