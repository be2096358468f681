// The simulator's faults mode: hostile firmware against the library. One
// fault at a time, each followed by a marker that must come out: a
// write_index off the packet chain, MCU trace and log entries that claim
// more bytes than their ring holds, stray bits above a ring index, a device
// counter that runs backwards. Then writers that never pause flood a core
// slice and the MCU log ring while the readers are released.
#include <android/log.h>
#include <signal.h>
#include <sys/system_properties.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>  // NOLINT(build/c++11)
#include <utility>
#include <vector>

#include "absl/base/internal/endian.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_control.h"
#include "base/logging.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "platform/qel_driver/telemetry_slice_writer.h"
#include "tools/qel_simulator.h"
#include "tools/qel_simulator_stop.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace qel_simulator {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::DriverRegion;
using qel_sim::McuRingWriter;
using qel_sim::TelemetrySliceWriter;

// The longest that one wait for the readers may take. The waits end as soon as their condition
// holds, so a healthy run does not spend this time.
constexpr absl::Duration kWait = absl::Seconds(10);
// A release must return within this, however the firmware writes.
constexpr absl::Duration kPromptRelease = absl::Seconds(1);
// RunFaults raises this module to verbosity 5, the level at which ReportSink counts the MCU trace
// markers. The name must keep matching the trace reader's module, or those markers are not logged
// and the run fails on missing ones.
constexpr char kTraceReaderModule[] = "shared_memory_trace_reader";

// The number that follows `label` in `text`, or 0.
uint64_t NumberAfter(absl::string_view text, absl::string_view label) {
  // The digits must follow the label directly, so labels carry their trailing space: "dropping "
  // in "dropping 96 bytes" gives 96.
  const size_t at = text.find(label);
  if (at == absl::string_view::npos) return 0;
  absl::string_view rest = text.substr(at + label.size());
  size_t digits = 0;
  while (digits < rest.size() && absl::ascii_isdigit(rest[digits])) ++digits;
  uint64_t value = 0;
  // With no digits, or with a number too large for 64 bits, SimpleAtoi fails and the result is 0,
  // which leaves a sum unchanged.
  return absl::SimpleAtoi(rest.substr(0, digits), &value) ? value : 0;
}

// What came out: the markers, and the losses the library reported.
struct Outcome {
  // The library's threads add to the counts through the logger and the sink while the run's own
  // thread waits on them and prints them.
  absl::Mutex mu;
  uint64_t core_markers ABSL_GUARDED_BY(mu) = 0;
  uint64_t mcu_log_markers ABSL_GUARDED_BY(mu) = 0;
  uint64_t mcu_trace_markers ABSL_GUARDED_BY(mu) = 0;
  uint64_t slices_resynchronised ABSL_GUARDED_BY(mu) = 0;
  uint64_t slice_bytes_dropped ABSL_GUARDED_BY(mu) = 0;
  uint64_t rings_resynchronised ABSL_GUARDED_BY(mu) = 0;
  uint64_t ring_bytes_dropped ABSL_GUARDED_BY(mu) = 0;
  // Counts the entries of error severity or above, the resynchronisation reports among them.
  uint64_t errors ABSL_GUARDED_BY(mu) = 0;
  // Needs no lock: it is set before the logger is installed and not changed afterwards.
  bool quiet = false;
};
// The Android logger is a plain function with no argument for its state, so it and the sink reach
// the tally through this pointer. RunFaults sets it before it installs them and clears it after it
// has removed them, which allows one faults run at a time in a process.
Outcome* outcome = nullptr;

// The tag tells where a line came from. Lines under the two firmware tags count when they contain
// "marker", so the "lost" and "flood" lines pass without a trace. Other lines are the library's
// own, shown from warning upwards unless the run is quiet.
void FaultsLogger(const __android_logger_data* data, const char* message) {
  const absl::string_view tag = data->tag != nullptr ? data->tag : "";
  const bool marker = absl::StrContains(message, "marker");
  // The lock is still held during the echo below, so EchoLibraryDiagnostic must not log through
  // this logger: the mutex is not reentrant and the thread would wait for itself.
  absl::MutexLock lock(&outcome->mu);
  if (tag == "QEL_LOG") {
    if (marker) ++outcome->core_markers;
  } else if (tag == "QEL_MCU") {
    if (marker) ++outcome->mcu_log_markers;
  } else if (data->priority >= ANDROID_LOG_WARN && !outcome->quiet) {
    EchoLibraryDiagnostic(data, message);
  }
}

