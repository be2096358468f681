/*
 * Runs a periodic report that turns text from sysfs nodes into metric records. Start creates a
 * background processor and schedules Report on it; Report then runs two independent halves, one
 * for the per-core counters and one for the per-core usage lines. Data goes from the stats reader
 * through a check of the field count and, for usage, a parse into integers, and ends at the
 * metrics logger. Both halves use the stats reader and the logger on the processor's thread, so
 * the processor has to be gone before those two are freed.
 */
#include "utils/log_trace_client/qel_metrics_reader.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "host/kernel/qel_driver_interface.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::utils {
namespace {

// ReportCounters demands exactly this many numbers from both counter nodes before its copy loop
// indexes them.
constexpr int kCoreCount = 3;
constexpr int kUsageFieldCount = 8;
constexpr int kPowerStateCount = 7;

absl::StatusOr<int32_t> ParseUid(absl::string_view piece) {
  int32_t uid = 0;
  // SimpleAtoi also fails on overflow: 2147483648 does not fit an int32_t and is refused, not
  // wrapped.
  if (!absl::SimpleAtoi(piece, &uid)) {
    return util::InvalidArgumentError(
        absl::StrFormat("QEL: Unable to convert application UID to integer. "
                        "Expected an integer, found: %s",
                        piece),
        QEL_HERE);
  }
  return uid;
}

absl::StatusOr<int64_t> ParsePowerStateTime(absl::string_view piece) {
  int64_t time = 0;
  if (!absl::SimpleAtoi(piece, &time)) {
    return util::InvalidArgumentError(
        absl::StrFormat("QEL: Unable to convert time spent in power state to "
                        "integer. Expected an integer, found: %s",
                        piece),
        QEL_HERE);
  }
  return time;
}

// `pieces` holds exactly kUsageFieldCount fields.
absl::StatusOr<host::QelMcuCoreUsageMetric> ParseUsageLine(
    const std::vector<absl::string_view>& pieces, int32_t core) {
  // One uid plus seven times make the eight fields, so the loop's highest index, 1 + 6, is the
  // last piece.
  static_assert(kUsageFieldCount == 1 + kPowerStateCount);
  host::QelMcuCoreUsageMetric metric = {};
  metric.core_id = core;
  ASSIGN_OR_RETURN(metric.uid, ParseUid(pieces[0]));
  // For "1000 1 2 3 4 5 6 7" the uid is 1000, state 0 gets 1 from pieces[1] and state 6 gets 7
  // from pieces[7].
  for (int state = 0; state < kPowerStateCount; ++state) {
    ASSIGN_OR_RETURN(metric.time_in_power_state[state],
                     ParsePowerStateTime(pieces[1 + state]));
  }
  return metric;
}

}  // namespace

QelMetricsReader::QelMetricsReader(
    uint64_t period_us,
    std::unique_ptr<QelKernelStatsReaderInterface> stats_reader,
    std::unique_ptr<host::QelMetricsLoggerInterface> metrics_logger)
    : period_us_(period_us),
      stats_reader_(std::move(stats_reader)),
      metrics_logger_(std::move(metrics_logger)) {}

// Members are destroyed in reverse order of declaration, which would free the logger and the stats
// reader before processor_; hence the explicit reset.
QelMetricsReader::~QelMetricsReader() {
  // The processor's thread may be in a report that uses the stats reader and
  // the logger: stop it before they go.
  processor_.reset();
}

absl::Status QelMetricsReader::Start() {
  // A creation failure returns here with processor_ and task_ still null, the state in which Stop
  // does nothing and returns OK.
  ASSIGN_OR_RETURN(std::unique_ptr<QelBackgroundProcessor> processor,
                   QelBackgroundProcessor::Create());
  processor_ = std::move(processor);
  // The task captures a bare `this`; that holds because the destructor ends the processor before
  // the members go.
  task_ =
      QelBackgroundTask::CreatePeriodicTask([this] { Report(); }, period_us_,
                                            /*one_shot=*/false);
  return processor_->Schedule(task_);
}

