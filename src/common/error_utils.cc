#include "common/error_utils.h"

#include "absl/strings/str_format.h"
#include "base/strerror.h"
#include "host/metrics/qel_error_metrics_collector.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::common {

util::StatusBuilder MakeDeviceError(absl::StatusCode code,
                                    absl::string_view message,
                                    const host::QelSystemErrorMetrics& record) {
  host::QelErrorMetricsCollector collector(record);
  std::string text = absl::StrFormat("%s errno [%s].", message,
                                     base::StrError(record.errno_value));
  // The status and its builder carry one location, this one.
  const uint32_t line = __LINE__;
  util::StatusBuilder builder(
      util::MakeLocatedStatus(code, text, line, __FILE__), line, __FILE__);
  if (code != absl::StatusCode::kAborted) builder.LogWithStackTrace();
  return builder;
}

}  // namespace hardware::vorels::qel::common
