/*
 * Exercises the metrics logger against several builds of a fake library: absent, complete, without
 * the MCU functions, with counters only, and missing a required function. Each test runs its body
 * where RunInChildWithMetricsLibrary returns true, so the process-wide function table starts fresh
 * for its variant. The fake library records every call and returns the results the test plants in
 * its state; the tests compare those records and the captured log lines with what the logger
 * should have done. Loggers often live in an inner scope, because their destructor makes the
 * release call that is checked afterwards.
 */
#include "host/metrics/android_qel_metrics_logger.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "base/log_control.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/metrics/qel_error_metrics_collector.h"
#include "testing/fake_metrics_library.h"
#include "testing/log_capture.h"

namespace hardware::vorels::qel::host {
namespace {

using qel_testing::FakeMetricsLibrary;
using qel_testing::RunInChildWithMetricsLibrary;
using qel_testing::ScopedLogCapture;
using ::testing::HasSubstr;

class MetricsLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Level 1 lets the constructor's VLOG(1) explanations reach the log capture, while its VLOG(5)
    // line stays out. The level is global, so the previous one is kept for TearDown.
    previous_level_ = base_logging::SetGlobalVLogLevel(1);
  }
  void TearDown() override {
    base_logging::SetGlobalVLogLevel(previous_level_);
  }

  // Calls recorded by the fake library for `function`.
  static std::vector<QelFakeMetricsCall> CallsTo(QelFakeMetricsState* state,
                                                 int function) {
    // The loop stops at the recorded count or at the array's capacity, whichever is smaller, so a
    // count beyond the capacity never leads to a read past the array. The result holds copies,
    // which later calls into the library do not change.
    std::vector<QelFakeMetricsCall> calls;
    for (uint32_t i = 0;
         i < state->call_count && i < QEL_FAKE_METRICS_MAX_CALLS; ++i) {
      if (state->calls[i].function == function)
        calls.push_back(state->calls[i]);
    }
    return calls;
  }

  // Calls the six operations once each with zeroed records and expects OK whatever state the
  // logger is in. The order matters: FailedLogCallWarnsAndReturnsOk matches the warnings against
  // its table by position.
  static void LogEverything(QelMetricsLoggerInterface& logger) {
    QelSystemErrorMetrics error = {};
    QelRuntimeVirtualDeviceMetrics device = {};
    QelRuntimeUserFunctionMetrics function = {};
    QelPowerMetrics power = {};
    QelMcuCoreCountersMetrics counters = {};
    QelMcuCoreUsageMetric usage = {};
    EXPECT_TRUE(logger.LogSystemErrorMetrics(error).ok());
    EXPECT_TRUE(logger.LogRuntimeVirtualDeviceMetrics(device).ok());
    EXPECT_TRUE(logger.LogRuntimeUserFunctionMetrics(function).ok());
    EXPECT_TRUE(logger.LogPowerMetrics(power).ok());
    EXPECT_TRUE(logger.LogMcuCoreCountersMetrics(counters).ok());
    EXPECT_TRUE(logger.LogMcuCoreUsageMetrics(usage).ok());
  }

  int previous_level_ = 0;
};

TEST_F(MetricsLoggerTest, NoLibraryDisablesQuietly) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kNone)) return;
  ScopedLogCapture capture;
  {
    QelMetricsLogger logger;
    EXPECT_FALSE(logger.enabled());
    LogEverything(logger);
    // The collector builds a logger of its own, which accounts for the second "disabled" line
    // expected below.
    QelErrorMetricsCollector collector(QelSystemErrorMetrics{});
  }
  // With no fake library loaded there is no state block to return.
  EXPECT_EQ(qel_testing::FakeMetricsState(), nullptr);
  std::vector<qel_testing::CapturedLog> entries = capture.entries();
  ASSERT_FALSE(entries.empty());
  // Quiet means that nothing beyond verbosity 1 lines appears: a warning or an error from the
  // disabled operations would fail here.
  for (const qel_testing::CapturedLog& entry : entries) {
    EXPECT_EQ(entry.verbosity, 1) << entry.text;
  }
  std::vector<qel_testing::CapturedLog> disabled =
      capture.EntriesContaining("Telemetry logging disabled:  ");
  ASSERT_EQ(disabled.size(), 2u);  // the logger and the collector's
  // The loader's own error text is part of the message, and it names the library.
  EXPECT_THAT(disabled[0].text, HasSubstr("qel_metrics_logger.so"));
  EXPECT_EQ(disabled[0].text.back(), '.');
}