absl::Status QelMetricsReader::Stop() {
  if (processor_ == nullptr || task_ == nullptr) return absl::OkStatus();
  RETURN_IF_ERROR(processor_->Cancel(task_));
  return absl::OkStatus();
}

// The halves don't depend on each other: a counters failure is logged and the usage half still
// runs.
void QelMetricsReader::Report() {
  absl::Status counters = ReportCounters();
  if (!counters.ok()) {
    LOG(ERROR) << "Could not collect & report qel mcu core counter metrics "
                  "from sysfs nodes, status: "
               << util::StatusToString(counters);
  }
  absl::Status usage = ReportUsage();
  if (!usage.ok()) {
    LOG(ERROR) << "Could not collect & report qel mcu core usage metrics from "
                  "sysfs nodes, status: "
               << util::StatusToString(usage);
  }
}

absl::Status QelMetricsReader::ReportCounters() {
  ASSIGN_OR_RETURN(
      std::vector<int32_t> preemptions,
      stats_reader_->ReadNumbers(kerneldriver::kSysfsPreemptCount));
  // Checked before the second node is read, so a bad first node ends the half with a single read.
  if (preemptions.size() != kCoreCount) {
    return util::InternalError(
        absl::StrFormat("QEL File handling number of preemptions:%s might be "
                        "corrupted. Expected: %i numbers, got %i numbers",
                        kerneldriver::kSysfsPreemptCount, kCoreCount,
                        preemptions.size()),
        QEL_HERE);
  }
  ASSIGN_OR_RETURN(
      std::vector<int32_t> context_switches,
      stats_reader_->ReadNumbers(kerneldriver::kSysfsContextSwitchCount));
  if (context_switches.size() != kCoreCount) {
    return util::InternalError(
        absl::StrFormat("QEL File handling number of context switches:%s "
                        "might be corrupted. Expected: %i numbers, got %i "
                        "numbers",
                        kerneldriver::kSysfsContextSwitchCount, kCoreCount,
                        context_switches.size()),
        QEL_HERE);
  }
  host::QelMcuCoreCountersMetrics metrics = {};
  for (int core = 0; core < kCoreCount; ++core) {
    metrics.preempt_count[core] = preemptions[core];
    metrics.context_switch_count[core] = context_switches[core];
  }
  RETURN_IF_ERROR(metrics_logger_->LogMcuCoreCountersMetrics(metrics));
  return absl::OkStatus();
}

absl::Status QelMetricsReader::ReportUsage() {
  RETURN_IF_ERROR(ReadUsageFile(kerneldriver::kSysfsDspUsage0, 0));
  RETURN_IF_ERROR(ReadUsageFile(kerneldriver::kSysfsDspUsage1, 1));
  RETURN_IF_ERROR(ReadUsageFile(kerneldriver::kSysfsDspUsage2, 2));
  return absl::OkStatus();
}

absl::Status QelMetricsReader::ReadUsageFile(absl::string_view path,
                                             int32_t core) {
  ASSIGN_OR_RETURN(std::vector<std::string> lines,
                   stats_reader_->ReadLines(path, /*read_write=*/true));
  for (const std::string& line : lines) {
    // The pieces are views into `line`, which outlives them. StrSplit keeps empty pieces, so a
    // trailing or doubled blank raises the count to nine, and an empty line counts as one piece.
    std::vector<absl::string_view> pieces = absl::StrSplit(line, ' ');
    if (pieces.size() != kUsageFieldCount) {
      return util::InvalidArgumentError(
          absl::StrFormat("QelMcuCoreUsageMetric discarded as data in file: "
                          "%s is corrupted. Expected %i values, got: %d values",
                          path, kUsageFieldCount, pieces.size()),
          QEL_HERE);
    }
    ASSIGN_OR_RETURN(host::QelMcuCoreUsageMetric metric,
                     ParseUsageLine(pieces, core));
    // Logged line by line, so a later bad line doesn't take back earlier records; a logger failure
    // also ends the file here.
    RETURN_IF_ERROR(metrics_logger_->LogMcuCoreUsageMetrics(metric));
  }
  return absl::OkStatus();
}

}  // namespace hardware::vorels::qel::utils
