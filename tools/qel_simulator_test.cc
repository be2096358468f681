/*
 * Runs the whole simulator, inside the test and as a separate program, and judges it by the
 * summary it prints, its exit code and the trace file it leaves. In-process runs share a helper
 * that makes a half-second run and returns the summary, from which small parsers take numbers by
 * the label before them; labels here and in the summary must therefore agree. The trace file is
 * decoded independently and its counts are compared with the printed ones. Other tests give
 * hand-made figures to the functions that judge losses and word the results, with no run at all.
 */
#include "tools/qel_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/trace_check.h"
#include "testing/trace_decoding.h"
#include "tools/qel_simulator_args.h"
#include "tools/qel_simulator_stop.h"

namespace qel_simulator {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the simulator briefly at `rate` packets a second, its trace going to
// `trace_path`; returns its summary and stores its exit code.
std::string RunBriefly(Options options, const std::string& trace_path,
                       int* exit_code, double rate = 4000) {
  // These four fields replace what the caller set, while others, such as the buffer size, the MCU
  // switch and the faults mode, pass through. The options go straight to Run without ParseArgs, so
  // combinations that the command line refuses, such as faults with a trace path, can be used
  // here.
  options.duration_s = 0.5;
  options.rate = rate;
  options.quiet = true;
  options.trace_path = trace_path;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  *exit_code = Run(options, out);
  // The stream must be closed before `text` and `size` are read, since open_memstream brings them
  // up to date only on a flush or close. The buffer then belongs to the caller, hence the free
  // after the copy.
  std::fclose(out);
  std::string summary(text, size);
  std::free(text);
  return summary;
}

// What the trace processor's rules make of the trace file at `path`.
qel_testing::TraceCheck CheckTraceFile(const std::string& path) {
  // A file that cannot be read gives no bytes rather than an error, so callers also check that the
  // trace holds something.
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return qel_testing::CheckTrace(qel_testing::DecodeTracePackets(bytes.str()));
}

// The number that follows `label` in `summary`, or -1.
int64_t NumberAfter(absl::string_view summary, absl::string_view label) {
  // The first occurrence of the label counts, so a label must be long enough to be found in the
  // right place first.
  const size_t at = summary.find(label);
  if (at == absl::string_view::npos) return -1;
  absl::string_view rest = summary.substr(at + label.size());
  size_t digits = 0;
  while (digits < rest.size() && absl::ascii_isdigit(rest[digits])) ++digits;
  // Failure gives -1, which a test can tell from a printed 0. Reading stops at the first character
  // that is not a digit, so "0.5" would give 0.
  int64_t value = -1;
  if (!absl::SimpleAtoi(rest.substr(0, digits), &value)) return -1;
  return value;
}

TEST(QelSimulatorTest, ShortRunLosesNothingAndLeavesTheDriverClean) {
  // Made before the run, as the trace reader's log lines are examined after it.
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
  // Must come before the comparison: if both labels were missing from the summary, both numbers
  // would be -1 and would count as equal.
  EXPECT_GT(logs_written, 0) << summary;
  EXPECT_EQ(NumberAfter(summary, "MCU log lines seen (QEL_MCU): "),
            logs_written)
      << summary;
  const int64_t traces_logged =
      NumberAfter(summary, "MCU trace lines logged: ");
  // The comparison is strict because the reader logs a summary line for a command in addition to
  // the lines for the entries written.
  EXPECT_GT(traces_logged, NumberAfter(summary, "MCU trace entries written: "))
      << "no command summaries in\n"
      << summary;
  // The number logged becomes part of the label, so this reads the second figure of "N of M" and
  // requires it to equal the first.
  EXPECT_EQ(NumberAfter(summary, "MCU trace lines logged: " +
                                     std::to_string(traces_logged) + " of "),
            traces_logged)
      << summary;

  // The stream is one the trace reader accepts whole: every kind of line,
  // no command out of order.
  EXPECT_THAT(capture.EntriesContaining(" MHz - Cluster "), Not(IsEmpty()));
  EXPECT_THAT(capture.EntriesContaining(" - Priority: "), Not(IsEmpty()));
  // An entry lost or read out of order would leave the reader's view of a command in the wrong
  // state, which it reports with this message.
  EXPECT_THAT(capture.EntriesContaining("Command trace in unexpected state"),
              IsEmpty());

  // The trace file reads as written by the trace processor's rules: slices
  // that follow each other on each core, flows begun before they end.
  const qel_testing::TraceCheck check = CheckTraceFile(trace_path);
  EXPECT_THAT(check.problems, IsEmpty());
  EXPECT_EQ(check.problem_count, 0u);
  // Without something in the trace, the empty list of problems above would prove nothing.
  EXPECT_GT(check.slices, 0u);
  EXPECT_GT(check.flows_ended, 0u);
  // A flow still open when the run stops has to be closed too, otherwise the two counts differ.
  EXPECT_EQ(check.flows_ended, check.flows_begun);
  EXPECT_THAT(summary,
              HasSubstr("trace problems by the trace processor's rules: 0\n"));
  EXPECT_EQ(check.readable_events, check.events);
  EXPECT_THAT(summary,
              HasSubstr(absl::StrCat("trace readable: 100 % of ", check.events,
                                     " kept trace events; complete\n")));
  EXPECT_THAT(summary,
              HasSubstr(absl::StrCat("trace events kept: ", check.events,
                                     ", 0 before their track's first "
                                     "descriptor (on 0 tracks), 0 halves of "
                                     "slices or flows whose other half was "
                                     "lost, 0 thread tracks without")));
  // Nothing was lost, so the number held and the number written are the same in each pair, and one
  // count from the decoded file serves for both.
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

    // Losing most of the trace does not fail a run; a loss that the session does not account for
    // would.
    EXPECT_EQ(exit_code, 0) << summary;
    EXPECT_THAT(summary, HasSubstr("unreported losses: none\n"));
    EXPECT_THAT(
        summary,
        HasSubstr("trace problems by the trace processor's rules: 0\n"));
    // Shows that the buffer really overflowed, without which the other expectations would hold
    // trivially.
    EXPECT_GT(NumberAfter(summary, " trace events missing, "), 0) << summary;
    EXPECT_GT(NumberAfter(summary, "trace events kept: "), 0) << summary;
    // A discarding buffer refuses new chunks once it is full and leaves the old ones alone. The
    // descriptors written at the start survive, and the overwritten count stays 0.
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
  // The accounts are copies of one another with a field or two changed, so a row that fails points
  // to the rule behind that field.
  LossAccount clean;
  LossAccount trace_lost = clean;
  trace_lost.trace_events_missing = 40;
  trace_lost.trace_shows_loss = true;
  LossAccount session_reported = trace_lost;
  // The session admits 40 lost packets for 40 missing events, which covers them; with 30, as in
  // the next account, 10 remain unexplained.
  session_reported.session_lost_packets = 40;
  LossAccount session_reported_less = trace_lost;
  session_reported_less.session_lost_packets = 30;
  // No event is missing by count, yet the trace shows signs of loss and the session reported none,
  // which must be flagged too.
  LossAccount undescribed_only = clean;
  undescribed_only.trace_shows_loss = true;
  LossAccount lines = clean;
  lines.log_lines_missing = 1;
  LossAccount mcu_lines = clean;
  mcu_lines.mcu_log_lines_missing = 2;
  LossAccount mcu_traces = clean;
  // 10 dropped traces and 5 dropped commands account for exactly 25 missing lines. The account
  // after this one has 26, so a single line is left over.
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
      // One account can give several messages. They are joined, so an expected text may run across
      // the "; " between two of them.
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
  // The messages also contain limits, such as 65536 and 4096, which must not be mistaken for the
  // number dropped. The last two rows are warnings of another kind and must leave both counts as
  // they were.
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
    // Starting at 1 shows that the function adds to the counts instead of setting them: 12 dropped
    // traces must give 13.
    uint64_t traces = 1;
    uint64_t commands = 1;
    CountTraceReaderDrops(c.warning, &traces, &commands);
    EXPECT_EQ(traces, 1 + c.traces);
    EXPECT_EQ(commands, 1 + c.commands);
  }
}

