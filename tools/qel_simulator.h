// The simulator: runs the library the way a host process does, against the
// simulated QEL driver. It sets the properties, creates the shared reader
// (with the MCU trace reader attached) and the MCU log reader through the C
// interface, and the metrics reader as the C interface builds it but over the
// driver's sysfs tree and on a short period, reporting to the fake metrics
// library; records a trace session on the stand-in tracing service while the
// simulated firmware writes a realistic stream into every core slice and both
// MCU rings and the device counts into its sysfs nodes; then asks for the
// flush that SIGINT gives, releases the readers, and prints a summary, with
// the last metrics report beside the device's counts. The session writes
// the trace into its file as the run goes (the service's write_into_file),
// as a long capture is configured: a ring buffer whose tracks are described
// again after each incremental-state clear. The file is then checked as it
// is read, so memory stays bounded whatever the duration.
//
//   qel_simulator::Options options;
//   if (!qel_simulator::ParseArgs(argc, argv, &options).ok()) ...
//   return qel_simulator::Run(options, stdout);
//
// Run installs its own Android logger, the library's SIGINT handler and its
// own for SIGTERM and SIGHUP (tools/qel_simulator_stop.h), and raises the
// verbose level of the trace reader's file for the run: one run at a time
// per process.
#ifndef TOOLS_QEL_SIMULATOR_H_
#define TOOLS_QEL_SIMULATOR_H_

#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "tools/qel_simulator_args.h"

namespace qel_simulator {

// What a run found missing beside what the library reported lost.
struct LossAccount {
  // The trace: events the firmware wrote that it lacks, and whether it shows
  // a loss at all (loss marks, events before their track's first descriptor,
  // slices or flows cut in half, events missing); the packets the tracing
  // session reported it lost (refused, or given way in its ring).
  uint64_t trace_events_missing = 0;
  bool trace_shows_loss = false;
  uint64_t session_lost_packets = 0;
  // Lines the firmware's core packets and MCU log entries should have given.
  uint64_t log_lines_missing = 0;
  uint64_t mcu_log_lines_missing = 0;
  // MCU trace lines (one per trace entry, one per command ended) missing,
  // and the traces and commands the trace reader said it dropped.
  uint64_t mcu_trace_lines_missing = 0;
  uint64_t mcu_traces_dropped = 0;
  uint64_t mcu_commands_dropped = 0;
};

// The losses nobody reported, each described; empty when every loss was.
// A dropped MCU trace costs at most its own line and its command's summary,
// a dropped command its summary.
std::vector<std::string> UnreportedLosses(const LossAccount& account);

// What the trace file holds beside what the session lost, for its verdict.
struct TraceReadability {
  size_t events_kept = 0;
  size_t events_readable = 0;  // by the trace processor's rules
  // Events the firmware wrote that the trace lacks.
  uint64_t events_missing = 0;
  // Packets the session lost, and of them those overwritten in its ring.
  uint64_t lost_packets = 0;
  uint64_t overwritten_packets = 0;
  uint32_t clear_period_ms = 0;
  uint32_t file_write_period_ms = 0;
  // About how long the buffer holds at the run's rate; < 0: unknown.
  double buffer_holds_ms = -1;
};

// The summary's line "trace readable: <percent> % of <n> kept trace
// events; " then "complete" (all readable, nothing lost) or "incomplete: "
// with each cause and what to change.
std::string TraceReadableLine(const TraceReadability& trace);

// Adds what a WARNING of the MCU trace reader says it dropped ("Dropped <n>
// ... MCU traces ..." or "Dropped <n> MCU commands ...") to `traces` or
// `commands`; other texts add nothing.
void CountTraceReaderDrops(absl::string_view warning, uint64_t* traces,
                           uint64_t* commands);

// The summary's last line: "qel_simulator: PASSED", or "qel_simulator:
// FAILED: " and the checks that failed, each with its figure, joined by
// "; ". Ends with a newline.
std::string Verdict(const std::vector<std::string>& failed_checks);

// Echoes a diagnostic of the library on standard error as the Android
// logger does, followed, where the platform's text alone would mislead on
// this machine, by what it means here.
void EchoLibraryDiagnostic(const __android_logger_data* data,
                           const char* message);

// One simulation; the summary goes to `out`, beginning with a line that
// says how long the firmware writes and where the trace goes (flushed, so
// that a caller may wait for it) and ending with Verdict. First opens the
// trace file (TraceFile::Open): when it cannot be used, says why on stderr
// and returns 2 before anything starts. SIGTERM or SIGHUP ends the
// firmware's writing early, the run ending as at the end of its duration.
// Returns 0 when everything the firmware wrote came out or its loss was
// reported, the trace is well formed and written, reads by the trace
// processor's rules as written (no problem; the slices, flows and tracks
// written, or fewer by what the session reported lost), the last metrics report
// matches what the device counted, and the driver is clean after every release;
// 1 otherwise. Loss the library reports: packets the tracing session's buffer
// refused or gave way to newer ones (events missing, events before their
// track's first kept descriptor, slices and flows cut in half) and MCU traces
// and commands the trace reader dropped and said so in a WARNING (their trace
// lines). A loss nobody reported fails the run. With `faults` set, runs
// RunFaults instead, which opens no trace file.
int Run(const Options& options, std::FILE* out);

// Hostile firmware, one fault at a time, each followed by a marker: a
// write_index off the packet chain, MCU trace and log entries longer than
// their ring holds, stray bits above a ring index, a device counter that
// runs backwards; then writers that never pause flood a core slice and the
// MCU log ring (for the duration) while SIGINT is raised and the readers
// are released. Returns 0 when every fault was reported as a loss, every
// marker came out, each release returned within a second while the flood
// went on, and the driver is clean; 1 otherwise. The summary ends with
// Verdict; a stop signal (as for Run) cuts the flood short.
int RunFaults(const Options& options, std::FILE* out);

}  // namespace qel_simulator

#endif  // TOOLS_QEL_SIMULATOR_H_