TEST_F(MetricsLoggerTest, FullLibraryReceivesEveryRecord) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  ScopedLogCapture capture;
  {
    // The inner scope ends the logger before the release checks further down.
    QelMetricsLogger logger;
    ASSERT_TRUE(logger.enabled());
    EXPECT_EQ(state->live_loggers, 1);
    QelSystemErrorMetrics error = {};
    error.error_id = 18;
    error.errno_value = 16;
    error.error_kind = 4;
    QelMcuCoreCountersMetrics counters = {{1, 2, 3}, {4, 5, 6}};
    QelMcuCoreUsageMetric usage = {10010, 2, {1, 2, 3, 4, 5, 6, 7}};
    EXPECT_TRUE(logger.LogSystemErrorMetrics(error).ok());
    EXPECT_TRUE(logger.LogMcuCoreCountersMetrics(counters).ok());
    EXPECT_TRUE(logger.LogMcuCoreUsageMetrics(usage).ok());

    auto created = CallsTo(state, kQelFakeCreate);
    ASSERT_EQ(created.size(), 1u);
    const uintptr_t handle = created[0].handle;
    auto errors = CallsTo(state, kQelFakeLogSystemError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].handle, handle);
    EXPECT_EQ(std::memcmp(errors[0].record, &error, sizeof(error)), 0);
    // Spells out the layout the library receives: little-endian 32-bit values with 18 at offset 0,
    // 16 at offset 4 and 4 at offset 8, then zeros up to 32 bytes. Comparing against the struct
    // alone would not notice a reordered field.
    const uint8_t expected_error[32] = {18, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(std::memcmp(errors[0].record, expected_error, 32), 0);
    auto counter_calls = CallsTo(state, kQelFakeLogMcuCoreCounters);
    ASSERT_EQ(counter_calls.size(), 1u);
    EXPECT_EQ(std::memcmp(counter_calls[0].record, &counters, 24), 0);
    // Byte 12 is where the second group of three 4-byte counters begins, so it holds the low byte
    // of the value 4; padding between the groups would move it.
    EXPECT_EQ(counter_calls[0].record[12], 4);
    auto usage_calls = CallsTo(state, kQelFakeLogMcuCoreUsage);
    ASSERT_EQ(usage_calls.size(), 1u);
    EXPECT_EQ(std::memcmp(usage_calls[0].record, &usage, 64), 0);
    // The logger is still in scope, so a release at this point would be premature.
    EXPECT_TRUE(CallsTo(state, kQelFakeRelease).empty());
  }
  auto released = CallsTo(state, kQelFakeRelease);
  ASSERT_EQ(released.size(), 1u);
  // The handle given out by create has to come back unchanged at release.
  EXPECT_EQ(released[0].handle, CallsTo(state, kQelFakeCreate)[0].handle);
  EXPECT_EQ(state->live_loggers, 0);
  EXPECT_TRUE(capture.EntriesContaining("does not support").empty());
  for (const qel_testing::CapturedLog& entry : capture.entries()) {
    EXPECT_NE(entry.severity, absl::LogSeverity::kWarning) << entry.text;
    EXPECT_NE(entry.severity, absl::LogSeverity::kError) << entry.text;
  }
}

TEST_F(MetricsLoggerTest, LibraryWithoutMcuFunctionsStaysEnabled) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kNoOptional)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  ScopedLogCapture capture;
  // The second round shows that a later construction, which fills the same table again, ends in
  // the same state as the first.
  for (int i = 0; i < 2; ++i) {
    QelMetricsLogger logger;
    EXPECT_TRUE(logger.enabled());
    LogEverything(logger);
  }
  std::vector<qel_testing::CapturedLog> lines = capture.EntriesContaining(
      "qel_metrics_logger.so does not support logging MCU core counter "
      "metrics");
  ASSERT_EQ(lines.size(), 2u);  // once per construction
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
  EXPECT_EQ(lines[0].verbosity, base_logging::LogEntry::kNoVerbosity);
  // The required functions are still called in both rounds, although the MCU operations do
  // nothing.
  EXPECT_EQ(CallsTo(state, kQelFakeLogSystemError).size(), 2u);
  EXPECT_EQ(CallsTo(state, kQelFakeLogPower).size(), 2u);
  // When the counters function is missing, the lookup of the usage function is skipped, so its
  // "returns nullptr" line must not appear.
  EXPECT_TRUE(capture.EntriesContaining("returns nullptr").empty());
}

