// The MCU log reader: a SharedMemoryLogReader over the MCU log ring of the
// QEL device, whose lines go to the Android log under "QEL_MCU".
//
//   ASSIGN_OR_RETURN(auto clock, MakeReferenceClockHandler(fd, 100000000));
//   absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader =
//       CreateMcuLogReader(device_info, std::move(clock), McuLogCallback);
//   if (absl::IsUnavailable(reader.status())) ...  // MCU mode is off
#ifndef UTILS_MCU_LOG_TRACE_CLIENT_QEL_SHARED_MEMORY_LOG_READER_H_
#define UTILS_MCU_LOG_TRACE_CLIENT_QEL_SHARED_MEMORY_LOG_READER_H_

#include <memory>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "driver2/kernel/shared_memory_log_reader.h"
#include "driver2/reference_clock_handler.h"

namespace hardware::vorels::qel::host {

// Writes `line` to the Android log with the tag "QEL_MCU" at priority
// 4 - severity (error 6 ... verbose 2); any other severity at priority 0.
void McuLogCallback(
    platforms::kelvane::driver2::SharedMemoryLogReader::Severity severity,
    absl::string_view line);

// Registers a new eventfd for MCU log events on `device_info.device_fd`,
// maps the MCU log ring and starts a reader on it (core id -1) that owns
// the eventfd, the mapping and `clock`. The registration is dropped by the
// driver when the device descriptor is closed, after the reader is gone.
// UNAVAILABLE when the driver's MCU mode is off ("QEL MCU mode is OFF. Will
// not print MCU FW logs.") or no eventfd can be made; INTERNAL when the
// registration fails otherwise or the ring cannot be mapped. A failure
// leaves nothing behind: the eventfd is closed and a registration undone.
absl::StatusOr<
    std::unique_ptr<platforms::kelvane::driver2::SharedMemoryLogReader>>
CreateMcuLogReader(
    const platforms::kelvane::driver2::DeviceInfo& device_info,
    std::unique_ptr<platforms::kelvane::driver2::ReferenceClockHandler> clock,
    platforms::kelvane::driver2::SharedMemoryLogReader::LogCallback callback);

}  // namespace hardware::vorels::qel::host

#endif  // UTILS_MCU_LOG_TRACE_CLIENT_QEL_SHARED_MEMORY_LOG_READER_H_
