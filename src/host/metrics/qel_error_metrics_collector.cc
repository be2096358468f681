/*
 * Copies an error record at construction and logs it at destruction, so the caller's record need
 * not outlive the constructor call.
 */
#include "host/metrics/qel_error_metrics_collector.h"

#include "base/logging.h"
#include "host/metrics/android_qel_metrics_logger.h"

namespace hardware::vorels::qel::host {

QelErrorMetricsCollector::QelErrorMetricsCollector(
    const QelSystemErrorMetrics& metrics)
    : metrics_(metrics) {
  logger_ = MakeQelMetricsLogger();
}

QelErrorMetricsCollector::~QelErrorMetricsCollector() {
  // A destructor returns no status, so failure only warns.
  if (!logger_->LogSystemErrorMetrics(metrics_).ok()) {
    LOG(WARNING) << "Unable to log QelSystemErrorMetrics";
  }
  logger_.reset();
}

}  // namespace hardware::vorels::qel::host
