/*
 * Runs made-up firmware against a simulated driver while the log, trace and metrics readers
 * consume its output, then compares what was written with what arrived. Run sets the log hooks and
 * properties, calls Simulate and puts the log hooks back. Simulate lets Firmware and McuFirmware
 * write in bursts, drains the buffers, releases the readers, stops the tracing session and only
 * then reads the trace file. Failed comparisons collect in one list, which gives both the last
 * line and the exit code. UnreportedLosses separates losses that some component owned up to from
 * silent ones, and only the latter fail a run.
 */
#include "tools/qel_simulator.h"

#include <android/log.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/system_properties.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_control.h"
#include "base/logging.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/metrics/qel_metrics_logger_interface.h"
#include "platform/perfetto/tracing_session.h"
#include "platform/qel_driver/driver_sysfs.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "platform/qel_driver/telemetry_slice_writer.h"
#include "testing/fake_metrics_library.h"
#include "testing/fake_sysfs.h"
#include "testing/trace_check.h"
#include "tools/qel_simulator_args.h"
#include "tools/qel_simulator_stop.h"
#include "utils/log_trace_client/include/qel_capi.h"
#include "utils/log_trace_client/qel_metrics_capi.h"

namespace qel_simulator {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::DriverRegion;
using qel_sim::McuRingWriter;
using qel_sim::McuTraceEntry;
using qel_sim::TelemetryPacketSpec;
using qel_sim::TelemetrySliceWriter;
using qel_testing::trace::TracePacket;

// What reached the Android log: firmware lines (QEL_LOG for the cores,
// QEL_MCU for the MCU) by priority; the library's own warnings and errors
// are echoed to stderr unless quiet.
struct LogTally {
  // Guards the counts, because log messages may arrive on reader threads while Simulate prints.
  // The maps gain a key when a priority is first seen, so a priority that did not occur has no
  // entry.
  absl::Mutex mu;
  std::map<int, uint64_t> qel_log_by_priority ABSL_GUARDED_BY(mu);
  std::map<int, uint64_t> qel_mcu_by_priority ABSL_GUARDED_BY(mu);
  uint64_t library_warnings ABSL_GUARDED_BY(mu) = 0;
  uint64_t library_errors ABSL_GUARDED_BY(mu) = 0;
  // Set before the logger is installed and left alone afterwards, which is why it is read without
  // the lock.
  bool quiet = false;
};
// A global, because the Android log calls a plain function that takes no context of its own. Run
// points it at its local LogTally before installing TallyLogger and clears it after replacing that
// logger; TallyLogger does not test it for null.
LogTally* tally = nullptr;

// Sorts a message by tag first and by priority second: firmware tags count at whatever priority
// they have, other tags from WARN up. Library messages below WARN are neither counted nor echoed.
// A missing tag makes the message a library one.
void TallyLogger(const __android_logger_data* data, const char* message) {
  const bool qel_log = data->tag != nullptr && !strcmp(data->tag, "QEL_LOG");
  const bool qel_mcu = data->tag != nullptr && !strcmp(data->tag, "QEL_MCU");
  {
    absl::MutexLock lock(&tally->mu);
    if (qel_log) {
      ++tally->qel_log_by_priority[data->priority];
    } else if (qel_mcu) {
      ++tally->qel_mcu_by_priority[data->priority];
    } else if (data->priority == ANDROID_LOG_WARN) {
      ++tally->library_warnings;
    } else if (data->priority >= ANDROID_LOG_ERROR) {
      ++tally->library_errors;
    }
  }
  // Runs after the lock is released, so a slow stderr does not hold up other threads that log.
  if (!qel_log && !qel_mcu && data->priority >= ANDROID_LOG_WARN &&
      !tally->quiet) {
    EchoLibraryDiagnostic(data, message);
  }
}

const char* PriorityName(int priority) {
  switch (priority) {
    case ANDROID_LOG_UNKNOWN:
      return "unknown";
    case ANDROID_LOG_VERBOSE:
      return "verbose";
    case ANDROID_LOG_DEBUG:
      return "debug";
    case ANDROID_LOG_INFO:
      return "info";
    case ANDROID_LOG_WARN:
      return "warn";
    case ANDROID_LOG_ERROR:
      return "error";
    case ANDROID_LOG_FATAL:
      return "fatal";
    default:
      return "other";
  }
}

// The trace reader's trace lines (its file's only verbose-5 records), and
// the MCU traces and commands WARNINGs say it dropped.
class TraceReaderSink : public base_logging::LogSink {
 public:
  // Verbose-5 records are settled by file name and leave early, so they do not reach the warning
  // parser. The directory is cut off first: "a/b/shared_memory_trace_reader.cc" and the bare name
  // both match, and other files' records at that level are ignored.
  void Send(const base_logging::LogEntry& entry) override {
    if (entry.verbosity == 5) {
      absl::string_view file = entry.file;
      const size_t slash = file.find_last_of('/');
      if (slash != absl::string_view::npos) file.remove_prefix(slash + 1);
      if (file == "shared_memory_trace_reader.cc") {
        // Relaxed order is enough, as the three counters are independent totals and no other data
        // is published through them.
        lines_.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    if (entry.severity != absl::LogSeverity::kWarning) return;
    uint64_t traces = 0;
    uint64_t commands = 0;
    // Leaves both numbers at 0 for a warning that reports no drop, so the additions below then
    // change nothing.
    CountTraceReaderDrops(entry.text, &traces, &commands);
    dropped_traces_.fetch_add(traces, std::memory_order_relaxed);
    dropped_commands_.fetch_add(commands, std::memory_order_relaxed);
  }
  uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }
  uint64_t dropped_traces() const {
    return dropped_traces_.load(std::memory_order_relaxed);
  }
  uint64_t dropped_commands() const {
    return dropped_commands_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint64_t> dropped_traces_{0};
  std::atomic<uint64_t> dropped_commands_{0};
};

// A firmware write: at once if there is room; else the reader hears of what
// the buffer holds (`signal`) before the firmware waits up to 50 ms for it to
// make room. False: refused.
template <typename Write, typename Signal>
bool WriteOrWaitForRoom(Write write, Signal signal) {
  // `write` may run twice, so it must not use up the packet on the first try; the callers capture
  // theirs by reference. The first call does not wait, which keeps the extra signal for the case
  // of a full buffer.
  if (write(absl::ZeroDuration())) return true;
  signal();
  return write(absl::Milliseconds(50));
}

// Matches the file name that TraceReaderSink looks for, without its ".cc". Run raises the log
// level of this module to 5; without that, the trace lines would not be there to count.
constexpr char kTraceReaderModule[] = "shared_memory_trace_reader";

// The simulated DSP firmware: one workload per core slice, changing now and
// then, writing log lines of every severity, slices, counters, counter blocks
// and flows.
//
// A core runs one kernel at a time, so the slices of one core follow each
// other, never overlapping nor nesting: a slice is written when its kernel
// ends, and a kernel starts at least kIdleTicks after the one before it
// ended. A flow is a request the workload begins and later ends, at least
// kIdleTicks on; a workload does not change while its request is open.
// The gap keeps the order of two events through the host's conversion of
// their ticks, which the clock's snapshots may shift by microseconds.
class Firmware {
 public:
  // The device counts context switches, preemptions and each application's
  // time in its power state into `sysfs`.
  Firmware(qel_sim::SimulatedQelDriver& driver, qel_sim::DriverSysfs& sysfs,
           uint64_t seed)
      : driver_(driver), sysfs_(sysfs), bits_(seed), device_bits_(~seed) {
    // Gives six slices, indexes 0 to 2 non-secure and 3 to 5 secure. The per-slice vectors below
    // share this index.
    for (DriverRegion region :
         {DriverRegion::kNonSecureCore, DriverRegion::kSecureCore}) {
      for (int k = 0; k < 3; ++k) {
        slices_.push_back(std::make_unique<TelemetrySliceWriter>(
            TelemetrySliceWriter::ForSlice(driver, region, k)));
      }
    }
    // Context 0 stands for a slice whose workload has not been announced yet; NewContext cannot
    // produce it, as its process key starts at 1.
    contexts_.assign(slices_.size(), 0);
    slice_end_.assign(slices_.size(), 0);
    flow_begun_.assign(slices_.size(), std::nullopt);
  }

  // Writes one packet to a random slice. One that finds the slice full
  // signals the reader first, then waits up to 50 ms for room; past that it
  // is dropped and counted, as the firmware would.
  void WriteOne(uint64_t tick) {
    const size_t s = absl::Uniform<size_t>(bits_, 0, slices_.size());
    // The first packet tried on a slice is its context. Later the workload changes with a chance
    // of 1 in 100, but not during an open request: the context is the flow id, so the end would
    // carry another id than the begin.
    if (contexts_[s] == 0 ||
        (!flow_begun_[s].has_value() && absl::Bernoulli(bits_, 0.01))) {
      Emit(s, NewContext(s), "context");
      return;
    }
    // The ranges are 0-44 log, 45-64 slice, 65-79 counter, 80-89 counter block and 90-99 flow. A
    // change to one limit has to be repeated in the test below that redirects a pick and in the
    // branches after it.
    int pick = absl::Uniform(bits_, 0, 100);
    // A counter instead while the core or the request is too recent.
    const bool core_ready = tick >= slice_end_[s] + kIdleTicks + kMinSliceTicks;
    if ((pick >= 45 && pick < 65 && !core_ready) ||
        (pick >= 90 && !FlowMayAdvance(s, tick))) {
      // Gives 65, 66 or 67, which lie in the counter range and still reach the three counter
      // names, as their remainders by 3 are 2, 0 and 1. A pick of 50 becomes 67.
      pick = 65 + pick % 3;
    }
    if (pick < 45) {
      // One log packet in five gets the all-ones severity; the others are spread evenly over 0 to
      // 3.
      const uint32_t severity = absl::Uniform<uint32_t>(bits_, 0, 5) == 4
                                    ? 0xFFFFFFFFu
                                    : absl::Uniform<uint32_t>(bits_, 0, 4);
      Emit(s,
           qel_sim::LogPacket(
               severity, tick,
               absl::StrFormat("%s: frame %u took %u us", kMessages[pick % 5],
                               static_cast<unsigned>(tick & 0xFFFF),
                               absl::Uniform(bits_, 50u, 5000u))),
           "log");
    } else if (pick < 65) {
      // core_ready guarantees at least kMinSliceTicks here, so the unsigned subtraction cannot
      // wrap and the range below is not empty. With the last end at 1000000 and tick 1014742,
      // 14742 - 12288 allows 2454 ticks, and the longest slice starts at 1012288, just after the
      // idle gap.
      const uint64_t longest =
          std::min<uint64_t>(kMaxSliceTicks, tick - slice_end_[s] - kIdleTicks);
      const uint64_t length = absl::Uniform(absl::IntervalClosedClosed, bits_,
                                            kMinSliceTicks, longest);
      // A refused slice moves neither the last end nor the expected tracks, since the trace will
      // not hold it. The usage after this block is added either way: it is the device's count of
      // time spent, not of packets. Process key 3 counts as uid 10003.
      if (Emit(s,
               qel_sim::SlicePacket(tick - length, tick, kSliceNames[pick % 4]),
               "slice")) {
        slice_end_[s] = tick;
        AddThreadTrack(s);
      }
      // The workload's application spent the slice in its power state.
      sysfs_.AddUsage(CoreOf(s),
                      kFirstAppUid + static_cast<int32_t>(contexts_[s] >> 48),
                      static_cast<int>(((contexts_[s] >> 32) & 0xFFFF) %
                                       qel_sim::DriverSysfs::kPowerStates),
                      static_cast<int64_t>(length));
    } else if (pick < 80) {
      if (Emit(s,
               qel_sim::CounterPacket(tick,
                                      absl::Uniform<uint64_t>(bits_, 0, 100),
                                      kCounterNames[pick % 3]),
               "counter")) {
        // Tracks are noted for written packets only, because Simulate compares these sets with the
        // tracks found in the trace.
        AddCounterTrack(s, kCounterNames[pick % 3]);
      }
    } else if (pick < 90) {
      std::array<qel_sim::CounterBlockEntry, 8> entries;
      for (uint8_t e = 0; e < 8; ++e) {
        // A skipped slot keeps the default entry, whose id is kEmptyCounterSlot, and is passed
        // over when records are counted below. On average six of the eight slots are filled.
        if (absl::Bernoulli(bits_, 0.25)) continue;  // empty slot
        entries[e] = {e, static_cast<uint8_t>(s), 1,
                      absl::Uniform<uint32_t>(bits_, 0, 1u << 20)};
      }
      if (Emit(s, qel_sim::CounterBlockPacket(tick, entries),
               "counter_block")) {
        for (const qel_sim::CounterBlockEntry& entry : entries) {
          if (entry.counter_id == qel_sim::kEmptyCounterSlot) continue;
          // One block packet becomes several counter events, so the expected number of events uses
          // this count and not the number of blocks. Entry 3 on slice 2 is expected on the track
          // "Counter 3 - 2:1".
          ++counter_block_records_;
          AddCounterTrack(
              s, absl::StrFormat("Counter %d - %d:%d", entry.counter_id,
                                 entry.sub_id_0, entry.sub_id_1));
        }
      }
    } else {
      AdvanceFlow(s, tick);
    }
  }

  // Ends every open request, at `tick` or later.
  void FinishFlows(uint64_t tick) {
    // Each end keeps the minimum gap after its begin. A request begun at 5000000 with `tick`
    // 5002457 ends at 5012288, so the ends may lie later than the tick passed in. An end that is
    // refused leaves its request open.
    for (size_t s = 0; s < slices_.size(); ++s) {
      if (flow_begun_[s].has_value()) {
        AdvanceFlow(s, std::max(tick, *flow_begun_[s] + kIdleTicks));
      }
    }
  }

  bool WaitUntilDrained(absl::Duration timeout) {
    // One deadline covers the slices together: a later slice gets what the earlier ones left of
    // the timeout, not the full time again.
    const absl::Time deadline = absl::Now() + timeout;
    for (const auto& slice : slices_) {
      if (!slice->WaitUntilDrained(deadline - absl::Now())) return false;
    }
    return true;
  }

  // Keyed by the `kind` strings given to Emit. Simulate looks up "log", "slice", "counter",
  // "flow_begin" and "flow_end" by name, and a kind renamed in one place alone would read as zero.
  const std::map<std::string, uint64_t>& written() const { return written_; }
  uint64_t refused() const { return refused_; }
  uint64_t counter_block_records() const { return counter_block_records_; }
  // The tracks the trace events written need, as the writer keys them.
  size_t process_tracks() const { return process_keys_.size(); }
  size_t thread_tracks() const { return thread_tracks_.size(); }
  size_t counter_tracks() const { return counter_tracks_.size(); }

 private:
  // About 0.5 ms at 24.576 MHz.
  static constexpr uint64_t kIdleTicks = 12288;
  // At 24.576 MHz the limits are about 4 us and 0.8 ms.
  static constexpr uint64_t kMinSliceTicks = 100;
  static constexpr uint64_t kMaxSliceTicks = 20000;
  // The user id of the application of process key 0.
  static constexpr int32_t kFirstAppUid = 10000;

  static constexpr const char* kMessages[] = {
      "dispatch", "dma complete", "queue idle", "cache flush", "irq"};
  static constexpr const char* kSliceNames[] = {"conv2d", "matmul", "softmax",
                                                "dma_in"};
  static constexpr const char* kCounterNames[] = {"dsp_load", "queue_depth",
                                                  "mem_kib"};

  // Folds the slice index into the cores that the sysfs tree counts, so slices s and s + kCores
  // add to the same core.
  static int CoreOf(size_t s) {
    return static_cast<int>(s % qel_sim::DriverSysfs::kCores);
  }

  TelemetryPacketSpec NewContext(size_t s) {
    // A workload that replaces a running one may have preempted it.
    sysfs_.CountContextSwitch(CoreOf(s));
    // Drawn from device_bits_, so that the device's counts do not shift the random sequence that
    // decides the packets. A slice's first context replaces nothing and cannot count as a
    // preemption.
    if (contexts_[s] != 0 && absl::Bernoulli(device_bits_, 0.25)) {
      sysfs_.CountPreemption(CoreOf(s));
    }
    // 1 to 4, as the upper bound is exclusive. Zero is left out so that a finished context is not
    // mistaken for the "none yet" value in contexts_.
    const uint64_t process_key = absl::Uniform<uint64_t>(bits_, 1, 5);
    const uint64_t workload_type = absl::Uniform<uint64_t>(bits_, 0, 26);
    const uint64_t job = absl::Uniform<uint64_t>(bits_, 0, 1u << 31);
    // The key sits from bit 48 up, the type in bits 32-47 and the job, below 2^31, in the low
    // half. Key 2, type 3 and job 5 give 0x0002000300000005; shifting by 48 yields 2 and by 32
    // yields 0x20003. The other methods take the fields apart by these shifts.
    contexts_[s] = (process_key << 48) | (workload_type << 32) | job;
    return qel_sim::ContextPacket(
        contexts_[s], absl::StrCat("model_", process_key, "_", workload_type));
  }

  // Counts a packet as written or refused, never both. Callers update slice ends, flows and
  // expected tracks on true alone, which keeps those in step with what readers can have received.
  bool Emit(size_t s, const TelemetryPacketSpec& packet, const char* kind) {
    if (!WriteOrWaitForRoom(
            [&](absl::Duration wait) {
              return slices_[s]->Write(packet, wait);
            },
            [&] { driver_.SignalTelemetry(); })) {
      ++refused_;
      return false;
    }
    ++written_[kind];
    return true;
  }

  // A new request may begin at any tick; an open one may end once the idle gap has passed.
  bool FlowMayAdvance(size_t s, uint64_t tick) const {
    return !flow_begun_[s].has_value() || tick >= *flow_begun_[s] + kIdleTicks;
  }

  // Begins the workload's request, or ends the one open. The flow id is the
  // workload context.
  void AdvanceFlow(size_t s, uint64_t tick) {
    // The state of the slice decides which half is written, so begins and ends alternate. A
    // refused packet leaves the state as it was, and the same half is tried again on a later call.
    const bool begin = !flow_begun_[s].has_value();
    if (!Emit(s,
              qel_sim::FlowPacket(
                  tick, begin ? qel_sim::kFlowBegin : qel_sim::kFlowEnd,
                  "request"),
              begin ? "flow_begin" : "flow_end")) {
      return;
    }
    AddThreadTrack(s);
    if (begin) {
      flow_begun_[s] = tick;
    } else {
      flow_begun_[s].reset();
    }
  }

  // The key drops the low 32 bits of the context. Two jobs of the same process key and workload
  // type on one slice thus share a thread track, and a new job alone adds none.
  void AddThreadTrack(size_t s) {
    process_keys_.insert(contexts_[s] >> 48);
    thread_tracks_.insert({contexts_[s] >> 32, s});
  }
  // Keyed by the process key without the workload type: workloads of one process share a counter's
  // track on a slice, while the same counter on another slice has its own.
  void AddCounterTrack(size_t s, const std::string& name) {
    process_keys_.insert(contexts_[s] >> 48);
    counter_tracks_.insert({contexts_[s] >> 48, s, name});
  }

  qel_sim::SimulatedQelDriver& driver_;
  qel_sim::DriverSysfs& sysfs_;
  std::mt19937_64 bits_;
  std::mt19937_64 device_bits_;  // the device's own, apart from the stream's
  std::vector<std::unique_ptr<TelemetrySliceWriter>> slices_;
  std::vector<uint64_t> contexts_;
  std::vector<uint64_t> slice_end_;  // tick of the last slice's end
  // Holds the begin tick while a request is open, for the gap before its end; empty means that the
  // next flow packet is a begin.
  std::vector<std::optional<uint64_t>> flow_begun_;  // tick, while open
  std::set<uint64_t> process_keys_;
  // Ordered sets, so a track noted again for each further event still counts once.
  std::set<std::pair<uint64_t, size_t>> thread_tracks_;  // key and vd; core
  std::set<std::tuple<uint64_t, size_t, std::string>> counter_tracks_;
  std::map<std::string, uint64_t> written_;
  uint64_t refused_ = 0;
  uint64_t counter_block_records_ = 0;
};

// Counts a trace packet by what it carries.
void CountTracePacket(const TracePacket& packet,
                      std::map<std::string, uint64_t>* kinds) {
  // Builds the kind as text, with a suffix for flows. Simulate looks up names such as "instant
  // (flow)" to count events, so the strings must stay the same there. An event that both begins
  // and ends flows gets both suffixes and is a kind of its own.
  std::string kind = "other";
  if (packet.has_track_descriptor()) {
    kind = "track descriptor";
  } else if (packet.has_track_event()) {
    const qel_testing::trace::TrackEvent& event = packet.track_event();
    switch (event.type()) {
      case qel_testing::trace::TrackEvent::TYPE_SLICE_BEGIN:
        kind = "slice begin";
        break;
      case qel_testing::trace::TrackEvent::TYPE_SLICE_END:
        kind = "slice end";
        break;
      case qel_testing::trace::TrackEvent::TYPE_INSTANT:
        kind = "instant";
        break;
      case qel_testing::trace::TrackEvent::TYPE_COUNTER:
        kind = "counter";
        break;
      default:
        kind = "event";
    }
    if (event.flow_ids_size() > 0) kind += " (flow)";
    if (event.terminating_flow_ids_size() > 0) kind += " (terminating flow)";
  }
  ++(*kinds)[kind];
}

// The simulated MCU firmware: log lines under every severity tag into the
// log ring; into the trace ring, plain events, DVFS changes and commands
// that go from their start through an information event (always for an
// inference, sometimes otherwise) to their end or an error. A command one
// of whose events finds the ring full is abandoned, as the firmware would.
class McuFirmware {
 public:
  McuFirmware(qel_sim::SimulatedQelDriver& driver, uint64_t seed)
      : driver_(driver),
        log_ring_(McuRingWriter::ForRegion(driver, DriverRegion::kMcuLog)),
        trace_ring_(McuRingWriter::ForRegion(driver, DriverRegion::kMcuTrace)),
        bits_(seed) {}

  // About one log line and one trace event per 20 core packets.
  void Step() {
    if (absl::Bernoulli(bits_, 0.05)) WriteLog();
    if (absl::Bernoulli(bits_, 0.05)) WriteTrace();
  }

  // Ends every open command.
  void FinishCommands() {
    while (!open_.empty()) Advance(0);
  }

  // Signals each ring written since the last call.
  void Signal() {
    // The flags are set by successful writes, so a ring without new entries gets no signal. A full
    // ring is signalled apart from this, inside WriteOrWaitForRoom.
    if (log_written_since_signal_)
      driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog);
    if (trace_written_since_signal_) driver_.SignalMcu(kd::kEventTypeMcuTrace);
    log_written_since_signal_ = trace_written_since_signal_ = false;
  }

  bool WaitUntilDrained(absl::Duration timeout) const {
    // The log ring may use the whole timeout and the trace ring gets what is left. If the log ring
    // does not drain, the trace ring is not waited for.
    const absl::Time deadline = absl::Now() + timeout;
    return log_ring_.WaitUntilDrained(timeout) &&
           trace_ring_.WaitUntilDrained(deadline - absl::Now());
  }

  // Log entries by tag; trace entries by kind ("command", "dvfs", "event").
  const std::map<std::string, uint64_t>& logs_written() const {
    return logs_written_;
  }
  const std::map<std::string, uint64_t>& traces_written() const {
    return traces_written_;
  }
  uint64_t log_refused() const { return log_refused_; }
  uint64_t trace_refused() const { return trace_refused_; }
  // Commands whose every event was written: each gives a summary line.
  uint64_t commands_ended() const { return commands_ended_; }

 private:
  struct LogLine {
    const char* tag;
    const char* message;
  };
  static constexpr LogLine kLogLines[] = {
      {"ERR", "mailbox timeout on channel"},
      {"FTL", "watchdog expired on core"},
      {"WRN", "thermal throttling in zone"},
      {"INF", "power state changed to D"},
      {"DBG", "ipc queue depth"},
      {"VRB", "clock gate released for block"},
  };
  struct CommandKind {
    const char* start;
    const char* end;
    // Chance that an information event follows the start: 1.0 always writes one, 0.0 goes straight
    // to the end.
    double info_probability;
  };
  // Entries are drawn evenly, so the three equal inference rows make inferences a third of the
  // commands.
  static constexpr CommandKind kCommandKinds[] = {
      {"InferenceStart", "InferenceEnd", 1.0},
      {"InferenceStart", "InferenceEnd", 1.0},
      {"InferenceStart", "InferenceEnd", 1.0},
      {"RegistrationStart", "RegistrationEnd", 0.5},
      {"UnregistrationStart", "UnregistrationEnd", 0.5},
      {"AcquireWakelockStart", "AcquireWakelockEnd", 0.0},
      {"ReleaseWakelockStart", "ReleaseWakelockEnd", 0.0},
      {"CancelStart", "CancelEnd", 0.5},
      {"ReprioritizeStart", "ReprioritizeEnd", 0.5},
  };
  static constexpr const char* kEventNames[] = {"MailboxIrq", "PowerRailOn",
                                                "ClockGate", "IpcDispatch"};
  static constexpr uint64_t kCommandTid = 1;
  static constexpr uint64_t kEventTid = 3;
  static constexpr uint64_t kPowerTid = 4;

  struct Command {
    const CommandKind* kind;
    int64_t request_id;
    uint8_t context_id;
    int next;  // 0 start, 1 information, 2 end
  };

  // Device ticks now, from the driver's counter clock.
  int64_t NowTicks() const {
    timespec now;
    // Boot time, because CounterAtBootNs converts nanoseconds of that clock into device ticks.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<int64_t>(driver_.CounterAtBootNs(
        static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec));
  }

