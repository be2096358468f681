#include "utils/mcu_log_trace_client/qel_shared_memory_trace_reader.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/internal/strerror.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "utils/android_utils/android_utils.h"
#include "utils/mcu_log_trace_client/qel_reference_clock_handler.h"

namespace hardware::vorels::qel::host {

using platforms::kelvane::driver2::DeviceInfo;
using platforms::kelvane::driver2::MapSharedMemoryBuffer;
using platforms::kelvane::driver2::ReferenceClockHandler;
using platforms::kelvane::driver2::SharedMemoryTraceReader;

namespace {

constexpr int kMcuTraceCoreId = 0;
// Every flush converts its batch; no snapshot may be skipped.
constexpr int64_t kMcuTraceSnapshotIntervalNs = 0;
constexpr char kTraceName[] = "Tiravo MCU Firmware";
constexpr char kDataSourceName[] = "tiravo.firmware";

void CloseDeviceOrLog(const DeviceInfo& device_info) {
  absl::Status status = kerneldriver::CloseDevice(device_info.device_fd);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to close device " << device_info.device_path << " "
               << util::StatusToString(status);
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<SharedMemoryTraceReader>> CreateMcuTraceReader(
    const DeviceInfo& device_info,
    std::unique_ptr<ReferenceClockHandler> clock) {
  const int event_fd = eventfd(0, EFD_CLOEXEC);
  if (event_fd < 0) {
    return util::StatusBuilder(
               util::UnavailableError(
                   absl::StrFormat("Unable to open eventfd for trace events. "
                                   "event_fd=%d. errno=%s",
                                   event_fd,
                                   absl::base_internal::StrError(errno)),
                   QEL_HERE),
               QEL_HERE)
        .LogWithStackTrace();
  }

  kerneldriver::EventfdRegistration registration = {};
  registration.event_fd = static_cast<uint32_t>(event_fd);
  registration.type = kerneldriver::kEventTypeMcuTrace;
  errno = 0;
  const int result = kerneldriver::Device().ioctl_ptr(
      device_info.device_fd, kerneldriver::kQelRegisterMcuTelemetryEventfd,
      &registration);
  if (result != 0) {
    const int error = errno;
    close(event_fd);
    if (error == ENOTTY) {
      return util::UnavailableError(
          "QEL MCU mode is OFF. Will not get MCU FW traces.", QEL_HERE);
    }
    return util::InternalError(
        absl::StrFormat("Ioctl failed to register MCU event_fd. Errno: %s",
                        absl::base_internal::StrError(error)),
        QEL_HERE);
  }
  LOG(INFO) << "QEL MCU mode is on. Getting MCU FW traces.";

  uint32_t size = 0;
  absl::StatusOr<void*> mapping = MapSharedMemoryBuffer(
      device_info, kerneldriver::kMcuTraceRingLength,
      kerneldriver::kMcuTraceRingOffset, MAP_SHARED, &size);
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
  return std::make_unique<SharedMemoryTraceReader>(
      device_info, event_fd, *mapping, size, std::move(clock), kMcuTraceCoreId,
      kTraceName, kDataSourceName);
}

McuTraceAttachment::McuTraceAttachment(
    std::unique_ptr<SharedMemoryTraceReader> reader, int device_fd)
    : reader_(std::move(reader)), device_fd_(device_fd) {}

McuTraceAttachment::~McuTraceAttachment() {
  // The reader's threads and mapping go before the descriptor they use.
  reader_.reset();
  absl::Status status = kerneldriver::CloseDevice(device_fd_);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to close device " << kerneldriver::kQelDevicePath
               << " " << util::StatusToString(status);
  }
}

absl::StatusOr<std::unique_ptr<McuTraceAttachment>> AttachMcuTraceReader() {
  const absl::StatusOr<bool> enabled =
      utils::GetBoolProperty("vendor.qel.enable_tracing", false);
  if (!enabled.ok() || !*enabled) {
    return util::UnavailableError("QEL MCU tracing is disabled.", QEL_HERE);
  }

  DeviceInfo device_info;
  device_info.device_kind = 1;
  device_info.device_index = -1;
  device_info.device_path = kerneldriver::kQelDevicePath;
  device_info.skip_event_deregistration = 1;
  absl::StatusOr<int> fd =
      kerneldriver::OpenDevice(device_info.device_path, O_RDWR);
  if (!fd.ok()) {
    absl::Status status = fd.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    return status;
  }
  device_info.device_fd = *fd;

  absl::StatusOr<std::unique_ptr<ReferenceClockHandler>> clock =
      MakeReferenceClockHandler(*fd, kMcuTraceSnapshotIntervalNs);
  if (!clock.ok()) {
    CloseDeviceOrLog(device_info);
    absl::Status status = clock.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    return status;
  }

  absl::StatusOr<std::unique_ptr<SharedMemoryTraceReader>> reader =
      CreateMcuTraceReader(device_info, std::move(*clock));
  if (reader.ok()) {
    return std::make_unique<McuTraceAttachment>(std::move(*reader), *fd);
  }
  if (absl::IsUnavailable(reader.status())) {
    LOG(WARNING) << reader.status().message();
    CloseDeviceOrLog(device_info);
    return std::unique_ptr<McuTraceAttachment>();
  }
  CloseDeviceOrLog(device_info);
  absl::Status status = reader.status();
  util::AddSourceLocationIfError(&status, QEL_HERE);
  return status;
}

}  // namespace hardware::vorels::qel::host
