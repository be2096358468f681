/*
 * Prepares what an MCU reader runs on in three steps: make an eventfd, register it with the
 * driver, map the ring. A step that fails takes back the earlier ones before its status is
 * returned. On success the caller must release the descriptor and the mapping, since McuEventRing
 * is a plain struct that closes nothing.
 */
#include "utils/mcu_log_trace_client/qel_mcu_event_ring.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

namespace hardware::vorels::qel::host {

using platforms::kelvane::driver2::DeviceInfo;
using platforms::kelvane::driver2::MapSharedMemoryBuffer;

absl::StatusOr<McuEventRing> OpenMcuEventRing(const DeviceInfo& device_info,
                                              const McuEventRingSpec& spec) {
  const int event_fd = eventfd(0, EFD_CLOEXEC);
  if (event_fd < 0) {
    return util::StatusBuilder(
               util::UnavailableError(
                   absl::StrFormat("Unable to open eventfd for %s. "
                                   "event_fd=%d. errno=%s",
                                   spec.events, event_fd,
                                   base::StrError(errno)),
                   QEL_HERE),
               QEL_HERE)
        .LogWithStackTrace();
  }

  // Zeroed first, so that the driver sees zero in whatever is not set below.
  kerneldriver::EventfdRegistration registration = {};
  registration.event_fd = static_cast<uint32_t>(event_fd);
  registration.type = spec.event_type;
  errno = 0;
  const int result = kerneldriver::Device().ioctl_ptr(
      device_info.device_fd, kerneldriver::kQelRegisterMcuTelemetryEventfd,
      &registration);
  if (result != 0) {
    // Saved before close, which may overwrite errno; the choice of status and its text depend on
    // the ioctl's value.
    const int error = errno;
    close(event_fd);
    // ENOTTY means the driver does not offer this request, so it becomes UNAVAILABLE with the
    // spec's own message. Another error, such as EIO, becomes INTERNAL.
    if (error == ENOTTY) {
      return util::UnavailableError(spec.mode_off_message, QEL_HERE);
    }
    return util::InternalError(
        absl::StrFormat("Ioctl failed to register MCU event_fd. Errno: %s",
                        base::StrError(error)),
        QEL_HERE);
  }
  LOG(INFO) << spec.mode_on_message;

  McuEventRing ring;
  // Writes the mapped length straight into ring.size. The other two fields are set only once the
  // mapping has succeeded.
  absl::StatusOr<void*> mapping = MapSharedMemoryBuffer(
      device_info, spec.length, spec.offset, spec.map_flags, &ring.size);
  if (!mapping.ok()) {
    absl::Status status = mapping.status();
    util::AddSourceLocationIfError(&status, QEL_HERE);
    // A failed undo is logged by the request layer; the descriptor's close
    // drops the registration in any case.
    kerneldriver::QelIoctl<kerneldriver::kQelUnregisterMcuTelemetryEventfd>(
        device_info.device_fd, &registration)
        .IgnoreError();
    // Closed only after the unregister request, which names the eventfd by number and needs that
    // number to be still in use for it.
    close(event_fd);
    return status;
  }
  ring.event_fd = event_fd;
  ring.mapping = *mapping;
  return ring;
}

}  // namespace hardware::vorels::qel::host