  void WriteLog() {
    const LogLine& line =
        kLogLines[absl::Uniform<size_t>(bits_, 0, std::size(kLogLines))];
    // Gives a line such as "ERR mailbox timeout on channel 3" with its newline.
    const std::string text = absl::StrCat(line.tag, " ", line.message, " ",
                                          absl::Uniform(bits_, 0, 8), "\n");
    // Taken before the write, so an entry that waits for room keeps the time at which it was made.
    const uint64_t ticks = static_cast<uint64_t>(NowTicks());
    if (WriteOrWaitForRoom(
            [&](absl::Duration wait) {
              return log_ring_.AppendLog(ticks, text, qel_sim::EntryCrc::kValid,
                                         wait);
            },
            [&] { driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog); })) {
      ++logs_written_[line.tag];
      log_written_since_signal_ = true;
    } else {
      ++log_refused_;
    }
  }

  void WriteTrace() {
    // 15 in 100 are DVFS changes and 25 plain events; the remaining 60 start a command or move one
    // on.
    const int pick = absl::Uniform(bits_, 0, 100);
    if (pick < 15) {
      // The frequency at characters 5-8, the cluster value at 13.
      const int mhz = 100 * absl::Uniform(bits_, 2, 25);
      // The zero padding keeps the characters in place: 800 MHz on cluster 2 is "DVFS_0800_CL_2".
      // One change in five names no cluster. Frequencies run from 200 to 2400 in steps of 100.
      const std::string name = absl::Bernoulli(bits_, 0.8)
                                   ? absl::StrFormat("DVFS_%04d_CL_%d", mhz,
                                                     absl::Uniform(bits_, 0, 4))
                                   : absl::StrFormat("DVFS_%04d", mhz);
      // Request id -1 and context 0 are used for entries that belong to no command; commands count
      // their ids up from 1.
      Append(Event(kPowerTid, -1, 0, name, 2000), "dvfs");
    } else if (pick < 40) {
      Append(Event(kEventTid, -1, 0,
                   kEventNames[absl::Uniform<size_t>(bits_, 0,
                                                     std::size(kEventNames))],
                   absl::Uniform(bits_, 200, 20000)),
             "event");
    } else if (open_.empty() ||
               (open_.size() < 4 && absl::Bernoulli(bits_, 0.3))) {
      // A command is opened when none is open, or with a chance of 3 in 10 while fewer than four
      // are. That bounds the open list at four and lets the events of different commands mix in
      // the ring.
      Command command;
      command.kind = &kCommandKinds[absl::Uniform<size_t>(
          bits_, 0, std::size(kCommandKinds))];
      // Ids are not used twice within a run, so commands that overlap in the ring can be told
      // apart.
      command.request_id = next_request_id_++;
      // Context present (bit 0), cluster 0 or 1 plus one (bits 1-2), client.
      command.context_id =
          static_cast<uint8_t>((absl::Uniform(bits_, 0, 32) << 3) |
                               (absl::Uniform(bits_, 1, 3) << 1) | 1);
      command.next = 0;
      open_.push_back(command);
      // Writes the start at once. If the ring refuses it, Advance removes the command again and no
      // later event of it appears.
      Advance(open_.size() - 1);
    } else {
      Advance(absl::Uniform<size_t>(bits_, 0, open_.size()));
    }
  }

  McuTraceEntry Event(uint64_t tid, int64_t request_id, uint8_t context_id,
                      std::string name, int64_t duration_ticks) const {
    McuTraceEntry entry;
    entry.tid = tid;
    // The event ends now and its start is counted back by the duration in device ticks, so an
    // entry is not dated ahead of the clock.
    entry.end_ticks = NowTicks();
    entry.start_ticks = entry.end_ticks - duration_ticks;
    entry.request_id = request_id;
    entry.context_id = context_id;
    entry.name = std::move(name);
    return entry;
  }

  // The counterpart of Firmware::Emit for the trace ring. Advance relies on the result: false
  // makes it abandon the command.
  bool Append(const McuTraceEntry& entry, const char* kind) {
    if (!WriteOrWaitForRoom(
            [&](absl::Duration wait) {
              return trace_ring_.AppendTrace(entry, qel_sim::EntryCrc::kValid,
                                             wait);
            },
            [&] { driver_.SignalMcu(kd::kEventTypeMcuTrace); })) {
      ++trace_refused_;
      return false;
    }
    ++traces_written_[kind];
    trace_written_since_signal_ = true;
    return true;
  }

  // Writes the next event of open command `c`; drops the command once ended
  // or abandoned.
  void Advance(size_t c) {
    // A reference into open_, valid until the erase at the end of this method, so the command's
    // fields are read before that.
    Command& command = open_[c];
    std::string name;
    bool last = false;
    if (command.next == 0) {
      name = command.kind->start;
      // The step is chosen as the start is built, before it is known whether the ring takes it. A
      // refusal drops the whole command, so the choice then has no effect.
      command.next =
          absl::Bernoulli(bits_, command.kind->info_probability) ? 1 : 2;
    } else if (command.next == 1) {
      // Priority at characters 15-16, QoS class at 22, cluster mask at
      // 28-30 (255: none given), atomic flag at 35.
      static constexpr unsigned kMasks[] = {255,  0x01, 0x02, 0x03,
                                            0x80, 0x81, 0x83};
      // Fixed widths keep the fields at those positions. An example is "CommandInfo pr=07 qos=3
      // clu=255 at=1", where the mask is printed in decimal, so 0x83 appears as 131.
      name = absl::StrFormat(
          "CommandInfo pr=%02u qos=%u clu=%03u at=%u",
          absl::Uniform(bits_, 0u, 16u), absl::Uniform(bits_, 0u, 6u),
          kMasks[absl::Uniform<size_t>(bits_, 0, std::size(kMasks))],
          absl::Uniform(bits_, 0u, 2u));
      command.next = 2;
    } else {
      // One command in ten ends in an error. That is still its last event, so it counts as ended
      // below.
      name =
          absl::Bernoulli(bits_, 0.1) ? "RespondingError" : command.kind->end;
      last = true;
    }
    const bool written =
        Append(Event(kCommandTid, command.request_id, command.context_id,
                     std::move(name), absl::Uniform(bits_, 500, 50000)),
               "command");
    // An end that the ring refused is not counted: its command is dropped without a summary to
    // expect.
    if (written && last) ++commands_ended_;
    // A call either moves the command one step on or removes it, which is why the loop in
    // FinishCommands comes to an end. The erase shifts the indexes of the later commands.
    if (!written || last) open_.erase(open_.begin() + c);
  }

  qel_sim::SimulatedQelDriver& driver_;
  McuRingWriter log_ring_;
  McuRingWriter trace_ring_;
  std::mt19937_64 bits_;
  std::vector<Command> open_;
  int64_t next_request_id_ = 1;
  bool log_written_since_signal_ = false;
  bool trace_written_since_signal_ = false;
  std::map<std::string, uint64_t> logs_written_;
  std::map<std::string, uint64_t> traces_written_;
  uint64_t log_refused_ = 0;
  uint64_t trace_refused_ = 0;
  uint64_t commands_ended_ = 0;
};

