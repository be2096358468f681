/*
 * Tests the metrics reader by swapping the sysfs nodes and the metrics library for fakes that
 * write into one shared Journal. Most tests set node contents, call a report method directly or
 * start the periodic task with a short period, and then compare the journal's events and records
 * with what is expected. The journal is held by shared_ptr, so it can still be read after the
 * reader and its fakes are destroyed, and its mutex covers access from the processor's thread. The
 * last test uses a real stats reader over a temporary tree and checks the bytes that arrive in the
 * fake metrics library.
 */
#include "utils/log_trace_client/qel_metrics_reader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/metrics/android_qel_metrics_logger.h"
#include "testing/fake_metrics_library.h"
#include "testing/fake_sysfs.h"
#include "testing/log_capture.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::utils {
namespace {

using host::QelMcuCoreCountersMetrics;
using host::QelMcuCoreUsageMetric;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper bound for the waits on the processor's thread, so a report that never comes fails a test
// and does not hang it.
constexpr absl::Duration kDeadline = absl::Seconds(2);

// What the fakes saw, shared so that it outlives them.
struct Journal {
  // Guards all three vectors: the processor's thread appends while the test's thread reads.
  absl::Mutex mu;
  // One list for both fakes, so the order of reads, log calls and destructions can be checked
  // across them.
  std::vector<std::string> events ABSL_GUARDED_BY(mu);
  std::vector<QelMcuCoreCountersMetrics> counters ABSL_GUARDED_BY(mu);
  std::vector<QelMcuCoreUsageMetric> usage ABSL_GUARDED_BY(mu);

  void Add(std::string event) {
    absl::MutexLock lock(&mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    absl::MutexLock lock(&mu);
    // Returns a copy made under the lock; the caller can inspect it while reports go on appending.
    return events;
  }
  // Waits until at least `n` events are in; false at the deadline.
  bool AwaitEvents(size_t n, absl::Duration deadline = kDeadline) {
    absl::MutexLock lock(&mu);
    auto enough = [this, n]() ABSL_SHARED_LOCKS_REQUIRED(mu) {
      return events.size() >= n;
    };
    // The wait gives up `mu` while it blocks, which lets Add take it and make the condition true.
    // The result is the condition's value at the end, so events that are already in return true
    // without waiting.
    return mu.AwaitWithTimeout(absl::Condition(&enough), deadline);
  }
};

// Nodes by path; a path without contents cannot be opened. Reads are
// journalled as "read <path> rw" or "numbers <path>".
class FakeStatsReader : public QelKernelStatsReaderInterface {
 public:
  explicit FakeStatsReader(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}
  // Journalled so that a test can see when the reader frees this fake in relation to its reports
  // and to the logger.
  ~FakeStatsReader() override { journal_->Add("stats reader destroyed"); }

  void SetLines(absl::string_view path, std::vector<std::string> lines) {
    lines_[std::string(path)] = std::move(lines);
  }
  void SetNumbers(absl::string_view path, std::vector<int32_t> numbers) {
    numbers_[std::string(path)] = std::move(numbers);
  }
  // ReadNumbers of `path` blocks until Unblock (or the deadline).
  void BlockNumbersOf(absl::string_view path) {
    // Written without a lock, so it has to be set before Start lets the processor's thread read
    // it.
    blocked_path_ = std::string(path);
  }
  void Unblock() {
    absl::MutexLock lock(&block_mu_);
    unblocked_ = true;
  }

  absl::StatusOr<std::vector<std::string>> ReadLines(absl::string_view path,
                                                     bool read_write) override {
    // Journalled before the lookup: a node that cannot be opened still shows up as an attempted
    // read.
    journal_->Add(absl::StrCat("read ", path, read_write ? " rw" : " ro"));
    auto it = lines_.find(path);
    if (it == lines_.end()) return CannotOpen(path);
    return it->second;
  }

  absl::StatusOr<std::vector<int32_t>> ReadNumbers(
      absl::string_view path) override {
    // Comes before the block below, so a test that sees this event knows the run has entered the
    // stats reader.
    journal_->Add(absl::StrCat("numbers ", path));
    if (path == blocked_path_) {
      absl::MutexLock lock(&block_mu_);
      // Gives up after kDeadline and carries on, so a test that fails before Unblock can still
      // destroy the reader, whose destructor waits for this run.
      block_mu_.AwaitWithTimeout(absl::Condition(&unblocked_), kDeadline);
    }
    auto it = numbers_.find(path);
    if (it == numbers_.end()) return CannotOpen(path);
    return it->second;
  }