// The library's reports of what it dropped, and the MCU trace lines.
class ReportSink : public base_logging::LogSink {
 public:
  void Send(const base_logging::LogEntry& entry) override {
    absl::MutexLock lock(&outcome->mu);
    // An MCU trace marker arrives as a verbose line, so it has to be counted before the severity
    // test below returns.
    if (entry.verbosity == 5 && absl::StrContains(entry.file, "trace_reader") &&
        absl::StrContains(entry.text, "marker")) {
      ++outcome->mcu_trace_markers;
    }
    if (entry.severity < absl::LogSeverity::kError) return;
    ++outcome->errors;
    // The reports are recognised by their wording, so these fragments and the library's messages
    // have to change together. A slice report gives its own number of slices, which is added; a
    // ring report stands for one ring.
    if (absl::StrContains(entry.text, "off the packet chain")) {
      outcome->slices_resynchronised +=
          NumberAfter(entry.text, "resynchronised ");
      outcome->slice_bytes_dropped += NumberAfter(entry.text, "dropping ");
    } else if (absl::StartsWith(entry.text, "Dropped ") &&
               absl::StrContains(entry.text, "of the ring")) {
      ++outcome->rings_resynchronised;
      outcome->ring_bytes_dropped += NumberAfter(entry.text, "Dropped ");
    }
  }
};

