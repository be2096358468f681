/*
 * Turns the command line into an Options and claims the file a run will write. ParseArgs takes the
 * arguments in order, sends each value through a range-checking parser that stores it only when it
 * is accepted, and applies the --faults restriction once all have been seen. TraceFile::Open then
 * takes the resulting path through opening, a regular-file test, locking and resolving, in that
 * order. The returned object owns the descriptor, and the lock lasts as long as that descriptor
 * stays open. Failures come back as a status whose message quotes the argument or path, so nothing
 * here prints or exits.
 */
#include "tools/qel_simulator_args.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace qel_simulator {
namespace {

// The options --faults uses: its hostile firmware has no stream to shape
// and no trace session.
const std::set<absl::string_view>& FaultsOptions() {
  // Allocated once and never freed, so no destructor runs at exit. The views stay valid because
  // they point at string literals.
  static const auto* const options = new std::set<absl::string_view>{
      "--duration", "--quiet", "--faults", "--help"};
  return *options;
}

// For example, --rate=0 gives "bad argument --rate=0: --rate takes packets per second, more than 0
// and at most 1000000".
absl::Status Refused(absl::string_view arg, absl::string_view name,
                     absl::string_view accepted) {
  return absl::InvalidArgumentError(
      absl::StrCat("bad argument ", arg, ": ", name, " takes ", accepted));
}

// A finite number more than 0 and at most `max`.
bool PositiveAtMost(absl::string_view text, double max, double* value) {
  double parsed = 0;
  // The finiteness test has to be there for NaN: both range comparisons are false for it, so it
  // would otherwise be accepted. `*value` is written only after every test, so a refused argument
  // leaves the option as it was.
  if (!absl::SimpleAtod(text, &parsed) || !std::isfinite(parsed) ||
      parsed <= 0 || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

// Callers name Int explicitly, since a literal 0 beside a uint32_t limit would not deduce to one
// type. SimpleAtoi fails on text that does not fit Int instead of wrapping: 4294967296 for a
// uint32_t is refused, not read as 0, which several options accept as a meaningful value.
template <typename Int>
bool WholeInRange(absl::string_view text, Int min, Int max, Int* value) {
  Int parsed = 0;
  if (!absl::SimpleAtoi(text, &parsed) || parsed < min || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

// Works on the text alone: it leaves "..", "." and symbolic links in place and needs no existing
// file. In /tmp, "a/../b" gives "/tmp/a/../b". If the working directory cannot be read, the path
// comes back still relative.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return absl::StrCat(cwd, "/", path);
}

// "/tmp/x" gives "/tmp" and "/x" gives "/", where plain cutting would leave an empty string. "."
// is for a name without a slash, which Open passes only when Absolute could not read the working
// directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string Help() {
  // The defaults shown come from a fresh Options, so they follow its initializers. The values
  // after the format string must stay in the order of its placeholders, mostly a limit and then
  // its default.
  const Options defaults;
  return absl::StrFormat(
      "  --duration=SECONDS    how long the firmware writes: more than 0, at\n"
      "                        most %g (%g)\n"
      "  --trace=PATH          the trace file, written as the run goes (%s);\n"
      "                        its directory must exist, and no other run\n"
      "                        may be writing it\n"
      "  --rate=PACKETS_PER_S  core packets per second over all slices: more\n"
      "                        than 0, at most %.0f (%g)\n"
      "  --seed=N              seed of the firmware's stream: 0 to %u (%u)\n"
      "  --buffer-kb=N         the tracing session's buffer, in KiB: 1 to %u\n"
      "                        (%u)\n"
      "  --fill-policy=ring|discard\n"
      "                        when the buffer is full, the oldest data gives\n"
      "                        way (ring, the default) or nothing more is\n"
      "                        kept (discard)\n"
      "  --clear-period-ms=N   the session's incremental-state clears, after\n"
      "                        each of which every track is described again:\n"
      "                        0 to %u (%u; 0: none)\n"
      "  --file-write-period-ms=N\n"
      "                        how often the buffer is moved into the trace\n"
      "                        file: 0 to %u (%u; 0: only at the end)\n"
      "  --quiet               no echo of the library's warnings and errors\n"
      "  --no-mcu              no MCU readers, no MCU streams\n"
      "  --faults              hostile firmware instead of the realistic\n"
      "                        stream; takes only --duration and --quiet\n"
      "  --help                this text\n"
      "A ring keeps its tracks' descriptors while it does not wrap (what\n"
      "comes between two file writes fits in the buffer), or when the clear\n"
      "period is well below the time the buffer holds (its size over the\n"
      "trace's rate): otherwise the trace processor loses the events whose\n"
      "descriptors were overwritten, as the summary's \"trace readable:\"\n"
      "line says, with what to change.\n"
      "SIGTERM or SIGHUP ends the firmware's writing early; the run then ends\n"
      "as at the end of its duration (trace completed, summary printed), and\n"
      "a second one ends the process. One ignored as the run starts (SIGHUP\n"
      "under nohup) stays ignored.\n"
      "SIGINT is the library's: its handler drains the readers, as a host's\n"
      "flush request; the run itself sends one as it ends.\n"
      "Exit status 0 when the run passed: everything written came out or its\n"
      "loss was reported (the summary's last line says, and why not), 1\n"
      "otherwise, 2 for a bad argument or a trace file that cannot be used.\n",
      kMaxDurationS, defaults.duration_s, defaults.trace_path, kMaxRate,
      defaults.rate, std::numeric_limits<uint64_t>::max(), defaults.seed,
      kMaxBufferKb, defaults.buffer_kb, kMaxClearPeriodMs,
      defaults.clear_period_ms, kMaxFileWritePeriodMs,
      defaults.file_write_period_ms);
}

// Options are written as the loop goes, so after an error those from earlier arguments have
// already changed; use `options` only when the status is OK.
absl::Status ParseArgs(int argc, char** argv, Options* options) {
  std::map<std::string, std::string> given;  // name: the argument as given
  for (int i = 1; i < argc; ++i) {
    const absl::string_view arg = argv[i];
    // Splits at the first '=', so "--trace=a=b" has the name --trace and the value "a=b". Without
    // '=' the name is the whole argument, the prefix is not consumed and has_value is false.
    const absl::string_view name = arg.substr(0, arg.find('='));
    absl::string_view v = arg;
    const bool has_value = absl::ConsumePrefix(&v, absl::StrCat(name, "="));
    // Keeps the last spelling under each name, for the --faults check to quote after the loop.
    given[std::string(name)] = std::string(arg);
    if (has_value && name == "--duration") {
      if (!PositiveAtMost(v, kMaxDurationS, &options->duration_s)) {
        return Refused(
            arg, name,
            absl::StrCat("seconds, more than 0 and at most ", kMaxDurationS));
      }
    } else if (has_value && name == "--trace") {
      if (v.empty()) {
        return Refused(arg, name, "the path of the trace file to write");
      }
      options->trace_path = std::string(v);
    } else if (has_value && name == "--rate") {
      if (!PositiveAtMost(v, kMaxRate, &options->rate)) {
        return Refused(arg, name,
                       absl::StrFormat("packets per second, more than 0 and "
                                       "at most %.0f",
                                       kMaxRate));
      }
    } else if (has_value && name == "--seed") {
      if (!WholeInRange<uint64_t>(v, 0, std::numeric_limits<uint64_t>::max(),
                                  &options->seed)) {
        return Refused(arg, name,
                       absl::StrCat("a whole number from 0 to ",
                                    std::numeric_limits<uint64_t>::max()));
      }
    } else if (has_value && name == "--buffer-kb") {
      if (!WholeInRange<size_t>(v, 1, kMaxBufferKb, &options->buffer_kb)) {
        return Refused(
            arg, name,
            absl::StrCat("KiB, a whole number from 1 to ", kMaxBufferKb));
      }
    } else if (has_value && name == "--fill-policy") {
      using FillPolicy = perfetto_service::TracingSession::FillPolicy;
      if (v == "ring") {
        options->fill_policy = FillPolicy::kRingBuffer;
      } else if (v == "discard") {
        options->fill_policy = FillPolicy::kDiscard;
      } else {
        return Refused(arg, name, "ring or discard");
      }
    } else if (has_value && name == "--clear-period-ms") {
      if (!WholeInRange<uint32_t>(v, 0, kMaxClearPeriodMs,
                                  &options->clear_period_ms)) {
        return Refused(arg, name,
                       absl::StrCat("milliseconds, a whole number from 0 "
                                    "(none) to ",
                                    kMaxClearPeriodMs));
      }
    } else if (has_value && name == "--file-write-period-ms") {
      if (!WholeInRange<uint32_t>(v, 0, kMaxFileWritePeriodMs,
                                  &options->file_write_period_ms)) {
        return Refused(arg, name,
                       absl::StrCat("milliseconds, a whole number from 0 "
                                    "(only at the end) to ",
                                    kMaxFileWritePeriodMs));
      }
    } else if (arg == "--help") {
      // Parsing goes on after --help, so a bad argument beside it is still an error.
      options->help = true;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--no-mcu") {
      options->mcu = false;
    } else if (arg == "--faults") {
      options->faults = true;
    } else if (absl::StrContains(kUsage, absl::StrCat("[", arg, "="))) {
      // kUsage decides which names take a value: "--seed" is found there as "[--seed=" and gets
      // this message, while "--see" is not and falls through as unknown. A new option with a value
      // must be listed in kUsage in that form.
      return Refused(arg, name, absl::StrCat("a value: ", arg, "=..."));
    } else {
      return absl::InvalidArgumentError(absl::StrCat("unknown argument ", arg));
    }
  }
  // Done after the loop so that the position of --faults does not matter. The map is sorted, so
  // "--seed=1 --rate=5 --faults" names --rate=5, not the first one given.
  if (options->faults) {
    for (const auto& [name, given_arg] : given) {
      if (FaultsOptions().count(name) == 0) {
        return absl::InvalidArgumentError(
            absl::StrCat("bad argument ", given_arg,
                         " with --faults: the hostile firmware "
                         "takes only --duration and --quiet"));
      }
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<TraceFile> TraceFile::Open(const std::string& path) {
  if (path.empty()) {
    return absl::InvalidArgumentError(
        "--trace=: an empty path; --trace takes the path of the trace file "
        "to write");
  }
  // The file is opened without O_TRUNC because the lock is not yet held: truncating here would
  // wipe a trace that another run is still writing.
  const std::string absolute = Absolute(path);
  // Non-blocking: a FIFO without a reader fails at once instead of waiting.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved before stat below, which may overwrite errno; the strerror(errno) inside the branch
    // describes the failure of stat instead.
    const int error = errno;
    std::string reason = std::strerror(error);
    struct stat dir;
    const std::string directory = DirectoryOf(absolute);
    // Tells a bad directory from a bad file. With "/tmp/f/x" where /tmp/f is a plain file, stat
    // succeeds and the second branch says that /tmp/f is not a directory.
    if (stat(directory.c_str(), &dir) != 0) {
      absl::StrAppend(&reason, " (its directory ", directory, ": ",
                      std::strerror(errno), ")");
    } else if (!S_ISDIR(dir.st_mode)) {
      absl::StrAppend(&reason, " (", directory, " is not a directory)");
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "--trace=", path, ": cannot write ", absolute, ": ", reason));
  }
  struct stat file;
  // Opening for writing also succeeds on a device such as /dev/null or a FIFO that has a reader,
  // so the type is checked on the open descriptor, which cannot change to another file in between.
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    close(fd);
    return absl::InvalidArgumentError(
        absl::StrCat("--trace=", path, ": ", absolute,
                     " is not a regular file; the run reads its trace back"));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other run
  // to end. The lock belongs to this opening of the file, so a second Open of it within the same
  // process is refused too.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close, which may change errno.
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      return absl::FailedPreconditionError(absl::StrCat(
          "--trace=", path, ": another run is writing ", absolute,
          " (it holds the file's lock); give this run another --trace"));
    }
    return absl::InvalidArgumentError(absl::StrCat("--trace=", path,
                                                   ": cannot lock ", absolute,
                                                   ": ", std::strerror(error)));
  }
  // The canonical path, now that the file exists.
  char resolved[PATH_MAX];
  // From here the TraceFile owns the descriptor; the error returns above close it themselves. If
  // realpath fails, the textual absolute path is kept.
  return TraceFile(fd, realpath(path.c_str(), resolved) != nullptr
                           ? std::string(resolved)
                           : absolute);
}

// Leaves -1 behind, so the destructor of the moved-from object does not close the descriptor and
// drop the lock.
TraceFile::TraceFile(TraceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TraceFile& TraceFile::operator=(TraceFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep. Otherwise the
  // file held until now is closed first, which gives up its lock.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

TraceFile::~TraceFile() {
  // Closing is what releases the flock; there is no separate unlock. A moved-from object holds -1
  // and closes nothing.
  if (fd_ >= 0) close(fd_);
}

}  // namespace qel_simulator
