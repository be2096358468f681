// The eventfd and the mapped ring that an MCU ring reader is made on: the
// creation steps the MCU log and trace readers share.
//
//   McuEventRingSpec spec = {kerneldriver::kEventTypeMcuTrace, ...};
//   ASSIGN_OR_RETURN(McuEventRing ring, OpenMcuEventRing(device_info, spec));
//   return std::make_unique<SharedMemoryTraceReader>(
//       device_info, ring.event_fd, ring.mapping, ring.size, ...);
#ifndef UTILS_MCU_LOG_TRACE_CLIENT_QEL_MCU_EVENT_RING_H_
#define UTILS_MCU_LOG_TRACE_CLIENT_QEL_MCU_EVENT_RING_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"

namespace hardware::vorels::qel::host {

// One MCU ring: the event type its eventfd is registered for, the region
// mapped and the texts that name it.
struct McuEventRingSpec {
  uint8_t event_type;
  uint32_t length;
  uint64_t offset;
  int map_flags;
  // Completes "Unable to open eventfd for %s. event_fd=%d. errno=%s".
  absl::string_view events;
  // The UNAVAILABLE message when the driver's MCU mode is off.
  absl::string_view mode_off_message;
  // Logged at INFO once the registration succeeded.
  absl::string_view mode_on_message;
};

// What a reader takes ownership of: the registered eventfd and the mapping
// of `size` bytes (the length actually mapped).
struct McuEventRing {
  int event_fd = -1;
  void* mapping = nullptr;
  uint32_t size = 0;
};

// Makes an eventfd, registers it with the driver for `spec.event_type` on
// `device_info.device_fd`, logs `spec.mode_on_message` and maps the ring.
// UNAVAILABLE when no eventfd can be made (logged with the stack trace) or
// the registration fails with ENOTTY, MCU mode off
// (`spec.mode_off_message`); INTERNAL when it fails otherwise or the ring
// cannot be mapped. A failure leaves nothing behind: the eventfd is closed
// and a registration undone.
absl::StatusOr<McuEventRing> OpenMcuEventRing(
    const platforms::kelvane::driver2::DeviceInfo& device_info,
    const McuEventRingSpec& spec);

}  // namespace hardware::vorels::qel::host

#endif  // UTILS_MCU_LOG_TRACE_CLIENT_QEL_MCU_EVENT_RING_H_