// Polls `done` until it holds or kWait has passed, testing it before the deadline, so that a
// condition already met returns at once. No lock is held around the call: a condition that reads
// the outcome takes the mutex itself.
bool WaitFor(const std::function<bool()>& done) {
  const absl::Time deadline = absl::Now() + kWait;
  while (!done()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

// The firmware side of the faults, and what it injected.
class HostileFirmware {
 public:
  // Slice 0 is kept for the flood, and slice 1 takes the faults and markers. The MCU log ring
  // serves both, so the fault methods have to be finished before Flood starts in its own thread.
  explicit HostileFirmware(qel_sim::SimulatedQelDriver& driver)
      : driver_(driver),
        flooded_slice_(TelemetrySliceWriter::ForSlice(
            driver, DriverRegion::kNonSecureCore, 0)),
        slice_(TelemetrySliceWriter::ForSlice(driver,
                                              DriverRegion::kNonSecureCore, 1)),
        log_ring_(McuRingWriter::ForRegion(driver, DriverRegion::kMcuLog)),
        trace_ring_(McuRingWriter::ForRegion(driver, DriverRegion::kMcuTrace)) {
  }

  // A packet whose inside write_index points at.
  bool WriteIndexOffTheChain() {
    const uint32_t before = slice_.write_index();
    if (!slice_.Write(qel_sim::LogPacket(2, Tick(), "lost"))) return false;
    // `before` is where the packet just written begins, so one past it lies inside the packet. If
    // the packet starts at 400, the reader is told that the data ends at 401, a place it cannot
    // reach by stepping from packet to packet.
    slice_.SetWriteIndex(before + 1);
    driver_.SignalTelemetry();
    ++write_index_faults;
    // The marker goes in after the reader has caught up, so the fault costs the packet before it
    // and not the marker.
    return slice_.WaitUntilDrained(kWait) && CoreMarker();
  }

  // Entries whose length field claims 0xFFFF content bytes.
  bool OversizedMcuEntries() {
    std::string trace = qel_sim::EncodeTraceEntry(Trace("lost"));
    // The entries are encoded normally and their 16-bit length is overwritten afterwards. The
    // offsets 32 and 2 depend on the layouts the two encoders produce and must move with them.
    absl::little_endian::Store16(trace.data() + 32, 0xFFFF);
    std::string log = qel_sim::EncodeLogEntry(Tick(), "INF lost");
    absl::little_endian::Store16(log.data() + 2, 0xFFFF);
    if (!trace_ring_.AppendRaw(trace) || !log_ring_.AppendRaw(log)) {
      return false;
    }
    SignalMcu();
    // Two, as one entry went into each ring and one resynchronisation is expected for each of
    // them.
    bad_mcu_entries += 2;
    return trace_ring_.WaitUntilDrained(kWait) &&
           log_ring_.WaitUntilDrained(kWait) && McuMarkers();
  }

  // A log entry whose tail word carries bits above its wrap flag.
  bool StrayIndexBits() {
    if (!log_ring_.AppendLog(Tick(), "INF marker stray bits")) return false;
    const uint32_t tail = log_ring_.tail();
    // Covers the position and the wrap flag above it, given a ring size that is a power of two.
    // For a size of 1024 the mask is 2047, and the bits from 2048 upwards are the stray ones.
    const uint32_t index_bits = 2 * log_ring_.size() - 1;
    log_ring_.SetTail(tail | ~index_bits);
    SignalMcu();
    ++stray_index_faults;
    ++mcu_log_markers_written;
    // The reader's progress is compared within the mask, so it makes no difference what the head
    // holds above the wrap flag.
    const bool read =
        WaitFor([&] { return ((log_ring_.head() ^ tail) & index_bits) == 0; });
    // The plain tail goes back even when the wait failed, so that later appends start from a
    // proper index.
    log_ring_.SetTail(tail);
    return read;
  }

  // The device counter steps back twice, then runs on from below.
  bool BackwardsCounter() {
    const uint64_t now = driver_.CounterAtBootNs(BootNs());
    // The sequence falls by 50000000 ticks twice, so the markers are written while time appears to
    // run backwards.
    driver_.SetCounterSequence({now, now - 50000000, now - 100000000});
    ++backwards_counters;
    const bool ok = CoreMarker() && McuMarkers();
    // The clock is restarted whether or not the markers came through, which is why their result is
    // kept in `ok`. It goes on from the lowest value, so the last marker carries a counter that
    // moves forward again, but from below ticks already used.
    driver_.SetCounterClock(now - 100000000, 0.024576);
    return ok && CoreMarker();
  }

  // Writes without pause until stopped: the core slice and the MCU log ring.
  void Flood(const std::atomic<bool>& stop) {
    // A local count: the public counters are left alone here, so the other thread can read them
    // during the flood.
    uint64_t written = 0;
    while (!stop.load()) {
      // The one-millisecond limit on each write keeps a full slice or ring from holding the loop
      // for long, so `stop` is noticed soon even once no reader drains them.
      const bool core = flooded_slice_.Write(
          qel_sim::LogPacket(2, Tick(), "flood"), absl::Milliseconds(1));
      const bool mcu =
          log_ring_.AppendLog(Tick(), "INF flood", qel_sim::EntryCrc::kValid,
                              absl::Milliseconds(1));
      // `written` advances only in rounds where at least one write went in, and every sixteenth
      // such round signals the reader.
      if ((core || mcu) && ++written % 16 == 0) {
        driver_.SignalTelemetry();
        SignalMcu();
      }
    }
  }

  uint64_t write_index_faults = 0;
  uint64_t bad_mcu_entries = 0;
  uint64_t stray_index_faults = 0;
  uint64_t backwards_counters = 0;
  uint64_t core_markers_written = 0;
  uint64_t mcu_log_markers_written = 0;
  uint64_t mcu_trace_markers_written = 0;

 private:
  static int64_t BootNs() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    // The seconds are widened before the multiplication, which would overflow a 32-bit time_t.
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  }
  uint64_t Tick() const { return driver_.CounterAtBootNs(BootNs()); }
  qel_sim::McuTraceEntry Trace(std::string name) const {
    qel_sim::McuTraceEntry entry;
    entry.tid = 7;
    entry.end_ticks = static_cast<int64_t>(Tick());
    // The start is set 1000 ticks before the end, which gives the entry a positive length.
    entry.start_ticks = entry.end_ticks - 1000;
    entry.name = std::move(name);
    return entry;
  }
  void SignalMcu() {
    driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog);
    driver_.SignalMcu(kd::kEventTypeMcuTrace);
  }

  // Writes a numbered marker, counts it once the write has succeeded, and waits for the slice to
  // drain. The final tally therefore expects only markers that really entered the slice.
  bool CoreMarker() {
    if (!slice_.Write(qel_sim::LogPacket(
            2, Tick(), absl::StrCat("marker ", core_markers_written)))) {
      return false;
    }
    ++core_markers_written;
    driver_.SignalTelemetry();
    return slice_.WaitUntilDrained(kWait);
  }
  bool McuMarkers() {
    if (!log_ring_.AppendLog(Tick(), "INF marker") ||
        !trace_ring_.AppendTrace(Trace("marker"))) {
      return false;
    }
    ++mcu_log_markers_written;
    ++mcu_trace_markers_written;
    // One signal after both entries are in place; SignalMcu announces both rings, so callers need
    // not say which one changed.
    SignalMcu();
    return log_ring_.WaitUntilDrained(kWait) &&
           trace_ring_.WaitUntilDrained(kWait);
  }

  qel_sim::SimulatedQelDriver& driver_;
  TelemetrySliceWriter flooded_slice_;
  TelemetrySliceWriter slice_;
  McuRingWriter log_ring_;
  McuRingWriter trace_ring_;
};

