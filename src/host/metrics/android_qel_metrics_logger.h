// The binding to the metrics library "qel_metrics_logger.so", loaded at run
// time from the library path and called through eight C functions:
//
//   std::unique_ptr<QelMetricsLoggerInterface> logger = MakeQelMetricsLogger();
//   logger->LogMcuCoreCountersMetrics(counters).IgnoreError();  // always OK
//
// Construction loads the library (never closed), resolves its functions into
// a process-wide table and creates the library's logger object. Any failure
// there leaves the logger disabled: its operations then call nothing and
// return OK. A library without the two MCU functions still gives an enabled
// logger whose MCU operations do nothing.
//
// Loggers may be constructed, used and destroyed on any thread; the shared
// table's entries are atomic, so a construction never disturbs a call in
// progress.
#ifndef HOST_METRICS_ANDROID_QEL_METRICS_LOGGER_H_
#define HOST_METRICS_ANDROID_QEL_METRICS_LOGGER_H_

#include <memory>

#include "absl/status/status.h"
#include "host/metrics/qel_metrics_logger_interface.h"

namespace hardware::vorels::qel::host {

inline constexpr char kQelMetricsLibraryName[] = "qel_metrics_logger.so";

class QelMetricsLogger : public QelMetricsLoggerInterface {
 public:
  // Loads the library and creates its logger; never fails (see above).
  QelMetricsLogger();
  QelMetricsLogger(const QelMetricsLogger&) = delete;
  QelMetricsLogger& operator=(const QelMetricsLogger&) = delete;
  // Releases the library's logger when enabled. The library stays loaded.
  ~QelMetricsLogger() override;

  // True when the library was loaded, its six required functions were found
  // and its logger was created. Fixed at the end of construction.
  bool enabled() const { return enabled_; }

  absl::Status LogSystemErrorMetrics(
      const QelSystemErrorMetrics& metrics) override;
  absl::Status LogRuntimeVirtualDeviceMetrics(
      const QelRuntimeVirtualDeviceMetrics& metrics) override;
  absl::Status LogRuntimeUserFunctionMetrics(
      const QelRuntimeUserFunctionMetrics& metrics) override;
  absl::Status LogPowerMetrics(const QelPowerMetrics& metrics) override;
  absl::Status LogMcuCoreCountersMetrics(
      const QelMcuCoreCountersMetrics& metrics) override;
  absl::Status LogMcuCoreUsageMetrics(
      const QelMcuCoreUsageMetric& metrics) override;

 private:
  void* handle_ = nullptr;  // the library's logger object
  bool enabled_ = false;
};

// A new QelMetricsLogger; never null.
std::unique_ptr<QelMetricsLoggerInterface> MakeQelMetricsLogger();

}  // namespace hardware::vorels::qel::host

#endif  // HOST_METRICS_ANDROID_QEL_METRICS_LOGGER_H_
