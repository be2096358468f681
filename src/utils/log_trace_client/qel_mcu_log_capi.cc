// The MCU log reader's functions of the C interface (include/qel_capi.h).
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "driver2/kernel/shared_memory_log_reader.h"
#include "driver2/reference_clock_handler.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "utils/log_trace_client/include/qel_capi.h"
#include "utils/log_trace_client/qel_telemetry_reader.h"
#include "utils/mcu_log_trace_client/qel_reference_clock_handler.h"
#include "utils/mcu_log_trace_client/qel_shared_memory_log_reader.h"

namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using ::hardware::vorels::qel::host::CreateMcuLogReader;
using ::hardware::vorels::qel::host::MakeReferenceClockHandler;
using ::hardware::vorels::qel::host::McuLogCallback;
using ::hardware::vorels::qel::utils::StatusToCapiCode;
using ::platforms::kelvane::driver2::DeviceInfo;
using ::platforms::kelvane::driver2::ReferenceClockHandler;
using ::platforms::kelvane::driver2::SharedMemoryLogReader;

constexpr int64_t kMcuLogSnapshotIntervalNs = 100000000;

// Running: a reader and the device it reads. Inert (MCU mode off): neither.
struct QelMcuLogReaderHandle {
  std::unique_ptr<SharedMemoryLogReader> reader;
  int device_fd = -1;
};

}  // namespace

extern "C" {

int QelCapi_CreateMcuLogReader(QelReaderHandle* out) {
  if (out == nullptr) {
    return StatusToCapiCode(util::InvalidArgumentError(
        "The MCU log reader's out pointer is null", QEL_HERE));
  }
  auto handle = std::make_unique<QelMcuLogReaderHandle>();
  DeviceInfo device_info;
  device_info.device_kind = 1;
  device_info.device_index = -1;
  device_info.device_fd = -1;
  device_info.device_path = kd::kQelDevicePath;
  device_info.skip_event_deregistration = 0;

  absl::StatusOr<int> fd = kd::OpenDevice(device_info.device_path, O_RDWR);
  if (!fd.ok()) return StatusToCapiCode(fd.status());
  device_info.device_fd = *fd;

  absl::StatusOr<std::unique_ptr<ReferenceClockHandler>> clock =
      MakeReferenceClockHandler(*fd, kMcuLogSnapshotIntervalNs);
  if (!clock.ok()) {
    kd::CloseDeviceOrLog(device_info.device_fd, device_info.device_path);
    return StatusToCapiCode(clock.status());
  }

  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader =
      CreateMcuLogReader(device_info, std::move(*clock), McuLogCallback);
  if (reader.ok()) {
    handle->reader = std::move(*reader);
    handle->device_fd = *fd;
    *out = handle.release();
    return kQelCapiOk;
  }
  if (absl::IsUnavailable(reader.status())) {
    LOG(WARNING) << reader.status().message();
    kd::CloseDeviceOrLog(device_info.device_fd, device_info.device_path);
    *out = handle.release();
    return kQelCapiOk;
  }
  kd::CloseDeviceOrLog(device_info.device_fd, device_info.device_path);
  return StatusToCapiCode(reader.status());
}

int QelCapi_DestroyMcuLogReader(QelReaderHandle reader) {
  if (reader == nullptr) return kQelCapiOk;
  std::unique_ptr<QelMcuLogReaderHandle> handle(
      static_cast<QelMcuLogReaderHandle*>(reader));
  // The reader's thread and mapping go before the descriptor they use.
  handle->reader.reset();
  if (handle->device_fd != -1 && kd::Device().close(handle->device_fd) != 0) {
    LOG(ERROR) << "Failed to close the MCU log reader's device, fd="
               << handle->device_fd << ": " << base::StrError(errno);
  }
  return kQelCapiOk;
}

}  // extern "C"
