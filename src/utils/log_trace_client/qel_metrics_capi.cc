// The metrics reader's functions of the C interface (include/qel_capi.h).
#include "utils/log_trace_client/qel_metrics_capi.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "host/metrics/android_qel_metrics_logger.h"
#include "util/status/status.h"
#include "utils/log_trace_client/include/qel_capi.h"
#include "utils/log_trace_client/qel_kernel_stats_reader.h"
#include "utils/log_trace_client/qel_metrics_reader.h"
#include "utils/log_trace_client/qel_telemetry_reader.h"

using hardware::vorels::qel::host::MakeQelMetricsLogger;
using hardware::vorels::qel::utils::kMetricsReportPeriodUs;
using hardware::vorels::qel::utils::QelKernelStatsReader;
using hardware::vorels::qel::utils::QelMetricsReader;
using hardware::vorels::qel::utils::StatusToCapiCode;

namespace hardware::vorels::qel::utils {

// Builds the reader with the given stats reader and a logger from MakeQelMetricsLogger, starts it,
// and hands it over through `out`. A null `out` is turned down before anything is built or
// started.
int CreateMetricsReader(
    uint64_t period_us,
    std::unique_ptr<QelKernelStatsReaderInterface> stats_reader,
    QelReaderHandle* out) {
  if (out == nullptr) {
    return StatusToCapiCode(util::InvalidArgumentError(
        "The metrics reader's out pointer is null", QEL_HERE));
  }
  auto reader = std::make_unique<QelMetricsReader>(
      period_us, std::move(stats_reader), MakeQelMetricsLogger());
  // Start runs while the unique_ptr still owns the reader, so a failure frees it on return and
  // `*out` keeps its earlier value.
  const int code = StatusToCapiCode(reader->Start());
  if (code == kQelCapiOk) *out = reader.release();
  return code;
}

}  // namespace hardware::vorels::qel::utils

extern "C" {

int QelCapi_CreateMetricsReader(QelReaderHandle* out) {
  return hardware::vorels::qel::utils::CreateMetricsReader(
      kMetricsReportPeriodUs, std::make_unique<QelKernelStatsReader>(), out);
}

int QelCapi_DestroyMetricsReader(QelReaderHandle reader) {
  if (reader == nullptr) {
    return StatusToCapiCode(util::InvalidArgumentError(
        "The metrics reader handle is null", QEL_HERE));
  }
  // The handle is the QelMetricsReader pointer that CreateMetricsReader released, so the cast must
  // name that same type.
  auto* metrics_reader = static_cast<QelMetricsReader*>(reader);
  const int code = StatusToCapiCode(metrics_reader->Stop());
  // Stop leaves the processor's thread running; the delete joins it. After a failed Stop the
  // reader stays alive and the handle remains valid.
  if (code == kQelCapiOk) delete metrics_reader;
  return code;
}

}  // extern "C"