TEST(QelSimulatorTest, TheReadableLineSaysWhatToChange) {
  // The base case, with everything kept and readable; the later ones change what they need. The
  // buffer holds 8000 ms here, longer than both periods, so there is nothing to advise.
  TraceReadability clean;
  clean.events_kept = 500;
  clean.events_readable = 500;
  clean.clear_period_ms = 1000;
  clean.file_write_period_ms = 5000;
  clean.buffer_holds_ms = 8000;
  TraceReadability wrapped = clean;
  // 71 of 500 is the 14.2 % expected below, and the other 429 are the events whose descriptors
  // were lost.
  wrapped.events_readable = 71;
  wrapped.lost_packets = 9000;
  // Equal to the lost packets, so the whole loss is put down to the ring overwriting and none to
  // refusal.
  wrapped.overwritten_packets = 9000;
  wrapped.buffer_holds_ms = 260;
  TraceReadability wrapped_cleared_often = wrapped;
  // 100 ms is already below the 260 ms the buffer holds, so the advice has to change from "below"
  // to "further below". 499 of 500 gives 99.8 %.
  wrapped_cleared_often.clear_period_ms = 100;
  wrapped_cleared_often.events_readable = 499;
  TraceReadability at_end = wrapped;
  // With 0 the file is written once, at the end, and the text has to say so in place of a period.
  // Everything kept is readable, and the trace is still called incomplete.
  at_end.file_write_period_ms = 0;
  at_end.events_readable = 500;
  TraceReadability refused = clean;
  // Packets were lost but none overwritten, so the session must have refused them, and the advice
  // names the buffer size alone.
  refused.lost_packets = 30;
  refused.buffer_holds_ms = -1;
  TraceReadability missing = clean;
  missing.events_missing = 4;
  // No events at all: the line must say so instead of working out a percentage of zero.
  TraceReadability empty;
  struct Case {
    const char* name;
    TraceReadability trace;
    std::vector<std::string> says;
  };
  const Case kCases[] = {
      {"clean",
       clean,
       {"trace readable: 100 % of 500 kept trace events; "
        "complete"}},
      {"wrapped",
       wrapped,
       {"trace readable: 14.2 % of 500 kept trace events; incomplete: ",
        "the ring overwrote 9000 packets",
        "(written every 5000 ms): a larger --buffer-kb, or a "
        "--file-write-period-ms below the ~260 ms the buffer holds",
        "429 kept events whose track descriptors were lost: a "
        "--clear-period-ms below the ~260 ms the buffer holds"}},
      {"wrapped, cleared well within what the buffer holds",
       wrapped_cleared_often,
       {"trace readable: 99.8 % ",
        "a --clear-period-ms further below the ~260 ms the buffer holds, or "
        "a larger --buffer-kb"}},
      {"written only at the end, all readable",
       at_end,
       {"trace readable: 100 % of 500 kept trace events; incomplete: the "
        "ring overwrote 9000 packets, as what came between two file writes "
        "did not fit (the file is written only at the end): "}},
      {"refused",
       refused,
       {"incomplete: the session refused 30 packets: a larger --buffer-kb"}},
      {"missing", missing, {"incomplete: 4 written events missing"}},
      {"empty", empty, {"trace readable: no trace events kept; complete"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string line = TraceReadableLine(c.trace);
    for (const std::string& part : c.says) {
      EXPECT_THAT(line, HasSubstr(part));
    }
    // "incomplete" contains "complete", so both searches are needed to tell them apart. Only the
    // two rows named here may be called complete.
    EXPECT_EQ(absl::StrContains(line, "complete") &&
                  !absl::StrContains(line, "incomplete"),
              std::string(c.name) == "clean" || std::string(c.name) == "empty");
  }
}

// A ring that wraps on purpose, its file written only at the end: cleared
// well within what the buffer holds (about 40 ms of the faster stream), the
// trace processor reads most of what is kept; never cleared, little of it,
// and the summary says what to change. The faster stream writes four to six
// times what the ring holds, so it wraps on a machine that keeps a fraction
// of its pace. Written into the file often enough, a ring does not wrap
// (barring a stall longer than it holds) and its trace is complete.
TEST(QelSimulatorTest, AWrappingRingIsReadableAsItsClearPeriodPromises) {
  struct Case {
    size_t buffer_kb;
    uint32_t file_write_period_ms;
    uint32_t clear_period_ms;
    double rate;
    bool wraps;           // surely
    double min_readable;  // percent
    double max_readable;
  };
  // The first two rows differ only in the clear period, 5 ms against none, so the gap between at
  // least 70 % and at most 50 % readable comes from repeating the descriptors. The third writes
  // its file every 50 ms and may still wrap if the machine stalls, so it has no strict expectation
  // of its own.
  const Case kCases[] = {
      {64, 0, 5, 16000, true, 70, 100},
      {64, 0, 0, 16000, true, 0, 50},
      {128, 50, 20, 4000, false, 0, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.buffer_kb, " KiB, file written every ",
                              c.file_write_period_ms, " ms, cleared every ",
                              c.clear_period_ms, " ms, ", c.rate,
                              " packets/s"));
    Options options;
    options.buffer_kb = c.buffer_kb;
    options.file_write_period_ms = c.file_write_period_ms;
    options.clear_period_ms = c.clear_period_ms;
    int exit_code = -1;
    const qel_testing::ScopedTempDir dir("qel_simulator_test");
    const std::string summary =
        RunBriefly(options, dir.PathOf("trace.pftrace"), &exit_code, c.rate);
    EXPECT_EQ(exit_code, 0) << summary;
    // The overwritten count is the second number in "(N chunks, M of them overwritten)", so the
    // label is the text between the two.
    const int64_t overwritten = NumberAfter(summary, " chunks, ");
    if (c.wraps) {
      EXPECT_GT(overwritten, 0) << summary;
    }
    const size_t at = summary.find("trace readable: ");
    ASSERT_NE(at, std::string::npos) << summary;
    // Cut to a single line, so that the checks on its ending and its advice cannot match text
    // further down.
    const absl::string_view line =
        absl::string_view(summary).substr(at, summary.find('\n', at) - at);
    // 16 is the length of "trace readable: ", so the figure starts here and runs to the next
    // space. When no events were kept a word stands there, and the conversion fails the test.
    const absl::string_view figure = line.substr(16);
    double readable = -1;
    ASSERT_TRUE(
        absl::SimpleAtod(figure.substr(0, figure.find(' ')), &readable));
    EXPECT_GE(readable, c.min_readable) << summary;
    EXPECT_LE(readable, c.max_readable) << summary;
    if (c.clear_period_ms == 0) {
      EXPECT_THAT(line, HasSubstr("a --clear-period-ms below"));
    }
    // Compares two conditions: the line must end in "complete" exactly when nothing was
    // overwritten. The third row therefore passes whether or not its ring wrapped.
    EXPECT_EQ(absl::EndsWith(line, "; complete"), overwritten == 0) << line;
    if (overwritten == 0) {
      EXPECT_EQ(readable, 100) << line;
    }
  }
}

// The two values of the summary line that starts with `label`:
// "<label> reported <a>, device counted <b>".
std::pair<std::string, std::string> ReportedAndCounted(
    absl::string_view summary, absl::string_view label) {
  // For "  context switches  reported 4 0 1, device counted 4 0 1" the result is the pair "4 0 1"
  // and "4 0 1". The values stay text, since a line may carry several numbers.
  const size_t at = summary.find(absl::StrCat(label, " reported "));
  if (at == absl::string_view::npos) return {"(none)", "(none)"};
  absl::string_view line = summary.substr(at);
  // Ending at the newline keeps the search for the second value from running on into a later line.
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
  // The wanted figure follows another that varies from run to run, so the inner call reads that
  // first number to complete the label. In "the metrics library received 12 counter, 3 ..." it
  // reads 12, and the outer call then returns 3.
  const int64_t usage_records =
      NumberAfter(summary, absl::StrCat("the metrics library received ",
                                        NumberAfter(summary,
                                                    "the metrics library "
                                                    "received "),
                                        " counter, "));
  EXPECT_GT(usage_records, 0) << summary;

  // The spaces after the name are the summary's column padding and have to match it exactly.
  const auto [preempt_reported, preempt_counted] =
      ReportedAndCounted(summary, "  preemptions      ");
  EXPECT_EQ(preempt_reported, preempt_counted) << summary;
  const auto [switches_reported, switches_counted] =
      ReportedAndCounted(summary, "  context switches ");
  EXPECT_EQ(switches_reported, switches_counted) << summary;
  // Rules out a device that counted no switches, for which matching figures would show nothing.
  EXPECT_NE(switches_counted, "0 0 0") << summary;
  const auto [usage_reported, usage_counted] =
      ReportedAndCounted(summary, "  usage            ");
  // Only the leading number of the two usage values has to agree.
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
  // The search covers the whole summary, so a line that mentions the MCU must be left out
  // altogether and not printed with zeros.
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
  // The number read here is the count of write_index faults, which comes first in the list. It
  // then forms part of the next label, so that the oversized entries after it can be read.
  const int64_t write_index_faults = NumberAfter(summary, "faults injected: ");
  EXPECT_GT(write_index_faults, 0) << summary;
  const int64_t bad_entries = NumberAfter(
      summary,
      absl::StrCat(write_index_faults, " write_index off the packet chain, "));
  EXPECT_GT(bad_entries, 0) << summary;
  // Each injected fault must cost exactly one resynchronisation: 3 write_index faults give 3
  // slices, and 6 oversized entries give 6 rings.
  EXPECT_EQ(NumberAfter(summary, "losses reported: "), write_index_faults)
      << summary;
  // The first "bytes), " ends the part about slices, so the number after it is that of the rings.
  EXPECT_EQ(NumberAfter(summary, "bytes), "), bad_entries) << summary;
  const int64_t markers = NumberAfter(summary, "library kept running: ");
  EXPECT_GT(markers, 0) << summary;
  // Requires both figures of "N of M" to be equal, meaning that what was written after a fault
  // came out.
  EXPECT_EQ(NumberAfter(summary, absl::StrCat("library kept running: ", markers,
                                              " of ")),
            markers)
      << summary;
  EXPECT_THAT(summary, HasSubstr("driver clean after release: yes"));
}

// The figure that ends `line`, or -1.
int64_t LastNumber(absl::string_view line) {
  // The name before the number may contain spaces, so the search runs from the end: "  flow_end
  // 12" gives 12. A line without a space gives -1.
  const size_t space = line.find_last_of(' ');
  int64_t value = -1;
  if (space == absl::string_view::npos ||
      !absl::SimpleAtoi(line.substr(space + 1), &value)) {
    return -1;
  }
  return value;
}

// The total on the summary line that begins with `label`, and the sum of
// its parts: the indented "  <part> <n>" lines that follow it, or else
// "<label> <total> (<part> <n>, ...)" on the line.
std::pair<int64_t, int64_t> TotalAndParts(absl::string_view summary,
                                          absl::string_view label) {
  // The newline ties the label to the start of a line, so the same words in the middle of another
  // line do not match.
  const size_t at = summary.find(absl::StrCat("\n", label));
  if (at == absl::string_view::npos) return {-1, -1};
  std::vector<absl::string_view> lines =
      absl::StrSplit(summary.substr(at + 1), '\n');
  const int64_t total = NumberAfter(lines[0], label);
  int64_t parts = 0;
  const size_t open = lines[0].find(" (", label.size());
  const size_t close = lines[0].find(')', open);
  // The list in brackets is used when no indented line follows; otherwise the indented lines are
  // the parts. "trace packets: 9 (a 4, b 5)" followed by an unindented line gives 9 and 9.
  if (open != absl::string_view::npos && close != absl::string_view::npos &&
      lines.size() > 1 && !absl::StartsWith(lines[1], "  ")) {
    const absl::string_view list = lines[0].substr(open + 2, close - open - 2);
    for (absl::string_view part : absl::StrSplit(list, ", ")) {
      // A part without a number adds -1, which upsets the sum and so shows up as a mismatch.
      parts += LastNumber(part);
    }
    return {total, parts};
  }
  for (size_t i = 1; i < lines.size() && absl::StartsWith(lines[i], "  ");
       ++i) {
    if (absl::StartsWith(lines[i], "  (")) continue;  // not a part
    parts += LastNumber(lines[i]);
  }
  return {total, parts};
}

TEST(QelSimulatorTest, EveryTotalIsTheSumOfItsPartsAndOneLineGivesTheVerdict) {
  int exit_code = -1;
  const qel_testing::ScopedTempDir dir("qel_simulator_test");
  const std::string summary =
      RunBriefly(Options(), dir.PathOf("trace.pftrace"), &exit_code);
  ASSERT_EQ(exit_code, 0) << summary;

  for (const char* label :
       {"firmware packets written: ", "log lines seen (QEL_LOG): ",
        "trace packets: ", "MCU log entries written: ",
        "MCU log lines seen (QEL_MCU): ", "MCU trace entries written: "}) {
    SCOPED_TRACE(label);
    const auto [total, parts] = TotalAndParts(summary, label);
    // A missing label gives -1 for both the total and the parts, which would pass the comparison
    // after this one.
    EXPECT_GT(total, 0) << summary;
    EXPECT_EQ(total, parts) << summary;
  }
  // The flows still open as the run closes are ended, and count.
  EXPECT_EQ(NumberAfter(summary, "\n  flow_end       "),
            NumberAfter(summary, "\n  flow_begin     "))
      << summary;

  EXPECT_TRUE(absl::EndsWith(summary, "\nqel_simulator: PASSED\n")) << summary;
  const std::vector<absl::string_view> lines = absl::StrSplit(summary, '\n');
  // Counts verdicts of both kinds over the whole summary, so a second one printed earlier fails
  // even when the last line is right.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](absl::string_view line) {
                      return absl::StartsWith(line, "qel_simulator: PASSED") ||
                             absl::StartsWith(line, "qel_simulator: FAILED");
                    }),
      1)
      << summary;
  // Called directly, since the runs in this test do not fail: no reasons means a pass, and several
  // are joined with "; " on one line.
  EXPECT_EQ(Verdict({}), "qel_simulator: PASSED\n");
  EXPECT_EQ(Verdict({"driver not clean after release", "3 of 4 markers"}),
            "qel_simulator: FAILED: driver not clean after release; 3 of 4 "
            "markers\n");
}