// Sums a map of counts.
uint64_t Total(const std::map<std::string, uint64_t>& counts) {
  uint64_t total = 0;
  for (const auto& [kind, count] : counts) total += count;
  return total;
}

// "A 3, B 4", in key order.
template <typename Map, typename Name>
std::string CountList(const Map& counts, Name name) {
  std::string text;
  for (const auto& [key, count] : counts) {
    absl::StrAppend(&text, text.empty() ? "" : ", ", name(key), " ", count);
  }
  return text;
}

// The metrics report's period: several reports in a short run.
constexpr uint64_t kMetricsReportPeriodUs = 100'000;

// The metrics report's stats reader: the driver's sysfs tree through the
// node-prefix mapping, counting the reports begun (each first reads the
// preemption node).
class ReportCountingStatsReader
    : public hardware::vorels::qel::utils::QelKernelStatsReaderInterface {
 public:
  ReportCountingStatsReader(std::string dir,
                            std::shared_ptr<std::atomic<uint64_t>> reports)
      : reader_(std::move(dir)), reports_(std::move(reports)) {}

  absl::StatusOr<std::vector<std::string>> ReadLines(absl::string_view path,
                                                     bool read_write) override {
    return reader_.ReadLines(path, read_write);
  }
  absl::StatusOr<std::vector<int32_t>> ReadNumbers(
      absl::string_view path) override {
    // Counts before reading, so the number tells of reports begun, not finished. Simulate depends
    // on this: once the number rises after the last Sync, the new report reads the final counts.
    if (path == kd::kSysfsPreemptCount) reports_->fetch_add(1);
    return reader_.ReadNumbers(path);
  }

 private:
  qel_testing::SysfsDirStatsReader reader_;
  // Shared, because this reader is handed over to the metrics reader while Simulate keeps polling
  // the number and prints it after that reader is gone.
  std::shared_ptr<std::atomic<uint64_t>> reports_;
};