 private:
  static absl::Status CannotOpen(absl::string_view path) {
    return util::InvalidArgumentError(
        absl::StrCat("Can't open the file ", path, ", errno:No such file"),
        QEL_HERE);
  }

  std::shared_ptr<Journal> journal_;
  absl::flat_hash_map<std::string, std::vector<std::string>> lines_;
  absl::flat_hash_map<std::string, std::vector<int32_t>> numbers_;
  std::string blocked_path_;
  absl::Mutex block_mu_;
  // Never set back to false: after Unblock, later runs pass through the blocked path without
  // waiting.
  bool unblocked_ ABSL_GUARDED_BY(block_mu_) = false;
};

// Keeps every record it is given and journals "counters" / "usage".
class RecordingLogger : public host::QelMetricsLoggerInterface {
 public:
  explicit RecordingLogger(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}
  ~RecordingLogger() override { journal_->Add("logger destroyed"); }

  // The status that every Log operation returns from now on.
  void FailWith(absl::Status status) { result_ = std::move(status); }

  absl::Status LogSystemErrorMetrics(
      const host::QelSystemErrorMetrics&) override {
    return Unexpected();
  }
  absl::Status LogRuntimeVirtualDeviceMetrics(
      const host::QelRuntimeVirtualDeviceMetrics&) override {
    return Unexpected();
  }
  absl::Status LogRuntimeUserFunctionMetrics(
      const host::QelRuntimeUserFunctionMetrics&) override {
    return Unexpected();
  }
  absl::Status LogPowerMetrics(const host::QelPowerMetrics&) override {
    return Unexpected();
  }
  // Stores the record first and journals the event second, so a test woken by the event finds the
  // record in place.
  absl::Status LogMcuCoreCountersMetrics(
      const QelMcuCoreCountersMetrics& metrics) override {
    {
      // The inner scope ends this lock before Add takes the same mutex; absl::Mutex is not
      // reentrant, and holding it across the call would deadlock.
      absl::MutexLock lock(&journal_->mu);
      journal_->counters.push_back(metrics);
    }
    journal_->Add("counters");
    // The record is kept even when this status is a failure, so a test can count the calls that
    // were made.
    return result_;
  }
  // Same order and lock scope as for the counters; one event and one record per usage line.
  absl::Status LogMcuCoreUsageMetrics(
      const QelMcuCoreUsageMetric& metrics) override {
    {
      absl::MutexLock lock(&journal_->mu);
      journal_->usage.push_back(metrics);
    }
    journal_->Add("usage");
    return result_;
  }

 private:
  absl::Status Unexpected() {
    // A non-fatal failure: the test is marked failed while the caller still gets an OK status and
    // runs on.
    ADD_FAILURE() << "the metrics reader logs only MCU records";
    return absl::OkStatus();
  }