TEST_F(MetricsLoggerTest, LibraryWithCountersOnlySkipsUsage) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kCountersOnly)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  ScopedLogCapture capture;
  {
    QelMetricsLogger logger;
    EXPECT_TRUE(logger.enabled());
    LogEverything(logger);
  }
  // A missing usage function alone is reported at verbosity 1, not with the INFO line used when
  // the counters function is missing.
  std::vector<qel_testing::CapturedLog> lines = capture.EntriesContaining(
      "QelCapi_LogMcuCoreUsageMetrics returns nullptr.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].verbosity, 1);
  EXPECT_EQ(CallsTo(state, kQelFakeLogMcuCoreCounters).size(), 1u);
  // The usage operation returned OK inside LogEverything without any call reaching the library.
  EXPECT_TRUE(CallsTo(state, kQelFakeLogMcuCoreUsage).empty());
  EXPECT_TRUE(capture.EntriesContaining("does not support").empty());
}

TEST_F(MetricsLoggerTest, MissingRequiredFunctionDisables) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kMissingRequired)) {
    return;
  }
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  ScopedLogCapture capture;
  {
    QelMetricsLogger logger;
    EXPECT_FALSE(logger.enabled());
    LogEverything(logger);
  }
  std::vector<qel_testing::CapturedLog> lines =
      capture.EntriesContaining("returns nullptr.");
  // One line is enough: the constructor returns at the first missing function, so the later ones
  // are never looked up.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "QelCapi_LogSystemErrorMetrics returns nullptr.");
  EXPECT_EQ(lines[0].verbosity, 1);
  // Create and release were found before the failing lookup, but create is called only after the
  // required functions have been resolved.
  EXPECT_EQ(state->call_count, 0u);  // not even create
  EXPECT_TRUE(capture.EntriesContaining("does not support").empty());
}

TEST_F(MetricsLoggerTest, FailedCreateDisablesAndNeverReleases) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  // Any nonzero result from create counts as failure; the fake library returns the value planted
  // here.
  state->results[kQelFakeCreate] = 1;
  ScopedLogCapture capture;
  {
    QelMetricsLogger logger;
    EXPECT_FALSE(logger.enabled());
    LogEverything(logger);
  }
  std::vector<qel_testing::CapturedLog> lines =
      capture.EntriesContaining("Unable to create Metrics Logger");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, " Unable to create Metrics Logger");
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  // A count of 1 rules out both the log operations and a release of the logger that was never
  // created.
  EXPECT_EQ(state->call_count, 1u);  // the create alone
}

TEST_F(MetricsLoggerTest, FailedLogCallWarnsAndReturnsOk) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  struct Case {
    int result;
    absl::StatusCode code;
  };
  // Results 3 and 1 have codes of their own; 7 and -1 show that other values, negative ones
  // included, fall back to internal.
  const Case kCases[] = {{3, absl::StatusCode::kInvalidArgument},
                         {1, absl::StatusCode::kUnavailable},
                         {7, absl::StatusCode::kInternal},
                         {-1, absl::StatusCode::kInternal}};
  struct Operation {
    int function;
    const char* message;
  };
  // Listed in the order in which LogEverything makes its calls, because entry i of the log is
  // compared with row i.
  const Operation kOperations[] = {
      {kQelFakeLogSystemError, "Log Qel System Error metrics failed"},
      {kQelFakeLogRuntimeVirtualDevice,
       "Log Qel Runtime Virtual Device Stats metrics failed"},
      {kQelFakeLogRuntimeUserFunction,
       "Log Qel Runtime Dynamic Library Function Stats metrics failed"},
      {kQelFakeLogPower, "Log Qel Power Stats metrics failed"},
      {kQelFakeLogMcuCoreCounters, "Log Qel mcu core counter metrics failed"},
      {kQelFakeLogMcuCoreUsage, "Log Qel mcu core usage metrics failed"},
  };
  // Built before the capture and before results are planted, so the construction succeeds and its
  // log lines do not count.
  QelMetricsLogger logger;
  ASSERT_TRUE(logger.enabled());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.result);
    // Gives every function id from the first log function upward the same result, so all six
    // operations fail in one pass.
    for (int f = kQelFakeLogSystemError; f < kQelFakeFunctionCount; ++f) {
      state->results[f] = c.result;
    }
    ScopedLogCapture capture;
    LogEverything(logger);
    std::vector<qel_testing::CapturedLog> entries = capture.entries();
    // Exactly one warning per operation; LogEverything has already checked that each of them
    // returned OK.
    ASSERT_EQ(entries.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(entries[i].severity, absl::LogSeverity::kWarning);
      EXPECT_THAT(entries[i].text, HasSubstr(kOperations[i].message));
      EXPECT_THAT(entries[i].text, HasSubstr(absl::StatusCodeToString(c.code)));
    }
  }
  // The planted results are cleared before the logger is destroyed at the end of the test.
  for (int f = kQelFakeLogSystemError; f < kQelFakeFunctionCount; ++f) {
    state->results[f] = 0;
  }
}

