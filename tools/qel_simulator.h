// The simulator: runs the library the way a host process does, against the
// simulated QEL driver. It sets the properties, creates the shared reader
// (with the MCU trace reader attached) and the MCU log reader through the C
// interface, and the metrics reader as the C interface builds it but over the
// driver's sysfs tree and on a short period, reporting to the fake metrics
// library; records a trace session on the stand-in tracing service while the
// simulated firmware writes a realistic stream into every core slice and both
// MCU rings and the device counts into its sysfs nodes; then asks for the
// flush that SIGINT gives, releases the readers, writes the trace file and
// prints a summary, with the last metrics report beside the device's counts.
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

#include <cstdint>
#include <cstdio>
#include <string>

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
};

// The usage line's arguments, for messages.
inline constexpr char kUsage[] =
    "[--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S] [--seed=N] "
    "[--quiet] [--no-mcu] [--faults]";

// Fills `options` from the arguments after argv[0]; false on an unknown
// argument or an invalid value.
bool ParseArgs(int argc, char** argv, Options* options);

// One simulation; the summary goes to `out`. Returns 0 when everything the
// firmware wrote came out, nothing was lost, the trace is well formed and
// written, reads by the trace processor's rules as written (no problem, the
// slices, flows and tracks written), the last metrics report matches what
// the device counted, and the driver is clean after every release; 1
// otherwise. With `faults` set, runs RunFaults instead.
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
