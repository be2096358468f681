// The MCU log reader's functions of the C interface (include/qel_capi.h).
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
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

// The device has one MCU log ring, whose head only one reader may move: a
// second reader would read entries twice and take the first's progress for
// lost bytes. So the running reader is shared by every handle created while
// it runs, and lives until the last of them is destroyed.
struct RunningMcuLogReader {
  std::unique_ptr<SharedMemoryLogReader> reader;
  int device_fd = -1;
  int handles = 0;
};

// Running: shares the process's reader. Inert (MCU mode off): none.
struct QelMcuLogReaderHandle {
  RunningMcuLogReader* running = nullptr;
};

ABSL_CONST_INIT absl::Mutex mcu_log_mutex(absl::kConstInit);
RunningMcuLogReader* running_mcu_log_reader ABSL_GUARDED_BY(mcu_log_mutex) =
    nullptr;

// Builds the process's reader: null (after a WARNING) when MCU mode is off,
// a failure logged as StatusToCapiCode does.
int StartMcuLogReader(RunningMcuLogReader** running)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mcu_log_mutex) {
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
    *running = new RunningMcuLogReader{std::move(*reader), *fd, 0};
    return kQelCapiOk;
  }
  const bool mcu_mode_off = absl::IsUnavailable(reader.status());
  if (mcu_mode_off) LOG(WARNING) << reader.status().message();
  kd::CloseDeviceOrLog(device_info.device_fd, device_info.device_path);
  if (!mcu_mode_off) return StatusToCapiCode(reader.status());
  *running = nullptr;
  return kQelCapiOk;
}

}  // namespace

extern "C" {

int QelCapi_CreateMcuLogReader(QelReaderHandle* out) {
  if (out == nullptr) {
    return StatusToCapiCode(util::InvalidArgumentError(
        "The MCU log reader's out pointer is null", QEL_HERE));
  }
  absl::MutexLock lock(&mcu_log_mutex);
  RunningMcuLogReader* running = running_mcu_log_reader;
  if (running == nullptr) {
    const int result = StartMcuLogReader(&running);
    if (result != kQelCapiOk) return result;
    running_mcu_log_reader = running;
  }
  if (running != nullptr) ++running->handles;
  *out = new QelMcuLogReaderHandle{running};
  return kQelCapiOk;
}

int QelCapi_DestroyMcuLogReader(QelReaderHandle reader) {
  if (reader == nullptr) return kQelCapiOk;
  std::unique_ptr<QelMcuLogReaderHandle> handle(
      static_cast<QelMcuLogReaderHandle*>(reader));
  absl::MutexLock lock(&mcu_log_mutex);
  RunningMcuLogReader* running = handle->running;
  if (running == nullptr || --running->handles > 0) return kQelCapiOk;
  running_mcu_log_reader = nullptr;
  std::unique_ptr<RunningMcuLogReader> last(running);
  // The reader's thread and mapping go before the descriptor they use.
  last->reader.reset();
  if (kd::Device().close(last->device_fd) != 0) {
    LOG(ERROR) << "Failed to close the MCU log reader's device, fd="
               << last->device_fd << ": " << base::StrError(errno);
  }
  return kQelCapiOk;
}

}  // extern "C"
