/*
 * Sets up a reader on the MCU log ring and supplies a callback that sends its lines to the Android
 * log. CreateMcuLogReader opens the ring described by kMcuLogRing, then hands the descriptor,
 * mapping, clock and callback to the reader. McuLogCallback is not wired in here; the caller
 * passes it, or another callback, as an argument.
 */
#include "utils/mcu_log_trace_client/qel_shared_memory_log_reader.h"

#include <android/log.h>
#include <sys/mman.h>

#include <memory>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "host/kernel/qel_driver_interface.h"
#include "util/status/status_macros.h"
#include "utils/mcu_log_trace_client/qel_mcu_event_ring.h"

namespace hardware::vorels::qel::host {

using platforms::kelvane::driver2::DeviceInfo;
using platforms::kelvane::driver2::ReferenceClockHandler;
using platforms::kelvane::driver2::SharedMemoryLogReader;

namespace {
constexpr char kMcuLogTag[] = "QEL_MCU";
constexpr int kMcuLogCoreId = -1;
// The values follow the field order of McuEventRingSpec. The last three are all strings, so
// swapping the OFF and on messages would still compile.
constexpr McuEventRingSpec kMcuLogRing = {
    kerneldriver::kEventTypeCoreOrMcuLog,
    kerneldriver::kMcuLogRingLength,
    kerneldriver::kMcuLogRingOffset,
    MAP_SHARED | MAP_LOCKED,
    "logging events",
    "QEL MCU mode is OFF. Will not print MCU FW logs.",
    "QEL MCU mode is on. Printing MCU FW logs.",
};
}  // namespace

void McuLogCallback(SharedMemoryLogReader::Severity severity,
                    absl::string_view line) {
  const int value = static_cast<int>(severity);
  // Severity -2 gives 6 (error), 0 gives 4 (info) and 2 gives 2 (verbose). A value outside that
  // range, such as 3, gives 0.
  const int priority = value >= -2 && value <= 2 ? 4 - value : 0;
  // Bounded by the view, whatever follows it.
  __android_log_print(priority, kMcuLogTag, "%.*s",
                      static_cast<int>(line.size()), line.data());
}

absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> CreateMcuLogReader(
    const DeviceInfo& device_info, std::unique_ptr<ReferenceClockHandler> clock,
    SharedMemoryLogReader::LogCallback callback) {
  // On failure this returns before the moves below, so the clock and callback are destroyed with
  // the parameters.
  ASSIGN_OR_RETURN(const McuEventRing ring,
                   OpenMcuEventRing(device_info, kMcuLogRing));
  // From here the reader owns the descriptor and the mapping; the local ring has no destructor
  // that could release them a second time.
  return std::make_unique<SharedMemoryLogReader>(
      device_info, ring.event_fd, ring.mapping, ring.size, std::move(clock),
      std::move(callback), kMcuLogCoreId);
}

}  // namespace hardware::vorels::qel::host
