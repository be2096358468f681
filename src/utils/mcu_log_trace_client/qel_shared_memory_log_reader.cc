#include "utils/mcu_log_trace_client/qel_shared_memory_log_reader.h"

#include <android/log.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/base/internal/strerror.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

namespace hardware::vorels::qel::host {

using platforms::kelvane::driver2::DeviceInfo;
using platforms::kelvane::driver2::MapSharedMemoryBuffer;
using platforms::kelvane::driver2::ReferenceClockHandler;
using platforms::kelvane::driver2::SharedMemoryLogReader;

namespace {
constexpr char kMcuLogTag[] = "QEL_MCU";
constexpr int kMcuLogCoreId = -1;
}  // namespace

void McuLogCallback(SharedMemoryLogReader::Severity severity,
                    absl::string_view line) {
  const int value = static_cast<int>(severity);
  const int priority = value >= -2 && value <= 2 ? 4 - value : 0;
  // Bounded by the view, whatever follows it.
  __android_log_print(priority, kMcuLogTag, "%.*s",
                      static_cast<int>(line.size()), line.data());
}

absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> CreateMcuLogReader(
    const DeviceInfo& device_info, std::unique_ptr<ReferenceClockHandler> clock,
    SharedMemoryLogReader::LogCallback callback) {
  const int event_fd = eventfd(0, EFD_CLOEXEC);
  if (event_fd < 0) {
    return util::StatusBuilder(
               util::UnavailableError(
                   absl::StrFormat("Unable to open eventfd for logging events. "
                                   "event_fd=%d. errno=%s",
                                   event_fd,
                                   absl::base_internal::StrError(errno)),
                   QEL_HERE),
               QEL_HERE)
        .LogWithStackTrace();
  }

  kerneldriver::EventfdRegistration registration = {};
  registration.event_fd = static_cast<uint32_t>(event_fd);
  registration.type = kerneldriver::kEventTypeCoreOrMcuLog;
  errno = 0;
  const int result = kerneldriver::Device().ioctl_ptr(
      device_info.device_fd, kerneldriver::kQelRegisterMcuTelemetryEventfd,
      &registration);
  if (result != 0) {
    const int error = errno;
    close(event_fd);
    if (error == ENOTTY) {
      return util::UnavailableError(
          "QEL MCU mode is OFF. Will not print MCU FW logs.", QEL_HERE);
    }
    return util::InternalError(
        absl::StrFormat("Ioctl failed to register MCU event_fd. Errno: %s",
                        absl::base_internal::StrError(error)),
        QEL_HERE);
  }
  LOG(INFO) << "QEL MCU mode is on. Printing MCU FW logs.";

  uint32_t size = 0;
  absl::StatusOr<void*> mapping = MapSharedMemoryBuffer(
      device_info, kerneldriver::kMcuLogRingLength,
      kerneldriver::kMcuLogRingOffset, MAP_SHARED | MAP_LOCKED, &size);
  if (!mapping.ok()) {
    absl::Status status = mapping.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    // A failed undo is logged by the request layer; the descriptor's close
    // drops the registration in any case.
    kerneldriver::QelIoctl<kerneldriver::kQelUnregisterMcuTelemetryEventfd>(
        device_info.device_fd, &registration)
        .IgnoreError();
    close(event_fd);
    return status;
  }
  return std::make_unique<SharedMemoryLogReader>(
      device_info, event_fd, *mapping, size, std::move(clock),
      std::move(callback), kMcuLogCoreId);
}

}  // namespace hardware::vorels::qel::host