using PowerStateTimes = std::array<int64_t, qel_sim::DriverSysfs::kPowerStates>;

// The records of the metrics library's last report: its counters record and
// the usage records after it, by (core, uid).
struct MetricsReport {
  bool any = false;
  hardware::vorels::qel::host::QelMcuCoreCountersMetrics counters = {};
  std::map<std::pair<int32_t, int32_t>, PowerStateTimes> usage;
};

MetricsReport LastMetricsReport(const QelFakeMetricsState& library) {
  MetricsReport report;
  for (const QelFakeMetricsCall& call :
       qel_testing::FakeMetricsCalls(library)) {
    if (call.function == kQelFakeLogMcuCoreCounters) {
      // A counters record starts a new report and discards the usage gathered for the one before,
      // so usage records from different reports do not mix. Usage that comes before the first
      // counters record is skipped.
      report = MetricsReport();
      report.any = true;
      // The fake library keeps records as raw bytes, so they are copied into a typed struct rather
      // than read in place.
      std::memcpy(&report.counters, call.record, sizeof(report.counters));
    } else if (call.function == kQelFakeLogMcuCoreUsage && report.any) {
      hardware::vorels::qel::host::QelMcuCoreUsageMetric usage;
      std::memcpy(&usage, call.record, sizeof(usage));
      PowerStateTimes& times = report.usage[{usage.core_id, usage.uid}];
      std::copy(std::begin(usage.time_in_power_state),
                std::end(usage.time_in_power_state), times.begin());
    }
  }
  return report;
}