TEST_F(MetricsLoggerTest, FailedReleaseLogsError) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  // Planted before the logger exists, since its destructor runs at the end of the one-line scope
  // below.
  state->results[kQelFakeRelease] = 2;
  ScopedLogCapture capture;
  { QelMetricsLogger logger; }
  std::vector<qel_testing::CapturedLog> lines =
      capture.EntriesContaining("Metrics logger failed to destroy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
}

TEST_F(MetricsLoggerTest, CollectorReportsOnDestruction) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  QelSystemErrorMetrics record = {};
  record.error_id = 6;
  record.errno_value = 19;
  record.error_kind = 4;
  {
    // Building the collector creates its logger but sends nothing yet, hence the single call
    // expected while it is alive.
    QelErrorMetricsCollector collector(record);
    record.error_id = 99;  // the collector holds its own copy
    ASSERT_EQ(state->call_count, 1u);
    EXPECT_EQ(state->calls[0].function, kQelFakeCreate);
  }
  // The destructor adds two calls, first the record and then the release, which brings the count
  // from 1 to 3.
  ASSERT_EQ(state->call_count, 3u);
  EXPECT_EQ(state->calls[1].function, kQelFakeLogSystemError);
  EXPECT_EQ(state->calls[2].function, kQelFakeRelease);
  int32_t id = 0;
  // The first four bytes of the record are error_id. Reading 6 and not 99 proves that the later
  // change to the local record did not reach the library.
  std::memcpy(&id, state->calls[1].record, 4);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(state->live_loggers, 0);
}

// Loggers built, used and dropped on many threads at once share the
// process-wide entry points.
TEST_F(MetricsLoggerTest, ConcurrentLoggersShareTheTable) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Thread 0 keeps calling through this logger while the other seven build theirs and rewrite the
  // shared table, which is the overlap under test.
  QelMetricsLogger long_lived;
  ASSERT_TRUE(long_lived.enabled());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads are running. The
    // logger is captured by reference and outlives the threads, which are joined before the test
    // ends.
    threads.emplace_back([&long_lived, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t == 0) {
          QelMcuCoreCountersMetrics counters = {};
          EXPECT_TRUE(long_lived.LogMcuCoreCountersMetrics(counters).ok());
        } else {
          std::unique_ptr<QelMetricsLoggerInterface> logger =
              MakeQelMetricsLogger();
          QelSystemErrorMetrics error = {};
          EXPECT_TRUE(logger->LogSystemErrorMetrics(error).ok());
        }
      }
    });
  }
  // The counts are read only after every thread has finished. With 8 threads and 20 rounds the
  // total is 1 + 20 + 7 * 20 * 3 = 441 calls.
  for (std::thread& thread : threads) thread.join();
  // Per logger: create, log, release; plus the long-lived create and logs.
  EXPECT_EQ(state->call_count,
            static_cast<uint32_t>(1 + kRounds + (kThreads - 1) * kRounds * 3));
  // The 140 short-lived loggers were each released in their own round, so only long_lived remains.
  EXPECT_EQ(state->live_loggers, 1);
}

}  // namespace
}  // namespace hardware::vorels::qel::host
