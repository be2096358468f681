// The library side of the metrics functions of the C interface
// (include/qel_capi.h).
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_METRICS_CAPI_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_METRICS_CAPI_H_

#include <cstdint>
#include <memory>

#include "utils/log_trace_client/include/qel_capi.h"
#include "utils/log_trace_client/qel_kernel_stats_reader.h"

namespace hardware::vorels::qel::utils {

// QelCapi_CreateMetricsReader with the period and the stats reader given:
// that function passes kMetricsReportPeriodUs and a QelKernelStatsReader. A
// simulated device, whose nodes are not under the fixed sysfs paths, passes a
// reader of its own tree and a short period. The handle is destroyed with
// QelCapi_DestroyMetricsReader.
int CreateMetricsReader(
    uint64_t period_us,
    std::unique_ptr<QelKernelStatsReaderInterface> stats_reader,
    QelReaderHandle* out);

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_METRICS_CAPI_H_