// "1 2 3"
template <typename Values>
std::string Joined(const Values& values) {
  std::string text;
  for (const auto& value : values) {
    absl::StrAppend(&text, text.empty() ? "" : " ", value);
  }
  return text;
}

// Returns 0 when no check failed, and 1 when one did or a reader could not be created. The steps
// depend on their order: stop writing, drain, wait for a last metrics report, ask for the flush,
// release the readers, stop the session, read the file. Moving the release or the stop forward
// would cut off data that the later comparison counts as lost.
int Simulate(const Options& options, const std::string& trace_path,
             std::FILE* out, LogTally& log_tally,
             const TraceReaderSink& trace_lines) {
  qel_sim::SimulatedQelDriver driver;
  qel_sim::DriverSysfs sysfs;
  Firmware firmware(driver, sysfs, options.seed);
  std::unique_ptr<McuFirmware> mcu;
  if (options.mcu) {
    // Another seed than the core firmware's, so that the two do not draw the same sequence of
    // random numbers.
    mcu = std::make_unique<McuFirmware>(driver, ~options.seed);
  }

  QelReaderHandle reader = nullptr;
  QelCapi_CreateLogTraceReader(&reader);
  if (reader == nullptr) {
    std::fprintf(stderr, "the reader did not start\n");
    return 1;
  }
  QelReaderHandle mcu_log_reader = nullptr;
  if (mcu != nullptr &&
      QelCapi_CreateMcuLogReader(&mcu_log_reader) != kQelCapiOk) {
    std::fprintf(stderr, "the MCU log reader did not start\n");
    QelCapi_DestroyLogTraceReader(reader);
    return 1;
  }
  // The metrics report as the C interface builds it, over the driver's sysfs
  // tree on a short period. Once loaded, the fake metrics library is the one
  // that the library's load by name finds.
  QelFakeMetricsState* const metrics_library =
      dlopen(QEL_SIMULATOR_METRICS_LIBRARY, RTLD_NOW) == nullptr
          ? nullptr
          : qel_testing::FakeMetricsState();
  // Outlives the metrics reader; it is read once more for the summary after that reader has been
  // destroyed.
  auto reports_begun = std::make_shared<std::atomic<uint64_t>>(0);
  QelReaderHandle metrics_reader = nullptr;
  if (hardware::vorels::qel::utils::CreateMetricsReader(
          kMetricsReportPeriodUs,
          std::make_unique<ReportCountingStatsReader>(sysfs.dir(),
                                                      reports_begun),
          &metrics_reader) != kQelCapiOk) {
    std::fprintf(stderr, "the metrics reader did not start\n");
    QelCapi_DestroyMcuLogReader(mcu_log_reader);
    QelCapi_DestroyLogTraceReader(reader);
    return 1;
  }
  perfetto_service::TracingSession::Options session_options;
  session_options.buffer_size_bytes = options.buffer_kb * 1024;
  session_options.fill_policy = options.fill_policy;
  session_options.incremental_state_clear_period_ms = options.clear_period_ms;
  session_options.write_into_file = trace_path;
  session_options.file_write_period_ms = options.file_write_period_ms;
  // Started before the first packet is written, so the trace can cover the whole of the firmware's
  // output.
  auto session = perfetto_service::TracingSession::Start("tiravo.firmware",
                                                         session_options);

  std::fprintf(out,
               "qel_simulator: the firmware writes for %g s (SIGTERM or "
               "SIGHUP: less); trace into %s\n",
               options.duration_s, trace_path.c_str());
  std::fflush(out);
  const absl::Time start = absl::Now();
  const absl::Duration duration = absl::Seconds(options.duration_s);
  // The time between packets. At a rate of 10000 per second it is 100 us, the same step that
  // `tick` takes per packet.
  const absl::Duration period = absl::Seconds(1.0 / options.rate);
  uint64_t packets = 0;
  // Starts well above zero, so that subtracting a slice's length or the idle gap from the first
  // ticks cannot wrap.
  uint64_t tick = 1000000;
  const absl::Time end = start + duration;
  const auto writing = [&] {
    return absl::Now() < end && StopSignals::Received() == 0;
  };
  while (writing()) {
    // Bursts of about 5 ms of packets, then a signal, as firmware does. A
    // burst that falls behind (slices full, the reader slow) signals at
    // least every 5 ms and ends with the run: what it did not get to write
    // is not written.
    const absl::Time burst_start = absl::Now();
    // Packets due since the start, not since the last burst, so time lost to a slow reader is
    // caught up later. With a period of 0.5 ms, 24 are due after 12.3 ms; if 20 were written, this
    // burst writes 4.
    const uint64_t due =
        static_cast<uint64_t>(absl::FDivDuration(burst_start - start, period));
    const bool any = packets < due;
    absl::Time next_signal = burst_start + absl::Milliseconds(5);
    while (packets < due) {
      firmware.WriteOne(tick);
      if (mcu != nullptr) mcu->Step();
      // Core packets carry this count, which grows by the same step whatever the rate or the real
      // time is. The MCU's entries are stamped from the driver's clock instead.
      tick += 2457;  // about 100 us at 24.576 MHz
      ++packets;
      const absl::Time now = absl::Now();
      // Tested inside the burst too, since one that is far behind could otherwise run long past
      // the end of the run or a stop signal.
      if (now >= end || StopSignals::Received() != 0) break;
      if (now >= next_signal) {
        driver.SignalTelemetry();
        if (mcu != nullptr) mcu->Signal();
        next_signal = now + absl::Milliseconds(5);
      }
    }
    // An empty burst sends no core signal.
    if (any) driver.SignalTelemetry();
    if (mcu != nullptr) mcu->Signal();
    // Brings the sysfs files up to the device's counts after each burst, so that the periodic
    // metrics reports see them grow during the run.
    sysfs.Sync();
    absl::SleepFor(absl::Milliseconds(5));
  }
  // Taken before the draining and waiting that follow, because the buffer estimate further down
  // needs the time of writing alone.
  const absl::Duration written_for = absl::Now() - start;
  const int stop_signal = StopSignals::Received();
  // Requests still open are ended before the slices are drained, so their ends are part of what
  // the readers get. `tick` is the next unused one.
  firmware.FinishFlows(tick);
  driver.SignalTelemetry();
  if (mcu != nullptr) {
    mcu->FinishCommands();
    mcu->Signal();
  }
  const bool drained = firmware.WaitUntilDrained(absl::Seconds(10));
  const bool mcu_drained =
      mcu == nullptr || mcu->WaitUntilDrained(absl::Seconds(10));
  // A report begun after the last counts were written reads them all; the
  // destruction below lets a report in progress finish.
  sysfs.Sync();
  // Read after the Sync. If it is 42, the 43rd report begins after the files were complete, and
  // the loop waits for that one. After 10 s the wait gives up and final_report stays false, which
  // fails the metrics comparison.
  const uint64_t reports_before_end = reports_begun->load();
  const absl::Time report_deadline = absl::Now() + absl::Seconds(10);
  while (reports_begun->load() <= reports_before_end &&
         absl::Now() < report_deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  const bool final_report = reports_begun->load() > reports_before_end;
  // One line per trace entry and one summary per ended command. Read after FinishCommands, when
  // both counts are final.
  const uint64_t expected_trace_lines =
      mcu == nullptr ? 0 : Total(mcu->traces_written()) + mcu->commands_ended();
  // The host's request: the core buffers drain, the MCU traces are logged.
  raise(SIGINT);
  const absl::Time flush_deadline = absl::Now() + absl::Seconds(5);
  // Lines the trace reader said it dropped will not come; how many that is
  // is not known exactly, so after a drop the lines must also stop coming.
  uint64_t lines_seen = trace_lines.lines();
  // Restarted whenever a new line arrives; the time since then tells whether the reader has
  // stopped logging.
  absl::Time lines_quiet_since = absl::Now();
  while (absl::Now() < flush_deadline) {
    const uint64_t lines_now = trace_lines.lines();
    if (lines_now != lines_seen) {
      lines_seen = lines_now;
      lines_quiet_since = absl::Now();
    }
    const uint64_t dropped =
        trace_lines.dropped_traces() + trace_lines.dropped_commands();
    // A dropped trace is added twice, since it can cost its own line and its command's summary.
    // With 100 lines expected, 3 traces and 1 command dropped, 93 lines are enough: 93 + 4 + 3.
    // That is a lower bound, so after a drop the loop also wants 100 ms without a new line.
    if (lines_now + dropped + trace_lines.dropped_traces() >=
            expected_trace_lines &&
        (dropped == 0 ||
         absl::Now() - lines_quiet_since >= absl::Milliseconds(100))) {
      break;
    }
    absl::SleepFor(absl::Milliseconds(1));
  }
  // Kept apart from the final number, so the summary can tell lines logged by the flush from those
  // logged while the readers were released.
  const uint64_t trace_lines_on_sigint = trace_lines.lines();
  // The readers go before the session stops, so what they still write on release can reach the
  // trace. The result is kept because the metrics library's records are read below only if this
  // reader was destroyed.
  const bool metrics_stopped =
      QelCapi_DestroyMetricsReader(metrics_reader) == kQelCapiOk;
  QelCapi_DestroyMcuLogReader(mcu_log_reader);
  QelCapi_DestroyLogTraceReader(reader);
  // Stop moves the rest of the trace into its file.
  session->Stop();
  // Asked after Stop, as the last part of the trace is written there and that write can fail too.
  const absl::Status written = session->file_status();
  // Has a meaning only after the readers are released, since until then they still hold on to the
  // driver.
  const bool clean = driver.IsClean();

  // The file as the trace processor reads it, one packet at a time.
  qel_testing::TraceFileReader trace_file(trace_path);
  qel_testing::TraceChecker checker;
  std::map<std::string, uint64_t> trace_kinds;
  {
    TracePacket packet;
    while (trace_file.Next(&packet)) {
      CountTracePacket(packet, &trace_kinds);
      checker.Add(packet);
    }
  }
  const bool well_formed = trace_file.error().empty();
  // A discarding buffer that lost packets took nothing after them.
  const qel_testing::TraceCheck check = checker.Finish(
      /*tail_lost=*/options.fill_policy ==
          perfetto_service::TracingSession::FillPolicy::kDiscard &&
      session->dropped_packet_count() > 0);

  std::fprintf(out, "qel_simulator: %.1f s against the simulated driver",
               absl::ToDoubleSeconds(absl::Now() - start));
  if (stop_signal != 0) {
    std::fprintf(out, ", stopped by %s after %.1f s of %g",
                 stop_signal == SIGHUP ? "SIGHUP" : "SIGTERM",
                 absl::ToDoubleSeconds(written_for), options.duration_s);
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "firmware packets written: %" PRIu64 "\n",
               Total(firmware.written()));
  for (const auto& [kind, count] : firmware.written()) {
    std::fprintf(out, "  %-14s %" PRIu64 "\n", kind.c_str(), count);
  }
  std::fprintf(out, "  (counter block records: %" PRIu64 ")\n",
               firmware.counter_block_records());
  uint64_t lines = 0;
  std::map<int, uint64_t> mcu_lines_by_priority;
  {
    absl::MutexLock lock(&log_tally.mu);
    for (const auto& [priority, count] : log_tally.qel_log_by_priority) {
      lines += count;
    }
    std::fprintf(out, "log lines seen (QEL_LOG): %" PRIu64 "\n", lines);
    for (const auto& [priority, count] : log_tally.qel_log_by_priority) {
      std::fprintf(out, "  %-14s %" PRIu64 "\n", PriorityName(priority), count);
    }
    // Copied while the lock is held, because the MCU part of the summary uses the counts after it
    // is released.
    mcu_lines_by_priority = log_tally.qel_mcu_by_priority;
  }
  uint64_t trace_packets = 0;
  for (const auto& [kind, count] : trace_kinds) trace_packets += count;
  std::fprintf(out, "trace packets: %" PRIu64 " (%" PRIu64 " bytes%s) in %s\n",
               trace_packets, trace_file.bytes_read(),
               well_formed ? "" : ", MALFORMED", trace_path.c_str());
  for (const auto& [kind, count] : trace_kinds) {
    std::fprintf(out, "  %-30s %" PRIu64 "\n", kind.c_str(), count);
  }
  if (!well_formed) std::fprintf(out, "  %s\n", trace_file.error().c_str());
  // Yields 0 for a kind that was not written, which then has no entry in the map.
  const auto written_of = [&](const char* kind) -> uint64_t {
    auto it = firmware.written().find(kind);
    return it == firmware.written().end() ? 0 : it->second;
  };
  // Held at 0 when more lines arrived than were written; the unsigned difference would wrap to a
  // huge loss.
  const uint64_t lost_lines =
      written_of("log") > lines ? written_of("log") - lines : 0;
  const auto kind_of = [&](const char* kind) -> uint64_t {
    auto it = trace_kinds.find(kind);
    return it == trace_kinds.end() ? 0 : it->second;
  };
  // A slice becomes two events, a begin and an end, and a counter block one per filled slot. Ten
  // slices, 5 counters, 6 block records, 2 flow begins and 1 end make 20 + 5 + 6 + 2 + 1 = 34.
  // Logs and contexts add none.
  const uint64_t expected_events =
      2 * written_of("slice") + written_of("counter") +
      firmware.counter_block_records() + written_of("flow_begin") +
      written_of("flow_end");
  // The names are those CountTracePacket builds; kinds outside this list do not make up for
  // missing events.
  const uint64_t events = kind_of("slice begin") + kind_of("slice end") +
                          kind_of("counter") + kind_of("instant (flow)") +
                          kind_of("instant (terminating flow)");
  const uint64_t lost_events =
      expected_events > events ? expected_events - events : 0;
  std::fprintf(out,
               "trace holds (written): %zu (%" PRIu64 ") slices, %zu (%" PRIu64
               ") flows begun and %zu (%" PRIu64
               ") ended; tracks %zu (%zu) processes, %zu (%zu) threads, %zu "
               "(%zu) counters\n",
               check.slices, written_of("slice"), check.flows_begun,
               written_of("flow_begin"), check.flows_ended,
               written_of("flow_end"), check.process_tracks,
               firmware.process_tracks(), check.thread_tracks,
               firmware.thread_tracks(), check.counter_tracks,
               firmware.counter_tracks());
  std::fprintf(out,
               "trace events kept: %zu, %zu before their track's first "
               "descriptor (on %zu tracks), %zu halves of slices or flows "
               "whose other half was lost, %zu thread tracks without their "
               "process track; %zu loss marks on %zu sequences\n",
               check.events, check.undescribed_events, check.undescribed_tracks,
               check.cut_by_loss, check.orphan_thread_tracks, check.loss_marks,
               check.sequences);
  std::fprintf(out, "trace problems by the trace processor's rules: %zu\n",
               check.problem_count);
  for (const std::string& problem : check.problems) {
    std::fprintf(out, "  %s\n", problem.c_str());
  }
  // What the session lost it reported: the trace may then hold less than
  // was written, but no more.
  const uint64_t session_lost = session->dropped_packet_count();
  // Wider than the event count: a loss mark, an event without its descriptor, a half cut off or a
  // thread track without its process shows a loss even when the number of events matches.
  const bool trace_lost_nothing =
      check.loss_marks == 0 && check.undescribed_events == 0 &&
      check.cut_by_loss == 0 && check.orphan_thread_tracks == 0 &&
      lost_events == 0;
  // The checks that failed, each with its figure, for the last line.
  std::vector<std::string> failed;
  // Everything pushed here fails the run, as the list decides the last line and the exit code
  // together. Losses that were reported stay in the printed summary and do not enter the list.
  if (!written.ok()) {
    failed.push_back(
        absl::StrCat("writing the trace failed: ", written.message()));
  }
  if (!well_formed) {
    failed.push_back(
        absl::StrCat("trace file malformed: ", trace_file.error()));
  }
  if (check.problem_count > 0) {
    failed.push_back(absl::StrCat(check.problem_count,
                                  " trace problems by the trace processor's "
                                  "rules"));
  }
  const struct {
    const char* what;
    size_t kept;
    uint64_t written;
  } kept_and_written[] = {
      {"slices", check.slices, written_of("slice")},
      {"flows begun", check.flows_begun, written_of("flow_begin")},
      {"flows ended", check.flows_ended, written_of("flow_end")},
      {"process tracks", check.process_tracks, firmware.process_tracks()},
      {"thread tracks", check.thread_tracks, firmware.thread_tracks()},
      {"counter tracks", check.counter_tracks, firmware.counter_tracks()},
  };
  for (const auto& [what, kept, written_count] : kept_and_written) {
    // Equality is asked for when the session lost nothing, otherwise just no more than was
    // written. With 100 slices written, 98 kept pass if the session lost 5 packets and fail if it
    // lost none; 101 kept fail either way.
    if (session_lost > 0 ? kept <= written_count : kept == written_count) {
      continue;
    }
    failed.push_back(absl::StrCat("trace holds ", kept, " ", what, " of ",
                                  written_count, " written"));
  }
  std::fprintf(out,
               "dropped: %" PRIu64 " packets refused by full slices, %" PRIu64
               " log lines and %" PRIu64 " trace events missing, %" PRIu64
               " trace packets (%" PRIu64 " chunks, %" PRIu64
               " of them overwritten) lost by the session's buffer\n",
               firmware.refused(), lost_lines, lost_events, session_lost,
               session->dropped_chunk_count(),
               session->overwritten_chunk_count());
  std::fprintf(out,
               "tracing session: %s buffer of %zu KiB, incremental state "
               "cleared %" PRIu64 " times (every %u ms), %s\n",
               options.fill_policy ==
                       perfetto_service::TracingSession::FillPolicy::kDiscard
                   ? "discard"
                   : "ring",
               options.buffer_kb, session->incremental_state_clear_count(),
               options.clear_period_ms,
               options.file_write_period_ms == 0
                   ? "file written only at the end"
                   : absl::StrCat("file written every ",
                                  options.file_write_period_ms, " ms")
                         .c_str());
  TraceReadability readability;
  readability.events_kept = check.events;
  readability.events_readable = check.readable_events;
  readability.events_missing = lost_events;
  readability.lost_packets = session_lost;
  readability.overwritten_packets = session->overwritten_packet_count();
  readability.clear_period_ms = options.clear_period_ms;
  readability.file_write_period_ms = options.file_write_period_ms;
  // At the run's rate, from the packets' average size in the file.
  const double written_ms = absl::ToDoubleMilliseconds(written_for);
  // Without packets or without time there is no rate to work with, and the field keeps its
  // default. TraceReadableLine speaks of the buffer's time without a number when the value is
  // negative.
  if (trace_packets > 0 && written_ms > 0) {
    const double packet_bytes = static_cast<double>(trace_file.bytes_read()) /
                                static_cast<double>(trace_packets);
    // Lost packets took up buffer space as well, so they count towards the rate. With 9000 packets
    // kept, 1000 lost, 100 bytes each and 1000 ms of writing, the rate is 1000 bytes per ms, and a
    // buffer of 256 KiB holds about 262 ms.
    const double bytes_per_ms =
        static_cast<double>(trace_packets + session_lost) * packet_bytes /
        written_ms;
    readability.buffer_holds_ms =
        static_cast<double>(options.buffer_kb) * 1024 / bytes_per_ms;
  }
  std::fprintf(out, "%s\n", TraceReadableLine(readability).c_str());
  // Gathers what is missing and what was reported as dropped, for UnreportedLosses to weigh.
  // Without the MCU its fields keep their defaults.
  LossAccount losses;
  losses.trace_events_missing = lost_events;
  losses.trace_shows_loss = !trace_lost_nothing;
  losses.session_lost_packets = session_lost;
  losses.log_lines_missing = lost_lines;
  if (mcu != nullptr) {
    uint64_t mcu_lines = 0;
    for (const auto& [priority, count] : mcu_lines_by_priority) {
      mcu_lines += count;
    }
    const uint64_t mcu_logs = Total(mcu->logs_written());
    const uint64_t traces_logged = trace_lines.lines();
    // Clamped like the core figures, as more lines than entries must not wrap into a huge loss.
    const uint64_t lost_mcu_lines =
        mcu_logs > mcu_lines ? mcu_logs - mcu_lines : 0;
    const uint64_t lost_mcu_trace_lines =
        expected_trace_lines > traces_logged
            ? expected_trace_lines - traces_logged
            : 0;
    const auto same = [](const std::string& tag) { return tag; };
    std::fprintf(out, "MCU log entries written: %" PRIu64 " (%s)\n", mcu_logs,
                 CountList(mcu->logs_written(), same).c_str());
    std::fprintf(out, "MCU log lines seen (QEL_MCU): %" PRIu64 " (%s)\n",
                 mcu_lines,
                 CountList(mcu_lines_by_priority, PriorityName).c_str());
    std::fprintf(out,
                 "MCU trace entries written: %" PRIu64 " (%s), %" PRIu64
                 " commands ended\n",
                 Total(mcu->traces_written()),
                 CountList(mcu->traces_written(), same).c_str(),
                 mcu->commands_ended());
    std::fprintf(out,
                 "MCU trace lines logged: %" PRIu64 " of %" PRIu64 " (%" PRIu64
                 " by the end of the flush that SIGINT asks for, the rest as "
                 "the readers were released)\n",
                 traces_logged, expected_trace_lines, trace_lines_on_sigint);
    std::fprintf(out,
                 "MCU dropped: %" PRIu64 " log and %" PRIu64
                 " trace entries refused by full rings, %" PRIu64
                 " log lines and %" PRIu64
                 " trace lines missing; rings drained: %s\n",
                 mcu->log_refused(), mcu->trace_refused(), lost_mcu_lines,
                 lost_mcu_trace_lines, mcu_drained ? "yes" : "NO");
    std::fprintf(out,
                 "MCU trace reader reported dropped: %" PRIu64
                 " traces and %" PRIu64 " commands\n",
                 trace_lines.dropped_traces(), trace_lines.dropped_commands());
    losses.mcu_log_lines_missing = lost_mcu_lines;
    losses.mcu_trace_lines_missing = lost_mcu_trace_lines;
    losses.mcu_traces_dropped = trace_lines.dropped_traces();
    losses.mcu_commands_dropped = trace_lines.dropped_commands();
  }
  const std::vector<std::string> unreported = UnreportedLosses(losses);
  std::fprintf(
      out, "unreported losses: %s\n",
      unreported.empty() ? "none" : absl::StrJoin(unreported, "; ").c_str());
  // What the metrics library received beside what the device counted.
  bool metrics_match = false;
  // Stays false on the paths that have nothing to compare. The checks at the end then name the
  // cause, a library that did not load or a destroy that failed, instead of a mismatch.
  if (metrics_library == nullptr) {
    std::fprintf(out, "metrics library: %s could not be loaded\n",
                 QEL_SIMULATOR_METRICS_LIBRARY);
  } else if (metrics_stopped) {
    // Read after the metrics reader was destroyed, so no report is adding to the records at this
    // point.
    const uint32_t* calls = metrics_library->function_calls;
    std::fprintf(out,
                 "metrics reports: %" PRIu64 " begun (every %" PRIu64
                 " ms); the metrics library received %u counter, %u usage "
                 "and %u system-error records\n",
                 reports_begun->load(), kMetricsReportPeriodUs / 1000,
                 calls[kQelFakeLogMcuCoreCounters],
                 calls[kQelFakeLogMcuCoreUsage], calls[kQelFakeLogSystemError]);
    const MetricsReport report = LastMetricsReport(*metrics_library);
    const qel_sim::DriverSysfs::Counts counted = sysfs.counts();
    // Brings the device's per-core maps into the (core, uid) form of the report, so that the two
    // can be compared with ==. That comparison notices missing and extra applications as well as
    // different times.
    std::map<std::pair<int32_t, int32_t>, PowerStateTimes> counted_usage;
    for (int core = 0; core < qel_sim::DriverSysfs::kCores; ++core) {
      for (const auto& [uid, times] : counted.usage[core]) {
        counted_usage[{core, uid}] = times;
      }
    }
    // Takes its length from the device's counts, so the record's array must hold at least as many
    // values.
    const auto same = [](const int32_t* reported, const auto& counted) {
      return std::equal(counted.begin(), counted.end(), reported);
    };
    // Needs a report begun after the last counts and at least one counters record. Without
    // `report.any`, a run in which the device counted nothing would match a report that never
    // came.
    metrics_match =
        final_report && report.any &&
        same(report.counters.preempt_count, counted.preemptions) &&
        same(report.counters.context_switch_count, counted.context_switches) &&
        report.usage == counted_usage;
    std::fprintf(out, "  preemptions       reported %s, device counted %s\n",
                 Joined(report.counters.preempt_count).c_str(),
                 Joined(counted.preemptions).c_str());
    std::fprintf(out, "  context switches  reported %s, device counted %s\n",
                 Joined(report.counters.context_switch_count).c_str(),
                 Joined(counted.context_switches).c_str());
    std::fprintf(out,
                 "  usage             reported %zu (core, application) "
                 "records, device counted %zu\n",
                 report.usage.size(), counted_usage.size());
    std::fprintf(out, "metrics report matches the device: %s\n",
                 metrics_match ? "yes" : "NO");
  } else {
    std::fprintf(out, "metrics reader: destroy failed\n");
  }
  {
    absl::MutexLock lock(&log_tally.mu);
    std::fprintf(
        out, "library diagnostics: %" PRIu64 " warnings, %" PRIu64 " errors\n",
        log_tally.library_warnings, log_tally.library_errors);
  }
  std::fprintf(out, "slices drained: %s; driver clean after release: %s\n",
               drained ? "yes" : "NO", clean ? "yes" : "NO");
  if (!drained) failed.push_back("core slices not drained within 10 s");
  if (!mcu_drained) failed.push_back("MCU rings not drained within 10 s");
  if (!clean) failed.push_back("driver not clean after release");
  // At most one metrics entry is added, for the earliest step that failed, since the later ones
  // depend on it.
  if (metrics_library == nullptr) {
    failed.push_back("metrics library not loaded");
  } else if (!metrics_stopped) {
    failed.push_back("metrics reader's destroy failed");
  } else if (!metrics_match) {
    failed.push_back("metrics report does not match the device");
  }
  if (!unreported.empty()) {
    failed.push_back(
        absl::StrCat("unreported losses: ", absl::StrJoin(unreported, ", ")));
  }
  // The verdict is the last line printed, and it and the exit code come from the same list, so
  // they cannot disagree.
  std::fputs(Verdict(failed).c_str(), out);
  return failed.empty() ? 0 : 1;
}

}  // namespace

