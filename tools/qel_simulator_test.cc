#include "tools/qel_simulator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/trace_check.h"
#include "testing/trace_decoding.h"

namespace qel_simulator {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the simulator briefly, its trace going to `trace_path`; returns its
// summary and stores its exit code.
std::string RunBriefly(Options options, const std::string& trace_path,
                       int* exit_code) {
  options.duration_s = 0.5;
  options.rate = 4000;
  options.quiet = true;
  options.trace_path = trace_path;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  *exit_code = Run(options, out);
  std::fclose(out);
  std::string summary(text, size);
  std::free(text);
  return summary;
}

// The number that follows `label` in `summary`, or -1.
int64_t NumberAfter(absl::string_view summary, absl::string_view label) {
  const size_t at = summary.find(label);
  if (at == absl::string_view::npos) return -1;
  absl::string_view rest = summary.substr(at + label.size());
  size_t digits = 0;
  while (digits < rest.size() && absl::ascii_isdigit(rest[digits])) ++digits;
  int64_t value = -1;
  if (!absl::SimpleAtoi(rest.substr(0, digits), &value)) return -1;
  return value;
}

TEST(QelSimulatorTest, ShortRunLosesNothingAndLeavesTheDriverClean) {
  qel_testing::ScopedLogCapture capture;
  int exit_code = -1;
  const qel_testing::ScopedTempDir dir("qel_simulator_test");
  const std::string trace_path = dir.PathOf("trace.pftrace");
  const std::string summary = RunBriefly(Options(), trace_path, &exit_code);

  EXPECT_EQ(exit_code, 0) << summary;
  EXPECT_THAT(summary, HasSubstr("dropped: 0 packets refused by full slices, "
                                 "0 log lines and 0 trace events missing"));
  EXPECT_THAT(summary,
              HasSubstr("MCU dropped: 0 log and 0 trace entries refused by "
                        "full rings, 0 log lines and 0 trace lines missing; "
                        "rings drained: yes"));
  EXPECT_THAT(summary, HasSubstr("driver clean after release: yes"));
  EXPECT_THAT(summary, HasSubstr("unreported losses: none\n"));
  EXPECT_THAT(summary, HasSubstr(" trace packets (0 chunks, 0 of them "
                                 "overwritten) lost by the session's buffer"));

  const int64_t logs_written =
      NumberAfter(summary, "MCU log entries written: ");
  EXPECT_GT(logs_written, 0) << summary;
  EXPECT_EQ(NumberAfter(summary, "MCU log lines seen (QEL_MCU): "),
            logs_written)
      << summary;
  const int64_t traces_logged =
      NumberAfter(summary, "MCU trace lines logged: ");
  EXPECT_GT(traces_logged, NumberAfter(summary, "MCU trace entries written: "))
      << "no command summaries in\n"
      << summary;
  EXPECT_EQ(NumberAfter(summary, "MCU trace lines logged: " +
                                     std::to_string(traces_logged) + " of "),
            traces_logged)
      << summary;

  // The stream is one the trace reader accepts whole: every kind of line,
  // no command out of order.
  EXPECT_THAT(capture.EntriesContaining(" MHz - Cluster "), Not(IsEmpty()));
  EXPECT_THAT(capture.EntriesContaining(" - Priority: "), Not(IsEmpty()));
  EXPECT_THAT(capture.EntriesContaining("Command trace in unexpected state"),
              IsEmpty());

  // The trace file reads as written by the trace processor's rules: slices
  // that follow each other on each core, flows begun before they end.
  std::ifstream file(trace_path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const qel_testing::TraceCheck check =
      qel_testing::CheckTrace(qel_testing::DecodeTracePackets(bytes.str()));
  EXPECT_THAT(check.problems, IsEmpty());
  EXPECT_EQ(check.problem_count, 0u);
  EXPECT_GT(check.slices, 0u);
  EXPECT_GT(check.flows_ended, 0u);
  EXPECT_EQ(check.flows_ended, check.flows_begun);
  EXPECT_THAT(summary,
              HasSubstr("trace problems by the trace processor's rules: 0\n"));
  EXPECT_THAT(summary,
              HasSubstr(absl::StrCat("trace events kept: ", check.events,
                                     ", 0 before their track's first "
                                     "descriptor (on 0 tracks), 0 halves of "
                                     "slices or flows whose other half was "
                                     "lost, 0 thread tracks without")));
  const std::string holds = absl::StrFormat(
      "trace holds (written): %d (%d) slices, %d (%d) flows begun and %d (%d) "
      "ended; tracks %d (%d) processes, %d (%d) threads, %d (%d) counters",
      check.slices, check.slices, check.flows_begun, check.flows_begun,
      check.flows_ended, check.flows_ended, check.process_tracks,
      check.process_tracks, check.thread_tracks, check.thread_tracks,
      check.counter_tracks, check.counter_tracks);
  EXPECT_THAT(summary, HasSubstr(holds));
}

// A buffer far smaller than the run's trace: the session loses most of it,
// says so, and the run passes on what is kept. Kept by DISCARD: the start,
// every event described.
TEST(QelSimulatorTest, ATraceBufferThatOverflowsCostsOnlyWhatItReports) {
  using FillPolicy = perfetto_service::TracingSession::FillPolicy;
  for (const FillPolicy policy :
       {FillPolicy::kRingBuffer, FillPolicy::kDiscard}) {
    SCOPED_TRACE(policy == FillPolicy::kDiscard ? "discard" : "ring");
    Options options;
    options.buffer_kb = 64;  // two of the writer's chunks
    options.fill_policy = policy;
    options.clear_period_ms = 50;
    int exit_code = -1;
    const qel_testing::ScopedTempDir dir("qel_simulator_test");
    const std::string summary =
        RunBriefly(options, dir.PathOf("trace.pftrace"), &exit_code);

    EXPECT_EQ(exit_code, 0) << summary;
    EXPECT_THAT(summary, HasSubstr("unreported losses: none\n"));
    EXPECT_THAT(
        summary,
        HasSubstr("trace problems by the trace processor's rules: 0\n"));
    EXPECT_GT(NumberAfter(summary, " trace events missing, "), 0) << summary;
    EXPECT_GT(NumberAfter(summary, "trace events kept: "), 0) << summary;
    if (policy == FillPolicy::kDiscard) {
      EXPECT_THAT(summary, HasSubstr(", 0 before their track's first"));
      EXPECT_THAT(summary, HasSubstr(" 0 of them overwritten)"));
    }
  }
}

TEST(QelSimulatorTest, ALossNobodyReportedFailsTheRun) {
  struct Case {
    const char* name;
    LossAccount account;
    const char* unreported;  // "" when every loss was reported
  };
  LossAccount clean;
  LossAccount trace_lost = clean;
  trace_lost.trace_events_missing = 40;
  trace_lost.trace_shows_loss = true;
  LossAccount session_reported = trace_lost;
  session_reported.session_lost_packets = 40;
  LossAccount session_reported_less = trace_lost;
  session_reported_less.session_lost_packets = 30;
  LossAccount undescribed_only = clean;
  undescribed_only.trace_shows_loss = true;
  LossAccount lines = clean;
  lines.log_lines_missing = 1;
  LossAccount mcu_lines = clean;
  mcu_lines.mcu_log_lines_missing = 2;
  LossAccount mcu_traces = clean;
  mcu_traces.mcu_trace_lines_missing = 25;
  mcu_traces.mcu_traces_dropped = 10;
  mcu_traces.mcu_commands_dropped = 5;
  LossAccount mcu_traces_beyond = mcu_traces;
  mcu_traces_beyond.mcu_trace_lines_missing = 26;
  const Case kCases[] = {
      {"nothing lost", clean, ""},
      {"trace events lost, none reported", trace_lost,
       "trace events, with no loss reported by the session; 40 trace events"},
      {"trace events lost and reported", session_reported, ""},
      {"more trace events lost than reported", session_reported_less,
       "10 trace events beyond the packets the session lost"},
      {"undescribed events without a loss", undescribed_only,
       "no loss reported by the session"},
      {"log lines", lines, "1 log lines"},
      {"MCU log lines", mcu_lines, "2 MCU log lines"},
      {"MCU trace lines the reader's drops cost", mcu_traces, ""},
      {"MCU trace lines beyond them", mcu_traces_beyond,
       "1 MCU trace lines beyond"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> unreported = UnreportedLosses(c.account);
    if (*c.unreported == '\0') {
      EXPECT_THAT(unreported, IsEmpty());
    } else {
      EXPECT_THAT(absl::StrJoin(unreported, "; "), HasSubstr(c.unreported));
    }
  }
}

TEST(QelSimulatorTest, CountsWhatTheTraceReaderSaysItDropped) {
  struct Case {
    const char* warning;
    uint64_t traces;
    uint64_t commands;
  };
  const Case kCases[] = {
      {"Dropped 12 MCU traces that did not fit the queue of at most 65536 "
       "traces and 16777216 bytes of names waiting for a flush.",
       12, 0},
      {"Dropped 7 of the oldest MCU traces: at most 65536 traces and "
       "16777216 bytes of names wait for a flush.",
       7, 0},
      {"Dropped 3 MCU commands: at most 4096 commands are tracked at once.", 0,
       3},
      {"Dropped 5 log lines", 0, 0},
      {"Command trace in unexpected state for InferenceEnd 9", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.warning);
    uint64_t traces = 1;
    uint64_t commands = 1;
    CountTraceReaderDrops(c.warning, &traces, &commands);
    EXPECT_EQ(traces, 1 + c.traces);
    EXPECT_EQ(commands, 1 + c.commands);
  }
}

TEST(QelSimulatorTest, ParsesTheTraceSessionArguments) {
  using FillPolicy = perfetto_service::TracingSession::FillPolicy;
  const Options defaults;
  EXPECT_EQ(defaults.fill_policy, FillPolicy::kRingBuffer);
  EXPECT_GT(defaults.clear_period_ms, 0u);
  EXPECT_GE(defaults.buffer_kb, 1024u);
  struct Case {
    std::vector<std::string> args;
    bool valid;
    size_t buffer_kb = 0;
    FillPolicy policy = FillPolicy::kRingBuffer;
    uint32_t clear_period_ms = 0;
  };
  const Case kCases[] = {
      {{},
       true,
       defaults.buffer_kb,
       defaults.fill_policy,
       defaults.clear_period_ms},
      {{"--buffer-kb=1024", "--fill-policy=discard", "--clear-period-ms=0"},
       true,
       1024,
       FillPolicy::kDiscard,
       0},
      {{"--fill-policy=discard", "--fill-policy=ring"},
       true,
       defaults.buffer_kb,
       FillPolicy::kRingBuffer,
       defaults.clear_period_ms},
      {{"--buffer-kb=0"}, false},
      {{"--buffer-kb=-1"}, false},
      {{"--buffer-kb=18014398509481984"}, false},  // 2^54 KiB: no byte count
      {{"--fill-policy=wrap"}, false},
      {{"--clear-period-ms=-5"}, false},
      {{"--clear-period-ms=x"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::vector<char*> argv = {const_cast<char*>("qel_simulator")};
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) argv.push_back(arg.data());
    Options options;
    ASSERT_EQ(ParseArgs(static_cast<int>(argv.size()), argv.data(), &options),
              c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(options.buffer_kb, c.buffer_kb);
    EXPECT_EQ(options.fill_policy, c.policy);
    EXPECT_EQ(options.clear_period_ms, c.clear_period_ms);
  }
  // --help names the defaults it runs with.
  std::string help_arg = "--help";
  char* argv[] = {const_cast<char*>("qel_simulator"), help_arg.data()};
  Options options;
  ASSERT_TRUE(ParseArgs(2, argv, &options));
  EXPECT_TRUE(options.help);
  EXPECT_THAT(Help(), HasSubstr(absl::StrCat("(", defaults.buffer_kb, ")")));
  EXPECT_THAT(Help(), HasSubstr(absl::StrCat("(", defaults.clear_period_ms,
                                             "; 0: none)")));
  EXPECT_THAT(Help(), HasSubstr("ring, the default"));
}

// The two values of the summary line that starts with `label`:
// "<label> reported <a>, device counted <b>".
std::pair<std::string, std::string> ReportedAndCounted(
    absl::string_view summary, absl::string_view label) {
  const size_t at = summary.find(absl::StrCat(label, " reported "));
  if (at == absl::string_view::npos) return {"(none)", "(none)"};
  absl::string_view line = summary.substr(at);
  line = line.substr(0, line.find('\n'));
  line.remove_prefix(line.find(" reported ") + std::strlen(" reported "));
  const size_t comma = line.find(", device counted ");
  if (comma == absl::string_view::npos) return {"(none)", "(none)"};
  return {std::string(line.substr(0, comma)),
          std::string(line.substr(comma + std::strlen(", device counted ")))};
}

TEST(QelSimulatorTest, MetricsReportGivesTheLibraryWhatTheDeviceCounted) {
  const qel_testing::ScopedTempDir dir("qel_simulator_test");
  int exit_code = -1;
  const std::string summary =
      RunBriefly(Options(), dir.PathOf("trace.pftrace"), &exit_code);

  EXPECT_EQ(exit_code, 0) << summary;
  EXPECT_GE(NumberAfter(summary, "metrics reports: "), 2) << summary;
  EXPECT_GE(NumberAfter(summary, "the metrics library received "), 1)
      << summary;
  const int64_t usage_records =
      NumberAfter(summary, absl::StrCat("the metrics library received ",
                                        NumberAfter(summary,
                                                    "the metrics library "
                                                    "received "),
                                        " counter, "));
  EXPECT_GT(usage_records, 0) << summary;

  const auto [preempt_reported, preempt_counted] =
      ReportedAndCounted(summary, "  preemptions      ");
  EXPECT_EQ(preempt_reported, preempt_counted) << summary;
  const auto [switches_reported, switches_counted] =
      ReportedAndCounted(summary, "  context switches ");
  EXPECT_EQ(switches_reported, switches_counted) << summary;
  EXPECT_NE(switches_counted, "0 0 0") << summary;
  const auto [usage_reported, usage_counted] =
      ReportedAndCounted(summary, "  usage            ");
  EXPECT_EQ(NumberAfter(usage_reported, ""), NumberAfter(usage_counted, ""))
      << summary;
  EXPECT_GT(NumberAfter(usage_counted, ""), 0) << summary;
  EXPECT_THAT(summary, HasSubstr("metrics report matches the device: yes\n"));
}

TEST(QelSimulatorTest, WithoutMcuStreamsTheSummaryHasNoMcuPart) {
  Options options;
  options.mcu = false;
  int exit_code = -1;
  const qel_testing::ScopedTempDir dir("qel_simulator_test");
  const std::string summary =
      RunBriefly(options, dir.PathOf("trace.pftrace"), &exit_code);

  EXPECT_EQ(exit_code, 0) << summary;
  EXPECT_THAT(summary, Not(HasSubstr("MCU")));
  EXPECT_THAT(summary, HasSubstr("driver clean after release: yes"));
}

TEST(QelSimulatorTest, HostileFirmwareCostsOnlyWhatItBreaks) {
  qel_testing::ScopedLogCapture capture;
  Options options;
  options.faults = true;
  int exit_code = -1;
  const qel_testing::ScopedTempDir dir("qel_simulator_test");
  const std::string summary =
      RunBriefly(options, dir.PathOf("trace.pftrace"), &exit_code);

  EXPECT_EQ(exit_code, 0) << summary;
  const int64_t write_index_faults = NumberAfter(summary, "faults injected: ");
  EXPECT_GT(write_index_faults, 0) << summary;
  const int64_t bad_entries = NumberAfter(
      summary,
      absl::StrCat(write_index_faults, " write_index off the packet chain, "));
  EXPECT_GT(bad_entries, 0) << summary;
  EXPECT_EQ(NumberAfter(summary, "losses reported: "), write_index_faults)
      << summary;
  EXPECT_EQ(NumberAfter(summary, "bytes), "), bad_entries) << summary;
  const int64_t markers = NumberAfter(summary, "library kept running: ");
  EXPECT_GT(markers, 0) << summary;
  EXPECT_EQ(NumberAfter(summary, absl::StrCat("library kept running: ", markers,
                                              " of ")),
            markers)
      << summary;
  EXPECT_THAT(summary, HasSubstr("driver clean after release: yes"));
}

}  // namespace
}  // namespace qel_simulator
