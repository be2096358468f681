// QelMetricsReader: the daily metrics report. Reads the MCU's per-core
// counters and usage figures from the QEL driver's sysfs nodes and hands them
// to the metrics library, once per period, on a background processor of its
// own.
//
//   QelMetricsReader reader(kMetricsReportPeriodUs,
//                           std::make_unique<QelKernelStatsReader>(),
//                           host::MakeQelMetricsLogger());
//   RETURN_IF_ERROR(reader.Start());  // first report one period from now
//   ...
//   RETURN_IF_ERROR(reader.Stop());   // waits for a report in progress
//
// Failures inside a report are logged at ERROR and never reach the caller;
// only Start and Stop report a status. Start, Stop and destruction belong to
// one thread at a time (the owner's); the reports run on the processor's
// thread.
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_METRICS_READER_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_METRICS_READER_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "host/metrics/qel_metrics_logger_interface.h"
#include "utils/background_processor/background_processor.h"
#include "utils/background_processor/background_task.h"
#include "utils/log_trace_client/qel_kernel_stats_reader.h"

namespace hardware::vorels::qel::utils {

// The period of the report that the C interface starts: 24 hours.
inline constexpr uint64_t kMetricsReportPeriodUs = 86'400'000'000;

class QelMetricsReader {
 public:
  // Takes over both readers; starts nothing. `period_us` is the time from
  // Start to the first report and between reports.
  QelMetricsReader(
      uint64_t period_us,
      std::unique_ptr<QelKernelStatsReaderInterface> stats_reader,
      std::unique_ptr<host::QelMetricsLoggerInterface> metrics_logger);
  QelMetricsReader(const QelMetricsReader&) = delete;
  QelMetricsReader& operator=(const QelMetricsReader&) = delete;
  // Stops and joins the processor (a report in progress finishes first),
  // then frees the logger and the stats reader.
  ~QelMetricsReader();

  // Creates the processor and schedules the periodic report on it. Returns
  // the processor's creation failure (the reader then has no processor) or
  // its scheduling failure. Call once.
  absl::Status Start();

  // Cancels the report, waiting for one in progress; no report runs after it
  // returns. OK when not started. The processor's thread stays until
  // destruction. Returns the processor's cancel failure.
  absl::Status Stop();

  // Reads the preempt_count and context_switch_count nodes and logs one
  // QelMcuCoreCountersMetrics. Errors: the stats reader's; INTERNAL when a
  // node does not hold exactly three numbers (nothing is logged then).
  absl::Status ReportCounters();

  // ReadUsageFile of dsp_usage_0, 1 and 2 for cores 0, 1 and 2; the first
  // failure ends the report (later nodes are not read) and is returned.
  absl::Status ReportUsage();

  // Logs one QelMcuCoreUsageMetric per line of the node at `path`, in order:
  // eight fields separated by single blanks, the uid (int32) then seven
  // times (int64), with `core_id` = `core`. An empty node logs nothing.
  // Errors: the stats reader's (the node is opened read-write);
  // INVALID_ARGUMENT for a line that is not eight fields or holds a field
  // that is not a base-10 integer of its type. Lines before the failing one
  // have been logged, later ones are not.
  absl::Status ReadUsageFile(absl::string_view path, int32_t core);

 private:
  // One run of the periodic task: both halves, each failure logged.
  void Report();

  const uint64_t period_us_;
  std::shared_ptr<QelBackgroundTask> task_;
  std::unique_ptr<QelBackgroundProcessor> processor_;
  std::unique_ptr<QelKernelStatsReaderInterface> stats_reader_;
  std::unique_ptr<host::QelMetricsLoggerInterface> metrics_logger_;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_METRICS_READER_H_