// Returns one text per loss that no component reported; an empty result means that each gap was
// accounted for. The input is plain numbers, so nothing of a running simulation is needed.
std::vector<std::string> UnreportedLosses(const LossAccount& account) {
  std::vector<std::string> unreported;
  // Speaks of signs of loss, not of a number. With missing events and no packets lost, both this
  // entry and the next are added.
  if (account.session_lost_packets == 0 && account.trace_shows_loss) {
    unreported.push_back("trace events, with no loss reported by the session");
  }
  // One lost packet excuses one missing event. With 12 events missing and 10 packets lost, 2
  // remain unreported.
  if (account.trace_events_missing > account.session_lost_packets) {
    unreported.push_back(absl::StrCat(
        account.trace_events_missing - account.session_lost_packets,
        " trace events beyond the packets the session lost"));
  }
  // Nothing reports lost log lines, so a single one is enough for an entry here and below for the
  // MCU's log.
  if (account.log_lines_missing > 0) {
    unreported.push_back(absl::StrCat(account.log_lines_missing, " log lines"));
  }
  if (account.mcu_log_lines_missing > 0) {
    unreported.push_back(
        absl::StrCat(account.mcu_log_lines_missing, " MCU log lines"));
  }
  // A dropped trace may cost its own line and its command's summary, a dropped command one line.
  // Three traces and one command explain up to 7 missing lines; with 9 missing, 2 are unreported.
  // Simulate's wait for the last lines uses the same sum, so the two should change together.
  const uint64_t dropped_lines =
      2 * account.mcu_traces_dropped + account.mcu_commands_dropped;
  if (account.mcu_trace_lines_missing > dropped_lines) {
    unreported.push_back(
        absl::StrCat(account.mcu_trace_lines_missing - dropped_lines,
                     " MCU trace lines beyond what the trace reader's drops "
                     "cost"));
  }
  return unreported;
}

