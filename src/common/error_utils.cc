#include "common/error_utils.h"

#include "absl/base/internal/strerror.h"
#include "absl/strings/str_format.h"
#include "host/metrics/qel_error_metrics_collector.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::common {

util::StatusBuilder MakeDeviceError(absl::StatusCode code,
                                    absl::string_view message,
                                    const host::QelSystemErrorMetrics& record) {
  host::QelErrorMetricsCollector collector(record);
  std::string text =
      absl::StrFormat("%s errno [%s].", message,
                      absl::base_internal::StrError(record.errno_value));
  util::StatusBuilder builder(util::MakeLocatedStatus(code, text, QEL_HERE),
                              QEL_HERE);
  if (code != absl::StatusCode::kAborted) builder.LogWithStackTrace();
  return builder;
}

}  // namespace hardware::vorels::qel::common
