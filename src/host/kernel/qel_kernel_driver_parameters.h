// What the kernel interface learns of the QEL driver before it maps
// anything: the driver version (1.8 or later is required) and whether the
// driver offers secure core telemetry (1.13 and later).
//
//   QelKernelDriverParameters parameters;
//   RETURN_IF_ERROR(parameters.Init(device_fd));
//   if (parameters.secure_telemetry_supported()) ...
#ifndef HOST_KERNEL_QEL_KERNEL_DRIVER_PARAMETERS_H_
#define HOST_KERNEL_QEL_KERNEL_DRIVER_PARAMETERS_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/kernel/qel_driver_interface.h"

namespace hardware::vorels::qel::host {

class QelKernelDriverParameters {
 public:
  static constexpr uint16_t kMinMajorVersion = 1;
  static constexpr uint16_t kMinMinorVersion = 8;

  // Checks the version, reads the device specs, derives the secure
  // capability and logs "Kernel Driver Version: <major>.<minor>" at INFO.
  // Fails with the failed request's status, or FAILED_PRECONDITION for a
  // driver older than 1.8; the versions read stay stored either way.
  absl::Status Init(int device_fd);

  // Reads and stores the version; FAILED_PRECONDITION "Expected qel kernel
  // driver version >= 1.8. Found version: <major>.<minor>" when too old.
  absl::Status CheckDriverVersion(int device_fd);
  // The driver's 16-byte specs record.
  absl::StatusOr<kerneldriver::QelSpecs> ReadSpecs(int device_fd);
  void LogDriverVersion() const;

  uint16_t major_version() const { return major_version_; }
  uint16_t minor_version() const { return minor_version_; }
  bool secure_telemetry_supported() const {
    return secure_telemetry_supported_;
  }

 private:
  uint16_t major_version_ = 0;
  uint16_t minor_version_ = 0;
  bool secure_telemetry_supported_ = false;
};

}  // namespace hardware::vorels::qel::host

#endif  // HOST_KERNEL_QEL_KERNEL_DRIVER_PARAMETERS_H_