void CountTraceReaderDrops(absl::string_view warning, uint64_t* traces,
                           uint64_t* commands) {
  // `warning` is a copy of the view, so removing the prefix does not touch the caller's. Text that
  // does not start this way is ignored, even if it mentions drops further on.
  if (!absl::ConsumePrefix(&warning, "Dropped ")) return;
  const size_t at = warning.find_first_of("0123456789");
  if (at == absl::string_view::npos) return;
  absl::string_view digits = warning.substr(at);
  // The first run of digits after the prefix counts. "Dropped 12 MCU commands" leaves "12"; when
  // the digits reach the end of the text, find_first_not_of gives npos and substr keeps them
  // whole.
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  uint64_t count = 0;
  // A number too large for 64 bits fails here and adds nothing.
  if (!absl::SimpleAtoi(digits, &count)) return;
  // The results are added to, not set, so the caller starts them at 0. A warning that names both
  // commands and traces counts as commands, since that is tested first.
  if (absl::StrContains(warning, "MCU commands")) {
    *commands += count;
  } else if (absl::StrContains(warning, "MCU trace")) {
    *traces += count;
  }
}

// Builds one line: the share of kept events that can be read, then "complete" or the causes of
// what is missing, with the options that would help. Causes are independent, so several can
// appear, joined by semicolons.
std::string TraceReadableLine(const TraceReadability& trace) {
  std::string line = "trace readable: ";
  // Handled apart from the rest, as the percentage would divide by zero. Such a trace is still
  // called complete if nothing was lost.
  if (trace.events_kept == 0) {
    line += "no trace events kept; ";
  } else if (trace.events_readable == trace.events_kept) {
    absl::StrAppend(&line, "100 % of ", trace.events_kept,
                    " kept trace events; ");
  } else {
    // Never rounded up to a whole trace.
    const double percent =
        std::min(99.9, 100.0 * static_cast<double>(trace.events_readable) /
                           static_cast<double>(trace.events_kept));
    absl::StrAppend(&line, absl::StrFormat("%.1f", percent), " % of ",
                    trace.events_kept, " kept trace events; ");
  }
  // Shared by two of the causes below. A negative value means that the time is unknown, and then
  // the text leaves the number out.
  const std::string holds =
      trace.buffer_holds_ms < 0
          ? "the time the buffer holds"
          : absl::StrFormat("the ~%.0f ms the buffer holds",
                            trace.buffer_holds_ms);
  std::vector<std::string> causes;
  if (trace.overwritten_packets > 0) {
    causes.push_back(absl::StrCat(
        "the ring overwrote ", trace.overwritten_packets,
        " packets, as what came between two file writes did not fit (",
        trace.file_write_period_ms == 0
            ? "the file is written only at the end"
            : absl::StrCat("written every ", trace.file_write_period_ms, " ms"),
        "): a larger --buffer-kb, or a --file-write-period-ms below ", holds));
  }
  // Lost packets include the overwritten ones, so the difference is what was refused: 10 lost and
  // 7 overwritten leave 3.
  if (trace.lost_packets > trace.overwritten_packets) {
    causes.push_back(absl::StrCat(
        "the session refused ", trace.lost_packets - trace.overwritten_packets,
        " packets: a larger --buffer-kb"));
  }
  if (trace.events_readable < trace.events_kept) {
    // If the state is not cleared at all, or no more often than the buffer turns over, the period
    // has to fall below that time: 500 ms against 262 ms. If it is already shorter, such as 200
    // ms, the advice is to go further below or to enlarge the buffer.
    const std::string change =
        trace.clear_period_ms == 0 ||
                (trace.buffer_holds_ms >= 0 &&
                 trace.clear_period_ms >= trace.buffer_holds_ms)
            ? absl::StrCat("a --clear-period-ms below ", holds)
            : absl::StrCat("a --clear-period-ms further below ", holds,
                           ", or a larger --buffer-kb");
    causes.push_back(absl::StrCat(
        trace.events_kept - trace.events_readable,
        " kept events whose track descriptors were lost: ", change));
  }
  // As in UnreportedLosses, one lost packet excuses one missing event; what is left over has no
  // option to suggest.
  if (trace.events_missing > trace.lost_packets) {
    causes.push_back(absl::StrCat(trace.events_missing - trace.lost_packets,
                                  " written events missing beyond what the "
                                  "session lost"));
  }
  if (causes.empty()) return line + "complete";
  return line + "incomplete: " + absl::StrJoin(causes, "; ");
}

