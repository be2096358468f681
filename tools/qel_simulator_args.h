// The simulator's command line: what each argument means, the values it
// accepts, and the trace file a run writes, all checked before a run starts
// anything, so that a bad value costs no run.
//
//   qel_simulator::Options options;
//   if (absl::Status parsed = qel_simulator::ParseArgs(argc, argv, &options);
//       !parsed.ok()) {
//     ... print parsed.message(), exit 2 ...
//   }
//   absl::StatusOr<qel_simulator::TraceFile> trace =
//       qel_simulator::TraceFile::Open(options.trace_path);
#ifndef TOOLS_QEL_SIMULATOR_ARGS_H_
#define TOOLS_QEL_SIMULATOR_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/perfetto/tracing_session.h"

namespace qel_simulator {

// The ranges the arguments accept. A run is at most a day; the firmware's
// packet period is at least a microsecond.
inline constexpr double kMaxDurationS = 86400;
inline constexpr double kMaxRate = 1e6;
inline constexpr size_t kMaxBufferKb = size_t{4} << 20;  // 4 GiB
inline constexpr uint32_t kMaxClearPeriodMs = 86'400'000;
inline constexpr uint32_t kMaxFileWritePeriodMs = 86'400'000;

struct Options {
  double duration_s = 3.0;  // more than 0, at most kMaxDurationS
  std::string trace_path = "qel_simulator.pftrace";
  // Core packets per second over all slices: more than 0, at most kMaxRate.
  double rate = 2000;
  uint64_t seed = 1;
  bool quiet = false;  // no echo of the library's warnings and errors
  bool mcu = true;     // false: no MCU readers, no MCU streams
  // Hostile firmware instead of the realistic stream (RunFaults); it takes
  // only the duration and quiet.
  bool faults = false;
  // The tracing session's buffer (1 to kMaxBufferKb), its fill policy and
  // the period of its incremental-state clears (0: none; at most
  // kMaxClearPeriodMs).
  size_t buffer_kb = 8192;
  perfetto_service::TracingSession::FillPolicy fill_policy =
      perfetto_service::TracingSession::FillPolicy::kRingBuffer;
  uint32_t clear_period_ms = 1000;
  // How often the session moves its buffer into the trace file (0: only at
  // the end; at most kMaxFileWritePeriodMs): the buffer holds what comes in
  // between.
  uint32_t file_write_period_ms = 5000;
  bool help = false;  // --help: print Help() instead of running
};

// The usage line's arguments, for messages.
inline constexpr char kUsage[] =
    "[--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S] [--seed=N] "
    "[--buffer-kb=N] [--fill-policy=ring|discard] [--clear-period-ms=N] "
    "[--file-write-period-ms=N] [--quiet] [--no-mcu] [--faults] [--help]";

// What each argument does, the values it accepts and its default, how a run
// ends early, and the exit status, for --help.
std::string Help();

// Fills `options` from the arguments after argv[0]; an argument given twice
// takes its last value. On an unknown argument, one given without the value
// it takes, a value outside its range (NaN and infinities included), or,
// with --faults, an argument the faults mode does not use: InvalidArgument,
// whose message names the argument as given and says what it accepts.
absl::Status ParseArgs(int argc, char** argv, Options* options);

// The trace file of one run, open and locked from before the run starts
// until the object goes, so that a path that cannot work costs no run and
// two runs never write into one file. Holds an exclusive advisory lock
// (flock) on the file; the run's tracing session opens the file itself.
class TraceFile {
 public:
  // Creates `path` if missing (leaving an existing file's bytes for the
  // session to replace) and locks it. Fails, with a message that gives the
  // path and the system's reason, for an empty path, a directory that does
  // not exist, a place where the file cannot be created or written, a
  // directory or anything else that is not a regular file
  // (InvalidArgument), or a file whose lock another run holds
  // (FailedPrecondition).
  static absl::StatusOr<TraceFile> Open(const std::string& path);

  TraceFile(TraceFile&& other) noexcept;
  TraceFile& operator=(TraceFile&& other) noexcept;
  ~TraceFile();  // releases the lock

  // The file's absolute path, for the summary.
  const std::string& path() const { return path_; }

 private:
  TraceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace qel_simulator

#endif  // TOOLS_QEL_SIMULATOR_ARGS_H_