  std::shared_ptr<Journal> journal_;
  // A default absl::Status is OK, so logging succeeds until FailWith is called.
  absl::Status result_;
};

bool SameCounters(const QelMcuCoreCountersMetrics& a,
                  const QelMcuCoreCountersMetrics& b) {
  // Compares the whole record byte by byte, which covers both arrays in one step.
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Puts the times into a vector so that EXPECT_EQ can compare them with a case's expected list and
// print both on a mismatch.
std::vector<int64_t> Times(const QelMcuCoreUsageMetric& metric) {
  return std::vector<int64_t>(std::begin(metric.time_in_power_state),
                              std::end(metric.time_in_power_state));
}

// Holds a reader built over the two fakes. The reader owns them; stats_ and logger_ are borrowed
// pointers that are good only as long as the current reader_ exists.
class QelMetricsReaderTest : public ::testing::Test {
 protected:
  QelMetricsReaderTest() {
    auto stats = std::make_unique<FakeStatsReader>(journal_);
    auto logger = std::make_unique<RecordingLogger>(journal_);
    // The bare pointers have to be taken before the unique_ptrs are moved into the reader.
    stats_ = stats.get();
    logger_ = logger.get();
    reader_.emplace(period_us_, std::move(stats), std::move(logger));
  }

  // Builds the reader again with another period (before any use).
  void UsePeriod(uint64_t period_us) {
    period_us_ = period_us;
    // Destroys the old fakes, which leaves stats_ and logger_ dangling until they are set again
    // below. Node contents set earlier are lost, so nodes have to be written after UsePeriod.
    reader_.reset();
    auto stats = std::make_unique<FakeStatsReader>(journal_);
    auto logger = std::make_unique<RecordingLogger>(journal_);
    stats_ = stats.get();
    logger_ = logger.get();
    reader_.emplace(period_us_, std::move(stats), std::move(logger));
    absl::MutexLock lock(&journal_->mu);
    // The old fakes have just journalled their destruction; clearing the events lets a test
    // compare the list from its start. Counters and usage records are not cleared here, so the
    // tests that loop over cases clear those themselves.
    journal_->events.clear();
  }

  // All five nodes with well-formed contents.
  void WriteGoodNodes() {
    // The six counter values all differ, so a swapped core or node would show in the record.
    stats_->SetNumbers(kerneldriver::kSysfsPreemptCount, {1, 2, 3});
    stats_->SetNumbers(kerneldriver::kSysfsContextSwitchCount, {4, 5, 6});
    stats_->SetLines(kerneldriver::kSysfsDspUsage0, {"10 1 2 3 4 5 6 7"});
    stats_->SetLines(kerneldriver::kSysfsDspUsage1, {"11 1 2 3 4 5 6 7"});
    stats_->SetLines(kerneldriver::kSysfsDspUsage2, {"12 1 2 3 4 5 6 7"});
  }

  std::vector<QelMcuCoreCountersMetrics> Counters() {
    absl::MutexLock lock(&journal_->mu);
    return journal_->counters;
  }
  std::vector<QelMcuCoreUsageMetric> Usage() {
    absl::MutexLock lock(&journal_->mu);
    return journal_->usage;
  }

  // A day by default, so in a test that keeps it no periodic run gets in the way of direct calls.
  uint64_t period_us_ = kMetricsReportPeriodUs;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  FakeStatsReader* stats_ = nullptr;
  RecordingLogger* logger_ = nullptr;
  // Optional so that a test can destroy the reader, or build it again, in the middle of its body.
  std::optional<QelMetricsReader> reader_;
};

// Calls ReportCounters directly, without Start, for node contents of right and wrong length and
// for missing nodes.
TEST_F(QelMetricsReaderTest, CountersNeedThreeNumbersInEachNode) {
  struct Case {
    const char* name;
    std::optional<std::vector<int32_t>> preemptions;  // nullopt: no node
    std::optional<std::vector<int32_t>> context_switches;
    absl::StatusCode code;
    const char* message;  // substring of the failure
    // False where the first node is missing or has the wrong count, since the method then returns
    // before it reads the second.
    bool context_switches_read;
  };
  // The lowest int32 is spelled -2147483647 - 1 because the literal 2147483648 does not fit a
  // 32-bit int.
  const Case kCases[] = {
      {"three and three", std::vector<int32_t>{1, 2, 3},
       std::vector<int32_t>{4, 5, 6}, absl::StatusCode::kOk, "", true},
      {"extremes pass unchanged",
       std::vector<int32_t>{-1, 2147483647, -2147483647 - 1},
       std::vector<int32_t>{0, 0, 7}, absl::StatusCode::kOk, "", true},
      {"two preemptions", std::vector<int32_t>{1, 2},
       std::vector<int32_t>{4, 5, 6}, absl::StatusCode::kInternal,
       "QEL File handling number of preemptions:"
       "/sys/class/qel/qel/device/preempt_count might be corrupted. "
       "Expected: 3 numbers, got 2 numbers",
       false},
      {"four preemptions", std::vector<int32_t>{1, 2, 3, 4},
       std::vector<int32_t>{4, 5, 6}, absl::StatusCode::kInternal,
       "Expected: 3 numbers, got 4 numbers", false},
      {"empty preemptions", std::vector<int32_t>{},
       std::vector<int32_t>{4, 5, 6}, absl::StatusCode::kInternal,
       "Expected: 3 numbers, got 0 numbers", false},
      {"two context switches", std::vector<int32_t>{1, 2, 3},
       std::vector<int32_t>{4, 5}, absl::StatusCode::kInternal,
       "QEL File handling number of context switches:"
       "/sys/class/qel/qel/device/context_switch_count might be corrupted. "
       "Expected: 3 numbers, got 2 numbers",
       true},
      {"no preempt node", std::nullopt, std::vector<int32_t>{4, 5, 6},
       absl::StatusCode::kInvalidArgument,
       "Can't open the file /sys/class/qel/qel/device/preempt_count", false},
      {"no context switch node", std::vector<int32_t>{1, 2, 3}, std::nullopt,
       absl::StatusCode::kInvalidArgument,
       "Can't open the file /sys/class/qel/qel/device/context_switch_count",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so that a node set by the previous case cannot stand in for one
    // that this case leaves out.
    UsePeriod(kMetricsReportPeriodUs);
    if (c.preemptions) {
      stats_->SetNumbers(kerneldriver::kSysfsPreemptCount, *c.preemptions);
    }
    if (c.context_switches) {
      stats_->SetNumbers(kerneldriver::kSysfsContextSwitchCount,
                         *c.context_switches);
    }
    absl::Status status = reader_->ReportCounters();
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
    // The exact list of expected events: the first node is read in every case, the second only if
    // the first was good, and "counters" follows only on success. With two preemptions the list is
    // just the first read.
    std::vector<std::string> reads = {
        absl::StrCat("numbers ", kerneldriver::kSysfsPreemptCount)};
    if (c.context_switches_read) {
      reads.push_back(
          absl::StrCat("numbers ", kerneldriver::kSysfsContextSwitchCount));
    }
    if (status.ok()) reads.push_back("counters");
    EXPECT_THAT(journal_->Events(), ElementsAreArray(reads));
    if (status.ok()) {
      QelMcuCoreCountersMetrics expected = {};
      for (int i = 0; i < 3; ++i) {
        expected.preempt_count[i] = (*c.preemptions)[i];
        expected.context_switch_count[i] = (*c.context_switches)[i];
      }
      std::vector<QelMcuCoreCountersMetrics> counters = Counters();
      // Exactly one record per report, which carries all three cores.
      ASSERT_EQ(counters.size(), 1u);
      EXPECT_TRUE(SameCounters(counters[0], expected));
    }
    // Taken last in the loop body because Events and Counters lock the same mutex themselves; it
    // is released at the end of the iteration.
    absl::MutexLock lock(&journal_->mu);
    journal_->counters.clear();
  }
}

// Feeds a single line at a time to ReadUsageFile and checks either the parsed record or the
// failure text.
TEST_F(QelMetricsReaderTest,
       UsageLineIsAUidAndSevenTimesSeparatedBySingleBlanks) {
  struct Case {
    const char* line;
    absl::StatusCode code;
    const char* message;  // substring of the failure
    int32_t uid;
    std::vector<int64_t> times;
  };
  const std::string path = kerneldriver::kSysfsDspUsage2;
  // The accepted lines include both ends of int32 for the uid and of int64 for a time; one step
  // past the upper end of either is refused. A trailing blank or a doubled one yields an empty
  // extra piece and so nine values, while the empty line still splits into one. "0x7" fails
  // because the fields are read in base ten.
  const Case kCases[] = {
      {"1000 1 2 3 4 5 6 7",
       absl::StatusCode::kOk,
       "",
       1000,
       {1, 2, 3, 4, 5, 6, 7}},
      {"2147483647 0 0 0 0 0 0 9223372036854775807",
       absl::StatusCode::kOk,
       "",
       2147483647,
       {0, 0, 0, 0, 0, 0, 9223372036854775807}},
      {"-2147483648 -9223372036854775808 -1 0 0 0 0 0",
       absl::StatusCode::kOk,
       "",
       -2147483647 - 1,
       {-9223372036854775807 - 1, -1, 0, 0, 0, 0, 0}},
      {"1000 1 2 3 4 5 6 7 ",
       absl::StatusCode::kInvalidArgument,
       "QelMcuCoreUsageMetric discarded as data in file: "
       "/sys/class/qel/qel/device/dsp_usage_2 is corrupted. Expected 8 "
       "values, got: 9 values",
       0,
       {}},
      {"1000 1 2 3  4 5 6 7",
       absl::StatusCode::kInvalidArgument,
       "Expected 8 values, got: 9 values",
       0,
       {}},
      {"1000 1 2 3 4 5 6",
       absl::StatusCode::kInvalidArgument,
       "Expected 8 values, got: 7 values",
       0,
       {}},
      {"",
       absl::StatusCode::kInvalidArgument,
       "Expected 8 values, got: 1 values",
       0,
       {}},
      {"2147483648 1 2 3 4 5 6 7",
       absl::StatusCode::kInvalidArgument,
       "QEL: Unable to convert application UID to integer. Expected an "
       "integer, found: 2147483648",
       0,
       {}},
      {"app 1 2 3 4 5 6 7",
       absl::StatusCode::kInvalidArgument,
       "found: app",
       0,
       {}},
      {"1000 1 2 3 4 5 6 9223372036854775808",
       absl::StatusCode::kInvalidArgument,
       "QEL: Unable to convert time spent in power state to integer. Expected "
       "an integer, found: 9223372036854775808",
       0,
       {}},
      {"1000 1 x 3 4 5 6 7",
       absl::StatusCode::kInvalidArgument,
       "found: x",
       0,
       {}},
      {"1000 1 2 3 4 5 6 0x7",
       absl::StatusCode::kInvalidArgument,
       "found: 0x7",
       0,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("\"", c.line, "\""));
    UsePeriod(kMetricsReportPeriodUs);
    stats_->SetLines(path, {c.line});
    // The core is an argument and not part of the line, so the record's core_id must be the 2
    // passed here.
    absl::Status status = reader_->ReadUsageFile(path, 2);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
    std::vector<QelMcuCoreUsageMetric> usage = Usage();
    if (status.ok()) {
      ASSERT_EQ(usage.size(), 1u);
      EXPECT_EQ(usage[0].uid, c.uid);
      EXPECT_EQ(usage[0].core_id, 2);
      EXPECT_EQ(Times(usage[0]), c.times);
    } else {
      // The line is parsed as a whole before the logger is called, so a bad last field leaves no
      // partial record.
      EXPECT_THAT(usage, IsEmpty());
    }
    // The event's " rw" ending shows that the node was asked for with read_write set.
    EXPECT_EQ(journal_->Events()[0], absl::StrCat("read ", path, " rw"));
    absl::MutexLock lock(&journal_->mu);
    journal_->usage.clear();
  }
}

// The third line has three fields where eight are needed. By then the first two have been logged,
// and the fourth is never reached.
TEST_F(QelMetricsReaderTest,
       UsageLinesBeforeABadOneAreReportedAndLaterOnesNot) {
  const std::string path = kerneldriver::kSysfsDspUsage1;
  stats_->SetLines(
      path, {"1 1 1 1 1 1 1 1", "2 2 2 2 2 2 2 2", "3 3 3", "4 4 4 4 4 4 4 4"});
  absl::Status status = reader_->ReadUsageFile(path, 1);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  std::vector<QelMcuCoreUsageMetric> usage = Usage();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].uid, 1);
  EXPECT_EQ(usage[1].uid, 2);
  EXPECT_EQ(usage[1].core_id, 1);
}

TEST_F(QelMetricsReaderTest, EmptyUsageNodeReportsNothing) {
  // An empty list is a node that opens and has no lines, unlike a path that was never set, which
  // fails to open.
  stats_->SetLines(kerneldriver::kSysfsDspUsage0, {});
  EXPECT_TRUE(reader_->ReadUsageFile(kerneldriver::kSysfsDspUsage0, 0).ok());
  EXPECT_THAT(Usage(), IsEmpty());
}

// Follows ReportUsage over the three nodes and checks which ones are read and which uids are
// reported before a failure ends it.
TEST_F(QelMetricsReaderTest, UsageReadsTheThreeCoresInOrderAndStopsAtAFailure) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> nodes;  // empty vector: no node
    std::vector<int32_t> uids;                    // reported, in order
    size_t nodes_read;
    bool ok;
  };
  // In the corrupt case the second node's trailing blank makes nine pieces, so uid 10 is reported,
  // 20 is not, and the third node isn't read.
  const Case kCases[] = {
      {"all good",
       {{"10 0 0 0 0 0 0 0", "11 0 0 0 0 0 0 0"},
        {"20 0 0 0 0 0 0 0"},
        {"30 0 0 0 0 0 0 0"}},
       {10, 11, 20, 30},
       3,
       true},
      {"second node corrupt",
       {{"10 0 0 0 0 0 0 0"}, {"20 0 0 0 0 0 0 0 "}, {"30 0 0 0 0 0 0 0"}},
       {10},
       2,
       false},
      {"first node missing",
       {{}, {"20 0 0 0 0 0 0 0"}, {"30 0 0 0 0 0 0 0"}},
       {},
       1,
       false},
  };
  const char* const kPaths[] = {kerneldriver::kSysfsDspUsage0,
                                kerneldriver::kSysfsDspUsage1,
                                kerneldriver::kSysfsDspUsage2};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UsePeriod(kMetricsReportPeriodUs);
    for (int core = 0; core < 3; ++core) {
      // An empty list in the table means that the node is left unset, which makes the fake's
      // ReadLines fail.
      if (!c.nodes[core].empty()) stats_->SetLines(kPaths[core], c.nodes[core]);
    }
    absl::Status status = reader_->ReportUsage();
    EXPECT_EQ(status.ok(), c.ok) << status;
    std::vector<int32_t> uids;
    for (const QelMcuCoreUsageMetric& metric : Usage()) {
      uids.push_back(metric.uid);
      // The uids encode their core in the tens digit: 11 / 10 - 1 is 0, 20 gives 1 and 30 gives 2.
      EXPECT_EQ(metric.core_id, metric.uid / 10 - 1);
    }
    EXPECT_EQ(uids, c.uids);
    std::vector<std::string> reads;
    for (const std::string& event : journal_->Events()) {
      // Drops the "usage" events that lie between the reads, leaving the order of the nodes.
      if (absl::StartsWith(event, "read ")) reads.push_back(event);
    }
    // Fatal on a mismatch, because the loop below indexes kPaths by the number of reads.
    ASSERT_EQ(reads.size(), c.nodes_read);
    for (size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i], absl::StrCat("read ", kPaths[i], " rw"));
    }
    absl::MutexLock lock(&journal_->mu);
    journal_->usage.clear();
  }
}

