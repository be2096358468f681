// Turns a failed device request into a status and a system-error metric.
#ifndef COMMON_ERROR_UTILS_H_
#define COMMON_ERROR_UTILS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "host/metrics/qel_metrics_logger_interface.h"
#include "util/status/status_builder.h"

namespace hardware::vorels::qel::common {

// Reports `record` to the metrics library (before returning) and builds the
// status `code` with the text "<message> errno [<strerror of
// record.errno_value>].". The text names the record's errno, never the
// current errno, which loading the metrics library may change. Unless `code`
// is ABORTED the builder is set to log at INFO with the stack trace when it
// becomes a status; ABORTED is returned silently.
util::StatusBuilder MakeDeviceError(absl::StatusCode code,
                                    absl::string_view message,
                                    const host::QelSystemErrorMetrics& record);

}  // namespace hardware::vorels::qel::common

#endif  // COMMON_ERROR_UTILS_H_
