/*
 * Opens the MCU trace ring of the QEL device and runs a trace reader on it. AttachMcuTraceReader
 * checks the property, opens the device, makes a clock handler on that descriptor and passes both
 * to CreateMcuTraceReader, which registers and maps the ring. The descriptor ends up in a
 * McuTraceAttachment, which closes it after the reader has gone; until then, each early return has
 * to close it itself.
 */
#include "utils/mcu_log_trace_client/qel_shared_memory_trace_reader.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/logging.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"
#include "utils/android_utils/android_utils.h"
#include "utils/mcu_log_trace_client/qel_mcu_event_ring.h"
#include "utils/mcu_log_trace_client/qel_reference_clock_handler.h"

namespace hardware::vorels::qel::host {

using platforms::kelvane::driver2::DeviceInfo;
using platforms::kelvane::driver2::ReferenceClockHandler;
using platforms::kelvane::driver2::SharedMemoryTraceReader;

namespace {

constexpr int kMcuTraceCoreId = 0;
// Every flush converts its batch; no snapshot may be skipped.
constexpr int64_t kMcuTraceSnapshotIntervalNs = 0;
constexpr char kTraceName[] = "Tiravo MCU Firmware";
constexpr char kDataSourceName[] = "tiravo.firmware";
// OpenMcuEventRing works from this description. The "OFF" text becomes the message of its
// UNAVAILABLE status, which AttachMcuTraceReader then logs as a warning.
constexpr McuEventRingSpec kMcuTraceRing = {
    kerneldriver::kEventTypeMcuTrace,
    kerneldriver::kMcuTraceRingLength,
    kerneldriver::kMcuTraceRingOffset,
    MAP_SHARED,
    "trace events",
    "QEL MCU mode is OFF. Will not get MCU FW traces.",
    "QEL MCU mode is on. Getting MCU FW traces.",
};

}  // namespace

absl::StatusOr<std::unique_ptr<SharedMemoryTraceReader>> CreateMcuTraceReader(
    const DeviceInfo& device_info,
    std::unique_ptr<ReferenceClockHandler> clock) {
  // On failure this returns at once, and `clock` is destroyed with the parameter.
  ASSIGN_OR_RETURN(const McuEventRing ring,
                   OpenMcuEventRing(device_info, kMcuTraceRing));
  return std::make_unique<SharedMemoryTraceReader>(
      device_info, ring.event_fd, ring.mapping, ring.size, std::move(clock),
      kMcuTraceCoreId, kTraceName, kDataSourceName);
}

McuTraceAttachment::McuTraceAttachment(
    std::unique_ptr<SharedMemoryTraceReader> reader, int device_fd)
    : reader_(std::move(reader)), device_fd_(device_fd) {}

// Members are destroyed after the destructor's body has run, so without the explicit reset the
// descriptor would be closed under a running reader.
McuTraceAttachment::~McuTraceAttachment() {
  // The reader's threads and mapping go before the descriptor they use.
  reader_.reset();
  kerneldriver::CloseDeviceOrLog(device_fd_, kerneldriver::kQelDevicePath);
}

absl::StatusOr<std::unique_ptr<McuTraceAttachment>> AttachMcuTraceReader() {
  const absl::StatusOr<bool> enabled =
      utils::GetBoolProperty("vendor.qel.enable_tracing", false);
  // An unreadable value counts as disabled. The check precedes OpenDevice, so a disabled property
  // causes no device access.
  if (!enabled.ok() || !*enabled) {
    return util::UnavailableError("QEL MCU tracing is disabled.", QEL_HERE);
  }

  DeviceInfo device_info;
  device_info.device_kind = 1;
  device_info.device_index = -1;
  device_info.device_path = kerneldriver::kQelDevicePath;
  // The reader leaves its event registered when it stops; closing the descriptor is what drops the
  // registration.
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
    kerneldriver::CloseDeviceOrLog(device_info.device_fd,
                                   device_info.device_path);
    absl::Status status = clock.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    return status;
  }

  // The clock handler uses the descriptor as well. It has moved into the call, so on failure it is
  // already destroyed when the descriptor is closed below.
  absl::StatusOr<std::unique_ptr<SharedMemoryTraceReader>> reader =
      CreateMcuTraceReader(device_info, std::move(*clock));
  // The one path that keeps the descriptor open: the attachment now owns it.
  if (reader.ok()) {
    return std::make_unique<McuTraceAttachment>(std::move(*reader), *fd);
  }
  // Having no MCU traces to read is not an error for the caller, who gets OK with a null pointer
  // and must test for both.
  if (absl::IsUnavailable(reader.status())) {
    LOG(WARNING) << reader.status().message();
    kerneldriver::CloseDeviceOrLog(device_info.device_fd,
                                   device_info.device_path);
    return std::unique_ptr<McuTraceAttachment>();
  }
  kerneldriver::CloseDeviceOrLog(device_info.device_fd,
                                 device_info.device_path);
  absl::Status status = reader.status();
  util::AddSourceLocationIfError(&status, QEL_HERE);
  return status;
}

}  // namespace hardware::vorels::qel::host