// Both report methods must hand back the logger's own status code, not one of their own.
TEST_F(QelMetricsReaderTest, LoggerFailuresArePassedOn) {
  WriteGoodNodes();
  logger_->FailWith(
      util::UnavailableError("the metrics library is away", QEL_HERE));
  EXPECT_EQ(reader_->ReportCounters().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(reader_->ReportUsage().code(), absl::StatusCode::kUnavailable);
  // The fake keeps the record although it returns a failure. The count of one shows that
  // ReportUsage gave up there and did not go on to the other nodes.
  EXPECT_EQ(Usage().size(), 1u);  // the first line's call failed
}

// Before Start there is neither a processor nor a task, so Stop has nothing to cancel.
TEST_F(QelMetricsReaderTest, StopBeforeStartIsOk) {
  EXPECT_TRUE(reader_->Stop().ok());
}

// Makes both halves fail in the same run, to show that the second is still attempted and that each
// failure is logged separately.
TEST_F(QelMetricsReaderTest, EachRunReportsBothHalvesAndLogsEachFailure) {
  UsePeriod(20'000);
  // Two numbers where three are needed: the counters half ends after one read, with no "counters"
  // event.
  stats_->SetNumbers(kerneldriver::kSysfsPreemptCount, {1, 2});
  stats_->SetNumbers(kerneldriver::kSysfsContextSwitchCount, {4, 5, 6});
  stats_->SetLines(kerneldriver::kSysfsDspUsage0, {"10 1 2 3 4 5 6 7"});
  stats_->SetLines(kerneldriver::kSysfsDspUsage1, {"bad"});
  qel_testing::ScopedLogCapture capture;
  ASSERT_TRUE(reader_->Start().ok());
  // One run: numbers of one node, a read and a report of usage 0, a read of
  // usage 1 that fails; usage 2 is not read.
  ASSERT_TRUE(journal_->AwaitEvents(4));
  // The fourth event is journalled before its failure is logged. Stop waits for that run, so both
  // log entries are complete when they are looked up below.
  ASSERT_TRUE(reader_->Stop().ok());
  std::vector<std::string> events = journal_->Events();
  // With a period of 20 ms further runs may have added events; the first four belong to the first
  // run.
  events.resize(4);
  EXPECT_THAT(
      events,
      ElementsAre(absl::StrCat("numbers ", kerneldriver::kSysfsPreemptCount),
                  absl::StrCat("read ", kerneldriver::kSysfsDspUsage0, " rw"),
                  "usage",
                  absl::StrCat("read ", kerneldriver::kSysfsDspUsage1, " rw")));
  std::vector<qel_testing::CapturedLog> counters = capture.EntriesContaining(
      "Could not collect & report qel mcu core counter metrics from sysfs "
      "nodes, status: ");
  std::vector<qel_testing::CapturedLog> usage = capture.EntriesContaining(
      "Could not collect & report qel mcu core usage metrics from sysfs "
      "nodes, status: ");
  ASSERT_FALSE(counters.empty());
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(counters[0].severity, absl::LogSeverity::kError);
  EXPECT_THAT(counters[0].text, HasSubstr("got 2 numbers"));
  EXPECT_EQ(usage[0].severity, absl::LogSeverity::kError);
  EXPECT_THAT(usage[0].text, HasSubstr("dsp_usage_1 is corrupted"));
  // Holds for any number of runs, as Stop lets the current one finish both halves.
  EXPECT_EQ(counters.size(), usage.size());  // one of each per run
}

// The period is a day, so a report at Start itself would be the only way for an event to appear
// here.
TEST_F(QelMetricsReaderTest, FirstReportComesOnePeriodAfterStart) {
  UsePeriod(kMetricsReportPeriodUs);
  WriteGoodNodes();
  ASSERT_TRUE(reader_->Start().ok());
  // The wait is expected to time out: 50 ms pass without a single read.
  EXPECT_FALSE(journal_->AwaitEvents(1, absl::Milliseconds(50)));
  EXPECT_TRUE(reader_->Stop().ok());
  EXPECT_THAT(journal_->Events(), IsEmpty());
}

// Holds a run inside the stats reader while Stop is called, and checks that Stop comes back only
// after that run has ended.
TEST_F(QelMetricsReaderTest, StopWaitsForTheRunInProgressAndNoRunFollows) {
  UsePeriod(10'000);
  WriteGoodNodes();
  stats_->BlockNumbersOf(kerneldriver::kSysfsPreemptCount);
  ASSERT_TRUE(reader_->Start().ok());
  ASSERT_TRUE(journal_->AwaitEvents(1));  // the run is inside the stats reader
  // Stop blocks the test's thread, so a second thread has to let the run go on. The short sleep
  // gives Stop time to start waiting first.
  std::thread unblocker([this] {
    absl::SleepFor(absl::Milliseconds(20));
    stats_->Unblock();
  });
  ASSERT_TRUE(reader_->Stop().ok());
  // Stop returned only after the run had reported everything.
  const size_t events_at_stop = journal_->Events().size();
  // A complete run logs one usage record for each of the three nodes, so a remainder would mean
  // that Stop returned in the middle of one.
  EXPECT_EQ(Usage().size() % 3, 0u);
  EXPECT_GE(Counters().size(), 1u);
  unblocker.join();
  // Five periods of 10 ms pass without a new event, so the task is no longer scheduled.
  EXPECT_FALSE(
      journal_->AwaitEvents(events_at_stop + 1, absl::Milliseconds(50)));
}

// Destroys the reader without a call to Stop while a run is blocked; the destructor alone has to
// wait for it.
TEST_F(QelMetricsReaderTest, DestructionLetsTheRunFinishBeforeFreeingItsParts) {
  UsePeriod(10'000);
  WriteGoodNodes();
  stats_->BlockNumbersOf(kerneldriver::kSysfsPreemptCount);
  ASSERT_TRUE(reader_->Start().ok());
  ASSERT_TRUE(journal_->AwaitEvents(1));
  FakeStatsReader* stats = stats_;
  // The reset runs on its own thread because it blocks until the run ends, and the test's thread
  // is needed to unblock that run.
  std::thread destroyer([this] { reader_.reset(); });
  // Nothing may be freed while the run is blocked.
  EXPECT_FALSE(journal_->AwaitEvents(2, absl::Milliseconds(100)));
  // The fake is still alive here: the destructor resets the processor before it frees the stats
  // reader, and the processor is waiting for the blocked run.
  stats->Unblock();
  destroyer.join();
  // Read through journal_, which the fixture also owns; stats_ and logger_ now point to freed
  // objects.
  std::vector<std::string> events = journal_->Events();
  ASSERT_GE(events.size(), 3u);
  // The logger goes first because it is declared after the stats reader and members are destroyed
  // in reverse order. As the last two events, they also show that no report touched the fakes
  // afterwards.
  EXPECT_EQ(events[events.size() - 2], "logger destroyed");
  EXPECT_EQ(events[events.size() - 1], "stats reader destroyed");
  // The timer may have fired again before the thread saw the terminator.
  EXPECT_GE(Counters().size(), 1u);
  // Three usage records for every counters record: each run that began was carried through to its
  // end.
  EXPECT_EQ(Usage().size(), 3 * Counters().size());
}

// The real stats reader over a temporary sysfs tree and the fake metrics
// library, waiting on a logger that passes every record on.
class NotifyingLogger : public host::QelMetricsLoggerInterface {
 public:
  NotifyingLogger(std::unique_ptr<host::QelMetricsLoggerInterface> inner,
                  std::shared_ptr<Journal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  absl::Status LogSystemErrorMetrics(
      const host::QelSystemErrorMetrics& metrics) override {
    return inner_->LogSystemErrorMetrics(metrics);
  }
  absl::Status LogRuntimeVirtualDeviceMetrics(
      const host::QelRuntimeVirtualDeviceMetrics& metrics) override {
    return inner_->LogRuntimeVirtualDeviceMetrics(metrics);
  }
  absl::Status LogRuntimeUserFunctionMetrics(
      const host::QelRuntimeUserFunctionMetrics& metrics) override {
    return inner_->LogRuntimeUserFunctionMetrics(metrics);
  }
  absl::Status LogPowerMetrics(const host::QelPowerMetrics& metrics) override {
    return inner_->LogPowerMetrics(metrics);
  }
  absl::Status LogMcuCoreCountersMetrics(
      const QelMcuCoreCountersMetrics& metrics) override {
    // Passes the record on before journalling, so once an event is seen the library has already
    // been called for it.
    absl::Status status = inner_->LogMcuCoreCountersMetrics(metrics);
    journal_->Add("counters");
    return status;
  }
  absl::Status LogMcuCoreUsageMetrics(
      const QelMcuCoreUsageMetric& metrics) override {
    // The inner logger's status is returned unchanged, so the reader reacts as it would without
    // this wrapper.
    absl::Status status = inner_->LogMcuCoreUsageMetrics(metrics);
    journal_->Add("usage");
    return status;
  }

 private:
  std::unique_ptr<host::QelMetricsLoggerInterface> inner_;
  std::shared_ptr<Journal> journal_;
};

// Picks the recorded calls of one function, in the order they were made. The loop is bounded by
// both the count and the array's capacity, so a count beyond the capacity does not read past the
// end.
std::vector<QelFakeMetricsCall> CallsTo(const QelFakeMetricsState* state,
                                        QelFakeMetricsFunction function) {
  std::vector<QelFakeMetricsCall> calls;
  for (uint32_t i = 0; i < state->call_count && i < QEL_FAKE_METRICS_MAX_CALLS;
       ++i) {
    if (state->calls[i].function == function) calls.push_back(state->calls[i]);
  }
  return calls;
}

// Takes text in sysfs files through the real stats reader, the metrics reader and the real logger
// into the fake library, and compares the records as raw bytes.
TEST(QelMetricsReaderEndToEnd, LibraryReceivesTheCountersAndTheUsageRecords) {
  if (!qel_testing::RunInChildWithMetricsLibrary(
          qel_testing::FakeMetricsLibrary::kFull)) {
    return;
  }
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  qel_testing::FakeSysfs sysfs;
  sysfs.Write("preempt_count", "1 2 3\n");
  sysfs.Write("context_switch_count", "4 5 6\n");
  sysfs.Write("dsp_usage_0", "10010 1 2 3 4 5 6 7\n10020 0 0 0 0 0 0 1\n");
  // An empty node between two filled ones: core 1 adds no record and does not keep core 2 from
  // being read.
  sysfs.Write("dsp_usage_1", "");
  sysfs.Write("dsp_usage_2", "1000 9223372036854775807 6 5 4 3 2 1\n");
  auto journal = std::make_shared<Journal>();
  {
    QelMetricsReader reader(50'000, sysfs.MakeReader(),
                            std::make_unique<NotifyingLogger>(
                                host::MakeQelMetricsLogger(), journal));
    ASSERT_TRUE(reader.Start().ok());
    // One full report makes four events: one for the counters, two for the lines of core 0, none
    // for core 1 and one for core 2.
    ASSERT_TRUE(journal->AwaitEvents(4))
        << "no full report within the deadline";
    // No report runs after Stop returns, so the calls can be read below without the processor's
    // thread adding to them.
    ASSERT_TRUE(reader.Stop().ok());

    std::vector<QelFakeMetricsCall> counters =
        CallsTo(state, kQelFakeLogMcuCoreCounters);
    std::vector<QelFakeMetricsCall> usage =
        CallsTo(state, kQelFakeLogMcuCoreUsage);
    // At least, not exactly: another 50 ms period may have passed before Stop, and only the first
    // report's records are compared.
    ASSERT_GE(counters.size(), 1u);
    ASSERT_GE(usage.size(), 3u);
    const QelMcuCoreCountersMetrics expected_counters = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(counters[0].record_size, sizeof(expected_counters));
    EXPECT_EQ(std::memcmp(counters[0].record, &expected_counters,
                          sizeof(expected_counters)),
              0);
    // In node order, then line order. A core_id of 2 follows directly on 0 because core 1's node
    // is empty.
    const QelMcuCoreUsageMetric expected_usage[] = {
        {10010, 0, {1, 2, 3, 4, 5, 6, 7}},
        {10020, 0, {0, 0, 0, 0, 0, 0, 1}},
        {1000, 2, {9223372036854775807, 6, 5, 4, 3, 2, 1}},
    };
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(usage[i].record_size, sizeof(QelMcuCoreUsageMetric));
      // Compares the whole struct, so a change in its field order or sizes on the way to the
      // library would show.
      EXPECT_EQ(std::memcmp(usage[i].record, &expected_usage[i],
                            sizeof(QelMcuCoreUsageMetric)),
                0);
    }
    // Stop ends the reports but frees nothing; the reader keeps its logger until the scope closes.
    EXPECT_EQ(state->live_loggers, 1);
  }
  // Destroying the reader has freed the wrapper and, with it, the logger inside.
  EXPECT_EQ(state->live_loggers, 0);
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
