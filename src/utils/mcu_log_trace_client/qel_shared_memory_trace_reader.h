// The MCU trace reader: a SharedMemoryTraceReader over the MCU trace ring of
// the QEL device, attached to the shared core telemetry reader of the C
// interface when the property "vendor.qel.enable_tracing" is true.
//
//   absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
//       AttachMcuTraceReader();
//   if (attachment.ok() && *attachment != nullptr) ...  // a reader runs
//   ...
//   (*attachment)->RequestFlush();  // from a SIGINT handler
//   attachment->reset();            // the reader goes, then its device
#ifndef UTILS_MCU_LOG_TRACE_CLIENT_QEL_SHARED_MEMORY_TRACE_READER_H_
#define UTILS_MCU_LOG_TRACE_CLIENT_QEL_SHARED_MEMORY_TRACE_READER_H_

#include <memory>

#include "absl/status/statusor.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "driver2/kernel/shared_memory_trace_reader.h"
#include "driver2/reference_clock_handler.h"

namespace hardware::vorels::qel::host {

// Registers a new eventfd for MCU trace events on `device_info.device_fd`,
// maps the MCU trace ring (256 KiB) and starts a trace reader on it (core
// id 0) that owns the eventfd, the mapping and `clock`. The registration is
// dropped by the driver when the device descriptor is closed, after the
// reader is gone. UNAVAILABLE when the driver's MCU mode is off ("QEL MCU
// mode is OFF. Will not get MCU FW traces.") or no eventfd can be made;
// INTERNAL when the registration fails otherwise or the ring cannot be
// mapped. A failure leaves nothing behind: the eventfd is closed and a
// registration undone.
absl::StatusOr<
    std::unique_ptr<platforms::kelvane::driver2::SharedMemoryTraceReader>>
CreateMcuTraceReader(
    const platforms::kelvane::driver2::DeviceInfo& device_info,
    std::unique_ptr<platforms::kelvane::driver2::ReferenceClockHandler> clock);

// An attached MCU trace reader and the device descriptor opened for it.
class McuTraceAttachment {
 public:
  McuTraceAttachment(
      std::unique_ptr<platforms::kelvane::driver2::SharedMemoryTraceReader>
          reader,
      int device_fd);
  // Deletes the reader (which logs what it still holds), then closes the
  // descriptor; a failed close is logged at ERROR.
  ~McuTraceAttachment();

  McuTraceAttachment(const McuTraceAttachment&) = delete;
  McuTraceAttachment& operator=(const McuTraceAttachment&) = delete;

  // Asks the reader to flush its pending traces. Async-signal-safe.
  void RequestFlush() { reader_->RequestFlush(); }

  platforms::kelvane::driver2::SharedMemoryTraceReader* reader() const {
    return reader_.get();
  }
  int device_fd() const { return device_fd_; }

 private:
  std::unique_ptr<platforms::kelvane::driver2::SharedMemoryTraceReader> reader_;
  const int device_fd_;
};

// The MCU trace reader's attachment to the shared core telemetry reader:
// - "vendor.qel.enable_tracing" false, unset or malformed: UNAVAILABLE "QEL
//   MCU tracing is disabled." (not logged; a malformed value is logged by
//   the property reader), and no device is opened;
// - MCU mode off or no eventfd: a WARNING with the reason and OK with null;
// - any other failure: that status (not logged here);
// - otherwise a running reader with the descriptor it was made on.
// Every failure closes the descriptor it opened.
absl::StatusOr<std::unique_ptr<McuTraceAttachment>> AttachMcuTraceReader();

}  // namespace hardware::vorels::qel::host

#endif  // UTILS_MCU_LOG_TRACE_CLIENT_QEL_SHARED_MEMORY_TRACE_READER_H_