std::string Verdict(const std::vector<std::string>& failed_checks) {
  if (failed_checks.empty()) return "qel_simulator: PASSED\n";
  return absl::StrCat(
      "qel_simulator: FAILED: ", absl::StrJoin(failed_checks, "; "), "\n");
}

void EchoLibraryDiagnostic(const __android_logger_data* data,
                           const char* message) {
  // Prints in the log library's own stderr format, so the message looks as it would without
  // TallyLogger.
  __android_log_stderr_logger(data, message);
  // Compared letter for letter with the message, so the literal must keep the spelling that the
  // message has. Other diagnostics are printed without an added note.
  if (absl::StrContains(message,
                        "Unabled to find either libcutil or "
                        "libandroid.")) {
    std::fprintf(stderr,
                 "qel_simulator: (this machine has neither library, so only "
                 "the library's own system-trace sections are off; the "
                 "firmware's trace goes to the tracing session and its file "
                 "as on the phone)\n");
  }
}

// Returns 0 for a passed run, 1 for a failed one and 2 when the trace file cannot be opened. The
// logger, sink and levels it sets are global to the process, so two runs must not overlap.
int Run(const Options& options, std::FILE* out) {
  // Created first and kept to the end, so that it also covers a run with faults; Simulate asks
  // StopSignals::Received() whether to end early.
  const StopSignals stop_signals;
  if (options.faults) return RunFaults(options, out);
  // Opened before a hook is installed, so the early return has nothing to undo.
  absl::StatusOr<TraceFile> trace_file = TraceFile::Open(options.trace_path);
  if (!trace_file.ok()) {
    std::fprintf(stderr, "qel_simulator: %s\n",
                 std::string(trace_file.status().message()).c_str());
    return 2;
  }
  LogTally log_tally;
  // Both this and the pointer below are set before the logger is installed, as a message may
  // arrive as soon as it is.
  log_tally.quiet = options.quiet;
  tally = &log_tally;
  // VERBOSE: the MCU's DBG and V lines reach the tally too.
  const int32_t previous_priority =
      __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(&TallyLogger);
  TraceReaderSink trace_lines;
  // The sink is in place before the level goes up, so the first trace lines are already counted.
  // It is a local object and must be removed before this function returns.
  base_logging::AddLogSink(&trace_lines);
  const int previous_vlog = base_logging::SetVLogLevel(kTraceReaderModule, 5);

  // Set before Simulate creates the readers, so that they start with these values. Tracing follows
  // the MCU option, since without an MCU there are no trace entries to log.
  __system_property_set("vendor.qel.telemetry_poll_frequency", "20");
  __system_property_set("vendor.qel.enable_tracing",
                        options.mcu ? "true" : "false");
  __system_property_set("vendor.qel.telemetry_common_track", "false");

  const int exit_code =
      Simulate(options, trace_file->path(), out, log_tally, trace_lines);

  // Undone once Simulate has released its readers, in roughly the reverse order: the level goes
  // down before the sink leaves, and the logger is replaced before the tally it uses goes away.
  base_logging::SetVLogLevel(kTraceReaderModule, previous_vlog);
  base_logging::RemoveLogSink(&trace_lines);
  __android_log_set_logger(&__android_log_stderr_logger);
  __android_log_set_minimum_priority(previous_priority);
  // Cleared last, because TallyLogger uses the pointer without a test; log_tally itself ends with
  // this function.
  tally = nullptr;
  return exit_code;
}

}  // namespace qel_simulator
