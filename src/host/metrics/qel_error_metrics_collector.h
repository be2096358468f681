// Reports one failed driver request to the metrics library:
//
//   { QelErrorMetricsCollector collector(record); ... }  // reported here
//
// Construction creates a metrics logger (loading the library); destruction
// logs the record through it and releases the logger. A disabled logger
// reports nothing.
#ifndef HOST_METRICS_QEL_ERROR_METRICS_COLLECTOR_H_
#define HOST_METRICS_QEL_ERROR_METRICS_COLLECTOR_H_

#include <memory>

#include "host/metrics/qel_metrics_logger_interface.h"

namespace hardware::vorels::qel::host {

class QelErrorMetricsCollector {
 public:
  explicit QelErrorMetricsCollector(const QelSystemErrorMetrics& metrics);
  QelErrorMetricsCollector(const QelErrorMetricsCollector&) = delete;
  QelErrorMetricsCollector& operator=(const QelErrorMetricsCollector&) = delete;
  ~QelErrorMetricsCollector();

 private:
  std::unique_ptr<QelMetricsLoggerInterface> logger_;
  QelSystemErrorMetrics metrics_;
};

}  // namespace hardware::vorels::qel::host

#endif  // HOST_METRICS_QEL_ERROR_METRICS_COLLECTOR_H_
