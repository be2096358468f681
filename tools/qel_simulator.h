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
//   if (!qel_simulator::ParseArgs(argc, argv, &options)) ...
//   return qel_simulator::Run(options, stdout);
//
// Run installs its own Android logger and the library's SIGINT handler, and
// raises the verbose level of the trace reader's file for the run: one run at
// a time per process.
#ifndef TOOLS_QEL_SIMULATOR_H_
#define TOOLS_QEL_SIMULATOR_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "platform/perfetto/tracing_session.h"

namespace qel_simulator {

struct Options {
  double duration_s = 3.0;
  std::string trace_path = "qel_simulator.pftrace";
  double rate = 2000;  // core packets per second over all slices
  uint64_t seed = 1;
  bool quiet = false;  // no echo of the library's warnings and errors
  bool mcu = true;     // false: no MCU readers, no MCU streams
  // Hostile firmware instead of the realistic stream (RunFaults).
  bool faults = false;
  // The tracing session's buffer, its fill policy and the period of its
  // incremental-state clears (0: none).
  size_t buffer_kb = 8192;
  perfetto_service::TracingSession::FillPolicy fill_policy =
      perfetto_service::TracingSession::FillPolicy::kRingBuffer;
  uint32_t clear_period_ms = 1000;
  bool help = false;  // --help: print Help() instead of running
};

// The usage line's arguments, for messages.
inline constexpr char kUsage[] =
    "[--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S] [--seed=N] "
    "[--buffer-kb=N] [--fill-policy=ring|discard] [--clear-period-ms=N] "
    "[--quiet] [--no-mcu] [--faults] [--help]";

// What each argument does and its default, for --help.
std::string Help();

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

// Adds what a WARNING of the MCU trace reader says it dropped ("Dropped <n>
// ... MCU traces ..." or "Dropped <n> MCU commands ...") to `traces` or
// `commands`; other texts add nothing.
void CountTraceReaderDrops(absl::string_view warning, uint64_t* traces,
                           uint64_t* commands);

// Fills `options` from the arguments after argv[0]; false on an unknown
// argument or an invalid value.
bool ParseArgs(int argc, char** argv, Options* options);

// One simulation; the summary goes to `out`. Returns 0 when everything the
// firmware wrote came out or its loss was reported, the trace is well
// formed and written, reads by the trace processor's rules as written (no
// problem; the slices, flows and tracks written, or fewer by what the
// session reported lost), the last metrics report matches what the device
// counted, and the driver is clean after every release; 1 otherwise. Loss
// the library reports: packets the tracing session's buffer refused or gave
// way to newer ones (events missing, events before their track's first
// kept descriptor, slices and flows cut in half) and MCU traces and commands
// the trace reader dropped and said so in a WARNING (their trace lines). A
// loss nobody reported fails the run. With `faults` set, runs RunFaults
// instead.
int Run(const Options& options, std::FILE* out);

// Hostile firmware, one fault at a time, each followed by a marker: a
// write_index off the packet chain, MCU trace and log entries longer than
// their ring holds, stray bits above a ring index, a device counter that
// runs backwards; then writers that never pause flood a core slice and the
// MCU log ring (for the duration) while SIGINT is raised and the readers
// are released. Returns 0 when every fault was reported as a loss, every
// marker came out, each release returned within a second while the flood
// went on, and the driver is clean; 1 otherwise.
int RunFaults(const Options& options, std::FILE* out);

}  // namespace qel_simulator

#endif  // TOOLS_QEL_SIMULATOR_H_
