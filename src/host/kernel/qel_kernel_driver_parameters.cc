/*
 * Reads the driver's version and decides whether the library can work with it. Init runs the
 * version check first, then the specs request, and stops at the first failure; the telemetry flag
 * and the log line come last because they use the version fields that the check fills.
 */
#include "host/kernel/qel_kernel_driver_parameters.h"

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "host/kernel/qel_kernel_driver.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::host {

absl::Status QelKernelDriverParameters::Init(int device_fd) {
  RETURN_IF_ERROR(CheckDriverVersion(device_fd));
  absl::StatusOr<kerneldriver::QelSpecs> specs = ReadSpecs(device_fd);
  RETURN_IF_ERROR(specs.status());
  // Version 1.12 gives false, while 1.13 and 2.0 give true.
  secure_telemetry_supported_ =
      (major_version_ == 1 && minor_version_ > 12) || major_version_ > 1;
  LogDriverVersion();
  return absl::OkStatus();
}

absl::Status QelKernelDriverParameters::CheckDriverVersion(int device_fd) {
  kerneldriver::QelDriverVersion version = {};
  RETURN_IF_ERROR(kerneldriver::QelIoctl<kerneldriver::kQelGetDriverVersion>(
      device_fd, &version));
  // Stored before the check, so a rejected version remains in the fields after Init fails.
  major_version_ = version.major;
  minor_version_ = version.minor;
  // The minor number counts only when the majors are equal; a higher major passes with any minor,
  // even 0.
  const bool accepted = major_version_ > kMinMajorVersion ||
                        (major_version_ == kMinMajorVersion &&
                         minor_version_ >= kMinMinorVersion);
  if (!accepted) {
    return util::FailedPreconditionError(
        absl::StrFormat(
            "Expected qel kernel driver version >= %u.%u. Found version: %u.%u",
            kMinMajorVersion, kMinMinorVersion, major_version_, minor_version_),
        QEL_HERE);
  }
  return absl::OkStatus();
}

absl::StatusOr<kerneldriver::QelSpecs> QelKernelDriverParameters::ReadSpecs(
    int device_fd) {
  kerneldriver::QelSpecs specs = {};
  RETURN_IF_ERROR(
      kerneldriver::QelIoctl<kerneldriver::kQelGetSpecs>(device_fd, &specs));
  return specs;
}

void QelKernelDriverParameters::LogDriverVersion() const {
  LOG(INFO) << "Kernel Driver Version: " << major_version_ << "."
            << minor_version_;
}

}  // namespace hardware::vorels::qel::host