// The simulator program run as a user runs it: its exit status (-1 when it
// did not exit by itself) and what it printed.
struct ProgramRun {
  // Stays -1 when the program could not be started or was ended by a signal, so it cannot be
  // confused with a real exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` and standard input empty. With
// `stop_signal`, sends it once the program has printed its first line.
ProgramRun RunProgram(const std::vector<std::string>& args,
                      int stop_signal = 0) {
  ProgramRun run;
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the program. The dup2 actions below make
  // copies as 1 and 2 without that flag, so those two are what it holds.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> arg_strings = {QEL_SIMULATOR_PROGRAM};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `arg_strings`, which must not change or grow until the
  // program has been spawned.
  for (std::string& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // As from a shell, whatever the test process blocks or ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  // One set serves twice: empty, it becomes the program's signal mask; filled with three signals,
  // it lists those to return to their default action. The attributes keep a copy of the first
  // before it is altered.
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&signals, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QEL_SIMULATOR_PROGRAM, &actions,
                                  &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or reading would not reach end of file after the
  // program exits, and the loop would run until the deadline.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(spawned);
    close(out[0]);
    close(err[0]);
    return run;
  }
  // A run that hangs fails the test instead of holding it.
  const absl::Time deadline = absl::Now() + absl::Seconds(240);
  // With no signal to send this starts out true, and the sending step below is skipped.
  bool signalled = stop_signal == 0;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[] = {&run.out, &run.err};
  // Both streams are read in turn, because a program blocked on a full pipe for one would not
  // finish while the test waited on the other. A closed stream has its descriptor set to -1, which
  // poll ignores, and the loop ends when both are.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (absl::Now() > deadline) {
      ADD_FAILURE() << "the program did not end";
      kill(pid, SIGKILL);
      break;
    }
    // The timeout of 100 ms brings the loop back to its deadline check even while the program
    // prints nothing.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents, and the read that follows then returns 0 and
      // closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    // A line of output shows that the program is up. A signal sent before its handlers were
    // installed would end it without a summary.
    if (!signalled && run.out.find('\n') != std::string::npos) {
      // Some of the stream written first; the result does not depend on how
      // much.
      absl::SleepFor(absl::Milliseconds(200));
      kill(pid, stop_signal);
      signalled = true;
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Also reaps the program after a kill. A death by signal is not a normal exit and leaves the
  // status at -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

TEST(QelSimulatorProgramTest, ABadArgumentOrTraceFileExitsTwoBeforeAnyRun) {
  const qel_testing::ScopedTempDir dir("qel_simulator_test");
  const std::string held = dir.PathOf("held.pftrace");
  // The test itself holds this file for the whole test, so the program meets a lock owned by
  // another process.
  absl::StatusOr<TraceFile> other_run = TraceFile::Open(held);
  ASSERT_TRUE(other_run.ok()) << other_run.status();
  struct Case {
    std::vector<std::string> args;
    std::string named;  // in the message
  };
  const Case kCases[] = {
      {{"--duration=nan"}, "--duration=nan"},
      {{"--duration=1e9"}, "--duration=1e9"},
      {{"--rate=inf"}, "--rate=inf"},
      {{"--rate=9e9"}, "--rate=9e9"},
      {{"--faults", "--no-mcu"}, "--no-mcu"},
      {{"--trace="}, "--trace="},
      {{absl::StrCat("--trace=", dir.PathOf("missing/t.pftrace"))},
       "No such file or directory"},
      {{absl::StrCat("--trace=", dir.path())}, "Is a directory"},
      {{absl::StrCat("--trace=", held)}, "another run"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    std::vector<std::string> args = c.args;
    args.push_back("--duration=30");  // a run would be seen
    // Moves the added duration to the front: {"--rate=inf"} becomes {"--duration=30",
    // "--rate=inf"}. As a repeated argument overrides the earlier one, the duration under test
    // stays the one that counts.
    std::rotate(args.begin(), args.end() - 1, args.end());
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // Usage and errors go to standard error, so the absence of output here shows that no summary
    // was begun.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.args.back()));
    EXPECT_THAT(run.err, HasSubstr(c.named));
    EXPECT_THAT(run.err, Not(HasSubstr("library")));
  }
}

TEST(QelSimulatorProgramTest, AStopSignalEndsTheRunWithItsSummaryAndTrace) {
  for (const int stop_signal : {SIGTERM, SIGHUP}) {
    const std::string name = stop_signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    SCOPED_TRACE(name);
    const qel_testing::ScopedTempDir dir("qel_simulator_test");
    const std::string trace_path = dir.PathOf("trace.pftrace");
    // The 30 s is far longer than the test needs, so an ending well before it must come from the
    // signal.
    const ProgramRun run = RunProgram(
        {"--duration=30", "--quiet", absl::StrCat("--trace=", trace_path)},
        stop_signal);

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out,
                HasSubstr(absl::StrCat(", stopped by ", name, " after ")));
    EXPECT_THAT(run.out, HasSubstr(" s of 30\n"));
    EXPECT_TRUE(absl::EndsWith(run.out, "\nqel_simulator: PASSED\n"))
        << run.out;
    // The file must be whole although the run was cut short: flows still open at the signal are
    // ended, and the decoded trace has no problems.
    const qel_testing::TraceCheck check = CheckTraceFile(trace_path);
    EXPECT_THAT(check.problems, IsEmpty());
    EXPECT_GT(check.events, 0u);
    EXPECT_EQ(check.flows_ended, check.flows_begun);
  }
}

// The first stop signal is noted and the next one gets the default action;
// one ignored before (SIGHUP under nohup) stays ignored, even after the
// other came.
TEST(StopSignalsTest, NotesTheFirstAndLeavesAnIgnoredOneIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction hup_before;
  // Set before StopSignals is made, because its constructor decides from the handling in place at
  // that moment whether to take a signal.
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &hup_before), 0);
  // Puts the test process's own handling of SIGHUP back even when an assertion leaves the test
  // early.
  const absl::Cleanup restore = [&] {
    sigaction(SIGHUP, &hup_before, nullptr);
  };
  const auto handler_of = [](int signal_number) {
    struct sigaction current;
    // A null new action makes this a pure query that changes nothing.
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler;
  };
  const auto term_before = handler_of(SIGTERM);
  {
    const StopSignals stop_signals;
    EXPECT_EQ(StopSignals::Received(), 0);
    raise(SIGHUP);
    EXPECT_EQ(StopSignals::Received(), 0);
    EXPECT_NE(handler_of(SIGTERM), SIG_DFL);
    // raise returns after the handler has run in this thread, so the result can be read without
    // waiting.
    raise(SIGTERM);
    EXPECT_EQ(StopSignals::Received(), SIGTERM);
    // The handler has already given way to the default action, under which a second SIGTERM would
    // end the test process, so the state is queried instead of raising again.
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    // The handler resets a signal only where it finds itself installed, so the ignored SIGHUP is
    // left alone.
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  }
  // The destructor must restore what was there before, not the default that the handler left
  // behind.
  EXPECT_EQ(handler_of(SIGTERM), term_before);
  EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  // SIGTERM was received by the earlier object and must be forgotten by a new one. Being declared
  // after `restore`, this is destroyed first: it puts back the ignored SIGHUP, and then `restore`
  // brings back the original handling.
  const StopSignals next_run;
  EXPECT_EQ(StopSignals::Received(), 0);
}

}  // namespace
}  // namespace qel_simulator