absl::Duration Timed(const std::function<void()>& release) {
  const absl::Time start = absl::Now();
  release();
  return absl::Now() - start;
}

// Injects the faults one at a time, then floods from a second thread and releases both readers
// while that thread is still writing. What the firmware wrote is then compared with what the
// logger and sink counted.
int SimulateFaults(const Options& options, std::FILE* out) {
  const absl::Time start = absl::Now();
  qel_sim::SimulatedQelDriver driver;
  HostileFirmware firmware(driver);
  QelReaderHandle reader = nullptr;
  QelCapi_CreateLogTraceReader(&reader);
  QelReaderHandle mcu_log_reader = nullptr;
  if (reader == nullptr ||
      QelCapi_CreateMcuLogReader(&mcu_log_reader) != kQelCapiOk) {
    std::fprintf(stderr, "the readers did not start\n");
    // When it was the MCU log reader that failed, the shared one already exists and has to be
    // released here.
    if (reader != nullptr) QelCapi_DestroyLogTraceReader(reader);
    return 1;
  }

  bool injected = true;
  for (int round = 0; round < 3; ++round) {
    // After a failed step the && chain skips the remaining faults, so the counters show what was
    // really injected. The run still goes on to the release and the summary, which reports the
    // failure.
    injected = injected && firmware.WriteIndexOffTheChain() &&
               firmware.OversizedMcuEntries() && firmware.StrayIndexBits();
  }
  // Done once and last, as it leaves the device counter behind for the rest of the run.
  injected = injected && firmware.BackwardsCounter();

  std::atomic<bool> stop{false};
  std::thread flood([&] { firmware.Flood(stop); });
  // The duration is measured from the start of the run, but the flood gets at least 200 ms. With a
  // duration of 0.5 s and faults that took 0.4 s, it ends at 0.6 s.
  const absl::Time flood_end =
      std::max(start + absl::Seconds(options.duration_s),
               absl::Now() + absl::Milliseconds(200));
  while (absl::Now() < flood_end && StopSignals::Received() == 0) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  // The host's request, while the flood goes on: the MCU traces come out.
  raise(SIGINT);
  // A timeout is not handled here: markers that did not come out show up in the count below.
  WaitFor([&] {
    absl::MutexLock lock(&outcome->mu);
    return outcome->mcu_trace_markers >= firmware.mcu_trace_markers_written;
  });
  const absl::Duration mcu_release =
      Timed([&] { QelCapi_DestroyMcuLogReader(mcu_log_reader); });
  const absl::Duration release =
      Timed([&] { QelCapi_DestroyLogTraceReader(reader); });
  // Set after both releases have been timed; earlier, they would be measured against firmware that
  // had fallen silent.
  stop = true;
  // The thread refers to `firmware` and `stop`, so it must end before they go out of scope, and
  // before the driver is asked whether it is clean.
  flood.join();
  const bool clean = driver.IsClean();

  // Held to the end of the function, so that the printed figures and the verdict come from the
  // same state of the tally.
  absl::MutexLock lock(&outcome->mu);
  // When everything was injected this makes 16: 5 core markers (3 rounds and 2 around the counter
  // fault), 7 MCU log markers (3 rounds, 3 with stray bits, 1 with the counter) and 4 MCU trace
  // markers.
  const uint64_t markers_written = firmware.core_markers_written +
                                   firmware.mcu_log_markers_written +
                                   firmware.mcu_trace_markers_written;
  const uint64_t markers_seen = outcome->core_markers +
                                outcome->mcu_log_markers +
                                outcome->mcu_trace_markers;
  std::fprintf(out,
               "qel_simulator --faults: %.1f s against the simulated "
               "driver%s\n",
               absl::ToDoubleSeconds(absl::Now() - start),
               StopSignals::Received() == SIGHUP    ? ", stopped by SIGHUP"
               : StopSignals::Received() == SIGTERM ? ", stopped by SIGTERM"
                                                    : "");
  std::fprintf(out,
               "faults injected: %" PRIu64
               " write_index off the packet chain, %" PRIu64
               " oversized MCU entries, %" PRIu64 " stray index bits, %" PRIu64
               " backwards device counter, 2 writers that never pause%s\n",
               firmware.write_index_faults, firmware.bad_mcu_entries,
               firmware.stray_index_faults, firmware.backwards_counters,
               injected ? "" : " (INJECTION FAILED)");
  std::fprintf(out,
               "losses reported: %" PRIu64 " slices resynchronised (%" PRIu64
               " bytes), %" PRIu64 " rings resynchronised (%" PRIu64
               " bytes); %" PRIu64 " library errors in all\n",
               outcome->slices_resynchronised, outcome->slice_bytes_dropped,
               outcome->rings_resynchronised, outcome->ring_bytes_dropped,
               outcome->errors);
  std::fprintf(out,
               "library kept running: %" PRIu64 " of %" PRIu64
               " markers written after a fault came out (core %" PRIu64
               ", MCU log %" PRIu64 ", MCU trace %" PRIu64 ")\n",
               markers_seen, markers_written, outcome->core_markers,
               outcome->mcu_log_markers, outcome->mcu_trace_markers);
  std::fprintf(out,
               "released while the firmware kept writing: MCU log reader in "
               "%" PRId64 " ms, shared reader in %" PRId64 " ms\n",
               absl::ToInt64Milliseconds(mcu_release),
               absl::ToInt64Milliseconds(release));
  std::fprintf(out, "driver clean after release: %s\n", clean ? "yes" : "NO");
  std::vector<std::string> failed;
  if (!injected) failed.push_back("a fault could not be injected");
  // Exact equality is wanted, 3 for 3 rounds: fewer means a fault passed without a report, more
  // means that something else was lost as well.
  if (outcome->slices_resynchronised != firmware.write_index_faults) {
    failed.push_back(absl::StrCat(
        outcome->slices_resynchronised, " slices resynchronised for ",
        firmware.write_index_faults, " write_index faults"));
  }
  if (outcome->rings_resynchronised != firmware.bad_mcu_entries) {
    failed.push_back(absl::StrCat(
        outcome->rings_resynchronised, " rings resynchronised for ",
        firmware.bad_mcu_entries, " oversized MCU entries"));
  }
  // A marker that came out twice fails the run just as a missing one does.
  if (markers_seen != markers_written) {
    failed.push_back(absl::StrCat(markers_seen, " of ", markers_written,
                                  " markers came out"));
  }
  for (const auto& [what, took] : {std::pair{"MCU log reader", mcu_release},
                                   std::pair{"shared reader", release}}) {
    if (took >= kPromptRelease) {
      failed.push_back(absl::StrCat(
          what, " released in ", absl::ToInt64Milliseconds(took),
          " ms, more than ", absl::ToInt64Milliseconds(kPromptRelease)));
    }
  }
  if (!clean) failed.push_back("driver not clean after release");
  std::fputs(Verdict(failed).c_str(), out);
  return failed.empty() ? 0 : 1;
}

}  // namespace

int RunFaults(const Options& options, std::FILE* out) {
  Outcome tally;
  tally.quiet = options.quiet;
  // The pointer is set before the logger and sink are installed, since either may be called from
  // then on, and cleared after both are gone.
  outcome = &tally;
  const int32_t previous_priority =
      __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(&FaultsLogger);
  ReportSink reports;
  base_logging::AddLogSink(&reports);
  const int previous_vlog = base_logging::SetVLogLevel(kTraceReaderModule, 5);
  __system_property_set("vendor.qel.telemetry_poll_frequency", "20");
  __system_property_set("vendor.qel.enable_tracing", "true");
  __system_property_set("vendor.qel.telemetry_common_track", "false");

  const int exit_code = SimulateFaults(options, out);

  // Undone before `tally` and `reports` go out of scope, as the logger and the sink write to them.
  base_logging::SetVLogLevel(kTraceReaderModule, previous_vlog);
  base_logging::RemoveLogSink(&reports);
  __android_log_set_logger(&__android_log_stderr_logger);
  __android_log_set_minimum_priority(previous_priority);
  outcome = nullptr;
  return exit_code;
}

}  // namespace qel_simulator
