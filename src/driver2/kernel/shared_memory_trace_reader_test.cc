/*
 * Runs a SharedMemoryTraceReader against a simulated driver and checks the log records it
 * produces. A test writes entries into the MCU ring through McuRingWriter, the reader thread
 * queues them, and a flush request or the reader's destruction makes the flusher log them, where
 * ScopedLogCapture picks them up. StillClock holds host time fixed, so the expected nanoseconds
 * are exact. RunBatch appends before the reader starts and destroys the reader afterwards, which
 * puts the whole batch into one flush; tests that need a step between queueing and flushing start
 * the reader themselves and wait for the ring to drain first.
 */
#include "driver2/kernel/shared_memory_trace_reader.h"

#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_control.h"
#include "base/logging.h"
#include "driver2/reference_clock_handler.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/libc_next.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"
#include "testing/wait.h"

// The flush request runs in signal handlers and must leave errno as it found
// it, even when the post underneath changes it, as POSIX lets a successful
// call do. This binary's sem_post can do so. ThreadSanitizer needs its own
// sem_post to see the hand-off, so there the test is skipped.
#if !defined(__SANITIZE_THREAD__)
#define QEL_SEM_POST_CAN_CLOBBER_ERRNO 1
namespace {
// Set only while FlushRequestKeepsErrno makes its request, so posts in the other tests leave errno
// alone. Atomic because sem_post may be called from a thread other than the one that sets the
// flag.
std::atomic<bool> sem_post_clobbers_errno{false};
}  // namespace

// A definition in the executable takes precedence over the one in libc, so the reader's posts
// arrive here and are forwarded. errno is overwritten after the forwarded call and the result is
// passed on unchanged: the caller sees a successful post that still altered errno.
extern "C" int sem_post(sem_t* sem) {
  const int result = qel_testing::NextSemPost(sem);
  if (sem_post_clobbers_errno.load()) errno = ENOTRECOVERABLE;
  return result;
}
#endif

namespace platforms::kelvane::driver2 {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::DriverRegion;
using qel_sim::EntryCrc;
using qel_sim::McuRingWriter;
using qel_sim::McuTraceEntry;
using qel_testing::CapturedLog;
using qel_testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Log lines give times relative to the reader's base host time, which is this value under
// StillClock. A start of 1000 in an expected line thus stands for host time 7000001000.
constexpr uint64_t kBaseHostNs = 7000000000;
constexpr int64_t kBaseTicks = 1000000;
// Converts to the host time 0: below every other conversion.
constexpr int64_t kTicksBeforeEverything = kBaseTicks + 1000;
// Matched as a substring of a record's file name, so directory and extension do not matter. The
// same string selects the module whose verbose level the fixture changes.
constexpr char kReaderFile[] = "shared_memory_trace_reader";

// Ticks `ns` nanoseconds after the base at the default 25 MHz.
int64_t TicksAt(int64_t ns) { return kBaseTicks + ns / 40; }

// Returns the same tick count for each successful reading, and fails on demand: each reading made
// while the counter is positive uses up one failure. A test sets the counter to N to make the next
// N readings fail.
class TestTimestampReader : public TimestampReader {
 public:
  // The counter is borrowed, not owned. It belongs to the fixture, which has to outlive the reader
  // that owns the clock and, through it, this object.
  explicit TestTimestampReader(std::atomic<int>* failures)
      : failures_(failures) {}
  absl::StatusOr<uint64_t> ReadTimestamp() override {
    // The counter is atomic because the test thread stores to it while the flusher takes
    // snapshots.
    if (failures_->load() > 0) {
      failures_->fetch_sub(1);
      return absl::UnavailableError("counter unavailable");
    }
    return kBaseTicks;
  }

 private:
  std::atomic<int>* failures_;
};

// Host time stands still at kBaseHostNs, so every snapshot pairs it with
// kBaseTicks and conversions run at the default frequency: 25 ticks per
// microsecond after kBaseHostNs. kTicksBeforeEverything converts to 0;
// `broken` makes every conversion yield nothing.
class StillClock : public ReferenceClockHandler {
 public:
  StillClock(std::atomic<int>* snapshot_failures, bool broken)
      : ReferenceClockHandler(
            std::make_unique<TestTimestampReader>(snapshot_failures),
            kDefaultReferenceFrequencyGhz, 0),
        broken_(broken) {}
  uint64_t GetCurrentHostTimeNs() override { return kBaseHostNs; }
  std::vector<uint64_t> ConvertToHostTimes(const std::vector<uint64_t>& ticks,
                                           TimeSnapshots snapshots) override {
    // An empty result for a non-empty batch has the wrong number of elements, which is what the
    // reader's count check must notice.
    if (broken_) return {};
    std::vector<uint64_t> host =
        ReferenceClockHandler::ConvertToHostTimes(ticks, snapshots);
    // The base class converts first and the special tick value is patched afterwards. By the plain
    // conversion it would give kBaseHostNs + 40000; with 0 instead, a trace can have its ticks in
    // order and its host times reversed.
    for (size_t i = 0; i < ticks.size(); ++i) {
      if (ticks[i] == static_cast<uint64_t>(kTicksBeforeEverything)) {
        host[i] = 0;
      }
    }
    return host;
  }

 private:
  const bool broken_;
};

// The defaults describe an entry without a request, running from tick 1000025 to tick 1000075,
// which is logged as start 1000, end 3000, duration 2000. TicksAt divides by 40 as an integer, so
// times should be multiples of 40 to come back exactly. Tid 9 keeps these lines apart from the
// tracker's summary lines, which carry tid 2.
McuTraceEntry Trace(std::string name, int64_t request_id = -1,
                    uint8_t context_id = 0, int64_t start_ns = 1000,
                    int64_t end_ns = 3000, uint64_t tid = 9) {
  McuTraceEntry entry;
  entry.tid = tid;
  entry.start_ticks = TicksAt(start_ns);
  entry.end_ticks = TicksAt(end_ns);
  entry.request_id = request_id;
  entry.context_id = context_id;
  entry.name = std::move(name);
  return entry;
}

// An information event with its fields at their positions: priority at 15
// and 16, QoS class at 22, cluster mask at 28 to 30, atomic flag at 35.
std::string Info(const std::string& priority, const std::string& qos,
                 const std::string& mask, const std::string& atomic) {
  // The parser works by position, so the widths matter: priority and mask must be two and three
  // characters long, or the fields behind them shift. The literal "CommandInfo pri" is 15
  // characters, which puts the priority at 15.
  return absl::StrCat("CommandInfo pri", priority, " qos:", qos, " clu:", mask,
                      " atm", atomic);
}

class TraceReaderTest : public qel_testing::OpenedDeviceTest {
 protected:
  void SetUp() override {
    // Trace lines are written at verbose level 5 only, so without this the captured log would hold
    // none of them. The old level is kept for TearDown, which also covers a test that changes the
    // level again.
    previous_vlog_ = base_logging::SetVLogLevel(kReaderFile, 5);
    OpenedDeviceTest::SetUp();
    // Most tests are not about deregistration; with it skipped, a reader's destruction makes no
    // such call to the driver. DeregistrationFollowsTheDeviceInfo sets the field back to 0.
    info_.skip_event_deregistration = 1;
  }
  void TearDown() override {
    // The reader goes first: its destructor still drains the ring, may call the driver and logs
    // what is pending, so it needs the device open and the verbose level still at 5.
    reader_.reset();
    OpenedDeviceTest::TearDown();
    base_logging::SetVLogLevel(kReaderFile, previous_vlog_);
  }

  // Maps the MCU trace ring and starts a reader on it.
  void StartReader(bool broken_clock = false) {
    // Receives the length mapped, which the reader needs later to unmap the ring.
    uint32_t size = 0;
    absl::StatusOr<void*> mapping =
        MapSharedMemoryBuffer(info_, kd::kMcuTraceRingLength,
                              kd::kMcuTraceRingOffset, MAP_SHARED, &size);
    ASSERT_TRUE(mapping.ok()) << mapping.status();
    auto clock =
        std::make_unique<StillClock>(&snapshot_failures_, broken_clock);
    // Gives the clock a first fit before the reader takes it over;
    // LastFlushUsesTheFitWhenTheSnapshotFails depends on it. It also reads the timestamp, so a
    // test must set snapshot_failures_ after StartReader, or the failure is used up here and this
    // assertion fails.
    ASSERT_TRUE(clock->TakeSnapshot().ok());
    // The reader takes over the eventfd, the mapping and the clock, so the fixture releases none
    // of them itself.
    reader_ = std::make_unique<SharedMemoryTraceReader>(
        info_, eventfd(0, EFD_CLOEXEC), *mapping, size, std::move(clock),
        /*core_id=*/0, "Tiravo MCU Firmware", "tiravo.firmware");
  }

  McuRingWriter Ring() {
    return McuRingWriter::ForRegion(driver_, DriverRegion::kMcuTrace);
  }

  // Returns void because the ASSERT macros need that. They leave only this function, not the
  // calling test.
  void Append(const std::vector<McuTraceEntry>& entries) {
    McuRingWriter ring = Ring();
    for (const McuTraceEntry& entry : entries) {
      ASSERT_TRUE(ring.AppendTrace(entry, EntryCrc::kValid, absl::Seconds(30)))
          << entry.name;
    }
  }

  // Queues `entries` in a new reader and destroys it, which logs them.
  void RunBatch(const std::vector<McuTraceEntry>& entries) {
    // Nothing drains the ring until the reader starts, so the whole batch must fit into it. With
    // no flush requested, the destructor's last flush handles all entries as a single batch, which
    // makes the counts per flush and the effects of a dropped batch predictable.
    Append(entries);
    StartReader();
    reader_.reset();
  }

  // The trace lines logged so far.
  std::vector<std::string> Lines() const {
    // Built anew from the capture on each call, so the Wait helpers can poll it while the flusher
    // is still logging.
    std::vector<std::string> lines;
    for (const CapturedLog& log : capture_.entries()) {
      // Verbosity 5 marks the output of LogTrace; the reader's warnings and errors are ordinary
      // LOG records with a negative verbosity and are left to Texts.
      if (log.verbosity == 5 && absl::StrContains(log.file, kReaderFile)) {
        lines.push_back(log.text);
      }
    }
    return lines;
  }
  // The detail of each trace line whose tid is `tid`.
  std::vector<std::string> Details(uint64_t tid) const {
    std::vector<std::string> details;
    // The closing semicolon makes the match exact: " TID 9;" does not match a line with TID 90.
    const std::string tid_text = absl::StrCat(" TID ", tid, ";");
    for (const std::string& line : Lines()) {
      if (!absl::StrContains(line, tid_text)) continue;
      // " (ns); " also follows the start and end times, so the search begins at "Duration" to find
      // the last separator. The separator is 7 characters long, hence the offset to the first
      // character of the detail.
      details.push_back(
          line.substr(line.find(" (ns); ", line.find("Duration")) + 7));
    }
    return details;
  }
  // The LOG records of this reader's file.
  std::vector<std::string> Texts(absl::LogSeverity severity) const {
    std::vector<std::string> texts;
    for (const CapturedLog& log : capture_.entries()) {
      if (log.severity == severity && log.verbosity < 0 &&
          absl::StrContains(log.file, kReaderFile)) {
        texts.push_back(log.text);
      }
    }
    return texts;
  }
  // Waits until `count` trace lines were logged.
  bool WaitForLines(size_t count) const {
    return qel_testing::WaitFor([&] { return Lines().size() >= count; },
                                absl::Seconds(30));
  }
  bool WaitForCount(absl::LogSeverity severity, size_t count) const {
    return qel_testing::WaitFor([&] { return Texts(severity).size() >= count; },
                                absl::Seconds(30));
  }
  bool WaitForText(absl::LogSeverity severity, const std::string& text) const {
    return qel_testing::WaitFor(
        [&] {
          for (const std::string& t : Texts(severity)) {
            if (absl::StrContains(t, text)) return true;
          }
          return false;
        },
        absl::Seconds(30));
  }

  ScopedLogCapture capture_;
  // Declared before reader_, so it is destroyed after it; the reader's clock holds a pointer to
  // this counter.
  std::atomic<int> snapshot_failures_{0};
  std::unique_ptr<SharedMemoryTraceReader> reader_;
  int previous_vlog_ = 0;
};

// The client id is the byte shifted right by three: 0x0B is 00001 011 in binary and gives 1, 0xF9
// is 11111 001 and gives 31. The second row holds bytes that must come back unchanged, among them
// 0xFF, although its lowest bit is set like that of the valid ones.
TEST(DecodeContextId, ClientIdOfValidBytesOnly) {
  struct Case {
    uint8_t byte;
    uint8_t decoded;
  };
  const Case kCases[] = {
      {0x01, 0},    {0x0B, 1},    {0xF9, 31},   {0xFD, 31},
      {0x00, 0x00}, {0x80, 0x80}, {0xFE, 0xFE}, {0xFF, 0xFF},
  };
  for (const Case& c : kCases) {
    // Cast to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(DecodeContextId(c.byte), c.decoded);
  }
}

// Pins the whole text of a line. A context byte that is not decoded prints as a signed value, so
// 0xFF shows as -1 and 0x80 as -128. Request ids print unsigned, -5 as 2^64 - 5, while the name's
// suffix keeps the sign; -1 adds no suffix.
TEST_F(TraceReaderTest, LineFormat) {
  McuRingWriter ring = Ring();
  ASSERT_TRUE(ring.AppendTrace(Trace("Op", 42, 0x0B, 1000, 3000, 7)));
  ASSERT_TRUE(ring.AppendTrace(Trace("NoRequest", -1, 0xFF)));
  ASSERT_TRUE(ring.AppendTrace(Trace("Negative", -5, 0x80)));
  // An entry with a wrong CRC is consumed without a line, while the next one, written without a
  // CRC, is accepted. That "NoCrc" still appears shows that the reader moved past the bad entry.
  ASSERT_TRUE(ring.AppendTrace(Trace("Dropped"), EntryCrc::kWrong));
  ASSERT_TRUE(ring.AppendTrace(Trace("NoCrc"), EntryCrc::kNone));
  // A start before the reader's base time wraps.
  ASSERT_TRUE(ring.AppendTrace(Trace("Early", -1, 0x01, -1000, 0)));
  StartReader();
  reader_.reset();
  EXPECT_THAT(
      Lines(),
      ElementsAre(
          "[/dev/qel]; Core_Id 0 TID 7; Context ID 1; Request ID 42; Start "
          "time 1000 (ns); End time 3000 (ns); Duration 2000 (ns); "
          "Op::REQ_ID_42",
          "[/dev/qel]; Core_Id 0 TID 9; Context ID -1; Request ID "
          "18446744073709551615; Start time 1000 (ns); End time 3000 (ns); "
          "Duration 2000 (ns); NoRequest",
          "[/dev/qel]; Core_Id 0 TID 9; Context ID -128; Request ID "
          "18446744073709551611; Start time 1000 (ns); End time 3000 (ns); "
          "Duration 2000 (ns); Negative::REQ_ID_-5",
          "[/dev/qel]; Core_Id 0 TID 9; Context ID 0; Request ID "
          "18446744073709551615; Start time 1000 (ns); End time 3000 (ns); "
          "Duration 2000 (ns); NoCrc",
          "[/dev/qel]; Core_Id 0 TID 9; Context ID 0; Request ID "
          "18446744073709551615; Start time 18446744073709550616 (ns); End "
          "time 0 (ns); Duration 1000 (ns); Early"));
}

TEST_F(TraceReaderTest, FlushRequestKeepsErrno) {
#ifndef QEL_SEM_POST_CAN_CLOBBER_ERRNO
  GTEST_SKIP() << "sem_post is the sanitizer's here";
#else
  StartReader();
  sem_post_clobbers_errno.store(true);
  // EDOM differs both from 0 and from the value sem_post leaves behind, so the check tells a
  // restored errno from a cleared or a clobbered one.
  errno = EDOM;
  reader_->RequestFlush();
  // Read at once, before the store or an expectation can run code that changes errno.
  const int after = errno;
  sem_post_clobbers_errno.store(false);
  EXPECT_EQ(after, EDOM);
#endif
}

// Two requests in a row must not log anything twice, since a flush takes the whole queue with it.
// The second may still wake the flusher once "Third" is queued, so that trace is checked only
// after the destruction, when it has been logged either way.
TEST_F(TraceReaderTest, NothingIsLoggedUntilAFlushIsRequested) {
  StartReader();
  Append({Trace("First"), Trace("Second")});
  ASSERT_TRUE(Ring().WaitUntilDrained(absl::Seconds(30)));
  // Queued, not logged: only a request or the destruction flushes.
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_THAT(Lines(), IsEmpty());

  reader_->RequestFlush();
  reader_->RequestFlush();
  ASSERT_TRUE(WaitForLines(2));
  EXPECT_THAT(Details(9), ElementsAre("First", "Second"));

  Append({Trace("Third")});
  ASSERT_TRUE(Ring().WaitUntilDrained(absl::Seconds(30)));
  reader_.reset();
  EXPECT_THAT(Details(9), ElementsAre("First", "Second", "Third"));
}

TEST_F(TraceReaderTest, BelowVerboseLevelFiveNothingIsWritten) {
  // Overrides the level 5 from SetUp. Both kinds of line are tried, the plain trace and the
  // frequency line.
  base_logging::SetVLogLevel(kReaderFile, 4);
  RunBatch({Trace("Op"), Trace("DVFS:0800MHz:3")});
  EXPECT_THAT(Lines(), IsEmpty());
}

// The name is read by position: four characters of frequency from index 5, the cluster character
// at index 13. "DVFSx 800MHz:2 and more" therefore works, since index 4 and the text after index
// 13 are not examined. A missing cluster character counts as none, but one that is not a digit
// suppresses the line, as does a frequency that does not parse.
TEST_F(TraceReaderTest, DvfsLines) {
  struct Case {
    const char* name;
    const char* detail;  // null: no line
  };
  const Case kCases[] = {
      {"DVFS:0800MHz:3", "800 MHz - Cluster Both"},
      {"DVFS:0800MHz:0", "800 MHz - Cluster None"},
      {"DVFS:0800MHz:1", "800 MHz - Cluster 0"},
      {"DVFS:0800MHz:2", "800 MHz - Cluster 1"},
      {"DVFS:0800MHz:4", "800 MHz - Cluster Unknown"},
      {"DVFS:0800MHz:9", "800 MHz - Cluster Unknown"},
      // Thirteen characters: no cluster character.
      {"DVFS:0800MHz:", "800 MHz - Cluster None"},
      {"DVFSx 800MHz:2 and more", "800 MHz - Cluster 1"},
      {"DVFS:-100MHz:1", "-100 MHz - Cluster 0"},
      {"DVFS:12", "12 MHz - Cluster None"},
      {"DVFS", nullptr},
      {"DVFS:", nullptr},
      {"DVFS:abcdMHz:1", nullptr},
      {"DVFS:0800MHz:x", nullptr},
      {"DVFS:08x0MHz:1", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case sees only its own records; the capture would otherwise still hold those of earlier
    // cases.
    capture_.Clear();
    RunBatch({Trace(c.name)});
    if (c.detail == nullptr) {
      EXPECT_THAT(Lines(), IsEmpty());
    } else {
      EXPECT_THAT(Details(9), ElementsAre(c.detail));
    }
  }
}

TEST_F(TraceReaderTest, DvfsLinesShowTheRawContextByte) {
  // Byte 0x0B is 11 raw and 1 decoded, so the printed number shows which path the trace took. The
  // prefix test is case-sensitive.
  RunBatch({Trace("DVFS:0800MHz:3", -1, 0x0B),
            // Not a DVFS name: the decoded client id.
            Trace("dvfs:0800MHz:3", -1, 0x0B)});
  const std::vector<std::string> lines = Lines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("; Context ID 11; "));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("; Context ID 1; "));
  EXPECT_THAT(lines[1], ::testing::EndsWith("dvfs:0800MHz:3"));
}

// Feeds the tracker one event sequence per case. All events of a case are in one batch and the
// flusher handles them in order, so summaries and warnings can be compared as exact, ordered
// lists.
TEST_F(TraceReaderTest, CommandSummaries) {
  struct Case {
    const char* label;
    std::vector<McuTraceEntry> events;
    std::vector<std::string> summaries;
    std::vector<std::string> warnings;
  };
  // With context byte 0 the command trace id equals the request id. The separator before this text
  // differs: a space after InferenceEnd, nothing after the other names.
  const std::string k42 = "command_trace_id: 42";
  // In the cluster mask the low bits name clusters and bit 7 is the tracking bit: 131 = 128 + 2 +
  // 1 gives clusters 0 and 1 with the bit set, 069 = 64 + 4 + 1 gives 0, 2 and 6 with it clear,
  // and 128 names no cluster, printed as "do not care". 255, or a mask that does not parse, leaves
  // out both clusters and the atomic flag. With context byte 3 the command trace id is 3 * 2^56 +
  // 42 = 216172782113783850, which keeps equal request ids of different contexts apart.
  const Case kCases[] = {
      {"inference with clusters and atomic",
       {Trace("InferenceStart", 42), Trace(Info("03", "2", "131", "1"), 42),
        Trace("InferenceEnd", 42)},
       {"Request 42 - Priority: 3, QoS: REALTIME, Cluster(s): 0 1, Cluster "
        "Tracking Bit Set, atomic."},
       {}},
      {"inference, clusters do not care",
       {Trace("InferenceStart", 42), Trace(Info("10", "4", "128", "0"), 42),
        Trace("InferenceEnd", 42)},
       {"Request 42 - Priority: 10, QoS: SOFT_REALTIME, Cluster(s): do not "
        "care, Cluster Tracking Bit Set."},
       {}},
      {"inference, tracking bit clear",
       {Trace("InferenceStart", 42), Trace(Info("+7", "0", "069", "1"), 42),
        Trace("InferenceEnd", 42)},
       {"Request 42 - Priority: 7, QoS: UNDEFINED, Cluster(s): 0 2 6, Cluster "
        "Tracking Bit Not Set, atomic."},
       {}},
      {"inference, mask 255 hides clusters and atomic",
       {Trace("InferenceStart", 42), Trace(Info("03", "5", "255", "1"), 42),
        Trace("InferenceEnd", 42)},
       {"Request 42 - Priority: 3, QoS: ENORMOUS."},
       {}},
      {"inference, unparsable mask",
       {Trace("InferenceStart", 42), Trace(Info("03", "1", "x12", "1"), 42),
        Trace("InferenceEnd", 42)},
       {"Request 42 - Priority: 3, QoS: BEST_EFFORT."},
       {}},
      {"inference, QoS class without a name",
       {Trace("InferenceStart", 42), Trace(Info("03", "7", "255", "0"), 42),
        Trace("InferenceEnd", 42)},
       {"Request 42 - Priority: 3, QoS: UNKNOWN."},
       {}},
      {"inference end without information",
       {Trace("InferenceStart", 42), Trace("InferenceEnd", 42)},
       {},
       {"Command trace in unexpected state for InferenceEnd " + k42}},
      {"cancel without information",
       {Trace("CancelStart", 42), Trace("CancelEnd", 42)},
       {"Cancel 42."},
       {}},
      {"every operation with information",
       {Trace("RegistrationStart", 1), Trace(Info("01", "2", "000", "0"), 1),
        Trace("RegistrationEnd", 1), Trace("UnregistrationStart", 2),
        Trace("UnregistrationEnd", 2), Trace("AcquireWakelockStart", 3),
        Trace("AcquireWakelockEnd", 3), Trace("ReleaseWakelockStart", 4),
        Trace("ReleaseWakelockEnd", 4), Trace("ReprioritizeStart", 5),
        Trace(Info("99", "3", "000", "0"), 5), Trace("ReprioritizeEnd", 5)},
       {"Registration 1, Priority: 1, QoS: REALTIME.", "Unregistration 2.",
        "AcquireWakelock 3.", "ReleaseWakelock 4.",
        "Reprioritize 5, Priority: 99, QoS: INVALID."},
       {}},
      {"error without information",
       {Trace("InferenceStart", 42), Trace("RespondingError", 42)},
       {"Request 42 - Errored, Command info not found."},
       {}},
      {"error with information",
       {Trace("CancelStart", 42), Trace(Info("03", "2", "001", "0"), 42),
        Trace("RespondingError", 42)},
       {"Request 42 - Errored, Priority: 3, QoS: REALTIME."},
       {}},
      {"ends without a record",
       {Trace("RegistrationEnd", 42), Trace("RespondingError", 42),
        Trace("CancelEnd", 42), Trace("SomethingElse", 42)},
       {},
       {}},
      {"inference end and information without a record",
       {Trace("InferenceEnd", 42), Trace(Info("03", "2", "001", "0"), 42)},
       {},
       {"Command trace in unexpected state for InferenceEnd " + k42,
        "Command trace in unexpected state for CommandInfo" + k42}},
      {"second start drops the command",
       {Trace("CancelStart", 42), Trace("CancelStart", 42),
        Trace("CancelEnd", 42)},
       {},
       {"Command trace in unexpected state for CancelStart" + k42}},
      {"second information drops the command",
       {Trace("InferenceStart", 42), Trace(Info("03", "2", "001", "0"), 42),
        Trace(Info("03", "2", "001", "0"), 42), Trace("InferenceEnd", 42)},
       {},
       {"Command trace in unexpected state for CommandInfo" + k42,
        "Command trace in unexpected state for InferenceEnd " + k42}},
      {"context bytes keep commands apart",
       {Trace("CancelStart", 42, 0x01), Trace("CancelStart", 42, 0x03),
        Trace("CancelEnd", 42, 0x03), Trace("CancelEnd", 42, 0x01)},
       {"Cancel 42.", "Cancel 42."},
       {}},
      {"the context byte replaces the top bits of the id",
       {Trace("CancelStart", 42, 0x03), Trace("CancelStart", 42, 0x03)},
       {},
       {"Command trace in unexpected state for CancelStartcommand_trace_id: "
        "216172782113783850"}},
      {"a command that never ends is dropped silently",
       {Trace("InferenceStart", 42), Trace(Info("03", "2", "001", "0"), 42)},
       {},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    capture_.Clear();
    RunBatch(c.events);
    // Tid 2 selects the tracker's summaries; the lines of the events themselves have tid 9 and are
    // not compared here.
    EXPECT_THAT(Details(2), ElementsAreArray(c.summaries));
    EXPECT_THAT(Texts(absl::LogSeverity::kWarning),
                ElementsAreArray(c.warnings));
    // A sequence in the wrong order yields warnings, not errors, and does not end the flush.
    EXPECT_THAT(Texts(absl::LogSeverity::kError), IsEmpty());
  }
}

// The summary comes as a third line, after those of the two events, and covers both: from 1000,
// where the start event began, to 9000, where the end event ended. The gap between the events
// counts towards the duration.
TEST_F(TraceReaderTest, SummaryLineSpansTheCommand) {
  RunBatch({Trace("CancelStart", 42, 0x0B, 1000, 2000),
            Trace("CancelEnd", 42, 0x0B, 5000, 9000)});
  const std::vector<std::string> lines = Lines();
  ASSERT_THAT(lines, SizeIs(3));
  // The raw context byte, the start event's start, the end event's end.
  EXPECT_EQ(lines[2],
            "[/dev/qel]; Core_Id 0 TID 2; Context ID 11; Request ID 42; Start "
            "time 1000 (ns); End time 9000 (ns); Duration 8000 (ns); Cancel "
            "42.");
}

// An information event that fails to parse has already had its own line logged, but ends the
// flush, so "AfterTheFailure" is lost with the rest of the batch. The request id is -1 throughout,
// which keeps the names free of a suffix and shows as 18446744073709551615 in the summary.
TEST_F(TraceReaderTest, UnparsableInformationEndsTheFlush) {
  struct Case {
    std::string info;
    const char* error;
  };
  const Case kCases[] = {
      // Twenty characters: the QoS position lies beyond the end.
      {"CommandInfo pri03 qo", "Cannot retrieve QoS class from trace"},
      {Info("-3", "2", "001", "0"), "Cannot retrieve priority from trace"},
      {Info("03", "x", "001", "0"), "Cannot retrieve QoS class from trace"},
      {"CommandInfo", "Cannot retrieve priority from trace"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.info);
    capture_.Clear();
    Append({Trace("InferenceStart"), Trace(c.info), Trace("AfterTheFailure")});
    StartReader();
    // All three entries must be queued before the request. A flush in the middle of the drain
    // would split the batch, and "AfterTheFailure" could survive in the next one.
    ASSERT_TRUE(Ring().WaitUntilDrained(absl::Seconds(30)));
    reader_->RequestFlush();
    // Logged where it is made, then by the flusher.
    ASSERT_TRUE(WaitForCount(absl::LogSeverity::kError, 2));
    ASSERT_TRUE(WaitForLines(2));
    // The command stays started: a later error finds no information.
    Append({Trace("RespondingError")});
    ASSERT_TRUE(Ring().WaitUntilDrained(absl::Seconds(30)));
    reader_.reset();
    EXPECT_THAT(Details(9),
                ElementsAre("InferenceStart", c.info, "RespondingError"));
    EXPECT_THAT(Details(2),
                ElementsAre("Request 18446744073709551615 - Errored, Command "
                            "info not found."));
    const std::vector<std::string> errors = Texts(absl::LogSeverity::kError);
    ASSERT_THAT(errors, SizeIs(2));
    EXPECT_THAT(errors[0], ::testing::HasSubstr(c.error));
    EXPECT_THAT(errors[1], ::testing::HasSubstr(c.error));
  }
}

// Ticks are checked for the whole batch before anything is logged, so even "First", which precedes
// the bad entry, produces no line. Here the end is tick 1000024 and the start 1000025.
TEST_F(TraceReaderTest, EndTicksBeforeStartTicksDropTheBatch) {
  McuTraceEntry reversed = Trace("Reversed");
  reversed.end_ticks = reversed.start_ticks - 1;
  RunBatch({Trace("First"), reversed, Trace("Last")});
  EXPECT_THAT(Lines(), IsEmpty());
  const std::vector<std::string> errors = Texts(absl::LogSeverity::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0],
              ::testing::HasSubstr(absl::StrCat(
                  "Firmware end time: ", reversed.end_ticks,
                  " (ticks) was smaller than start time: ",
                  reversed.start_ticks, " (ticks) for trace: Reversed")));
}

// Host times are checked trace by trace, unlike ticks: the two traces before the bad one are
// logged, with their summary, and only "Fourth" is lost.
TEST_F(TraceReaderTest, HostEndBeforeHostStartDropsTheRest) {
  McuTraceEntry third = Trace("Third");
  // The ticks are in order, one apart, so the tick check passes. The end converts to 0 and the
  // start, 999 ticks after the base, to kBaseHostNs + 39960.
  third.end_ticks = kTicksBeforeEverything;
  third.start_ticks = kTicksBeforeEverything - 1;
  RunBatch({Trace("CancelStart", 42), Trace("CancelEnd", 42), third,
            Trace("Fourth")});
  EXPECT_THAT(Details(9),
              ElementsAre("CancelStart::REQ_ID_42", "CancelEnd::REQ_ID_42"));
  EXPECT_THAT(Details(2), ElementsAre("Cancel 42."));
  const std::vector<std::string> errors = Texts(absl::LogSeverity::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0],
              ::testing::HasSubstr(absl::StrCat(
                  "Host end time (ns): 0 was smaller than start "
                  "time (ns): ",
                  kBaseHostNs + 39960, "; firmware end time: ", third.end_ticks,
                  " (ticks), start time: ", third.start_ticks,
                  " (ticks),for trace: Third")));
}

TEST_F(TraceReaderTest, ConversionWithTheWrongCountDropsTheBatch) {
  Append({Trace("First")});
  StartReader(/*broken_clock=*/true);
  reader_.reset();
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_TRUE(WaitForText(absl::LogSeverity::kError,
                          "Host time stamps size is different from firmware "
                          "time stamps size."));
}

// A failed snapshot must leave the queue untouched. One failure is enough for the requested flush;
// the flush at destruction then reads the timestamp normally and logs the trace.
TEST_F(TraceReaderTest, FailedSnapshotKeepsTheTracesForTheNextFlush) {
  StartReader();
  Append({Trace("Kept")});
  ASSERT_TRUE(Ring().WaitUntilDrained(absl::Seconds(30)));
  snapshot_failures_.store(1);
  reader_->RequestFlush();
  ASSERT_TRUE(WaitForText(absl::LogSeverity::kError, "counter unavailable"));
  EXPECT_THAT(Lines(), IsEmpty());
  reader_.reset();
  EXPECT_THAT(Details(9), ElementsAre("Kept"));
}

// No later flush can come at the end: what is pending is logged with the
// clock's fit so far.
TEST_F(TraceReaderTest, LastFlushUsesTheFitWhenTheSnapshotFails) {
  StartReader();
  Append({Trace("Pending at the end")});
  ASSERT_TRUE(Ring().WaitUntilDrained(absl::Seconds(30)));
  // Far more than one failure, so that the snapshot for the last flush fails as well; the trace
  // must then be converted with the fit made in StartReader.
  snapshot_failures_.store(1000);
  reader_.reset();
  EXPECT_THAT(Details(9), ElementsAre("Pending at the end"));
  EXPECT_TRUE(WaitForText(absl::LogSeverity::kError, "counter unavailable"));
}

// Three readers in turn: deregistration skipped, done, and refused by the driver. The refusal is
// only logged, and the destruction still completes.
TEST_F(TraceReaderTest, DeregistrationFollowsTheDeviceInfo) {
  StartReader();
  reader_.reset();
  EXPECT_THAT(driver_.deregistrations(), IsEmpty());

  info_.skip_event_deregistration = 0;
  StartReader();
  reader_.reset();
  EXPECT_THAT(driver_.deregistrations(),
              ElementsAre(kd::kDeregisterTraceEventFd));

  driver_.FailNextIoctl(kd::kDeregisterEventFd, 1, EIO);
  StartReader();
  reader_.reset();
  const std::vector<std::string> errors = Texts(absl::LogSeverity::kError);
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], ::testing::StartsWith(absl::StrCat(
                             "Unable to deregister Event Fd: (device_fd=",
                             info_.device_fd, ", event_fd=")));
}

// The queue is a ring: the oldest traces give way to the newest, and one
// WARNING per flush says how many went.
TEST_F(TraceReaderTest, PendingTracesAreBoundedKeepingTheNewest) {
  StartReader();
  McuRingWriter ring = Ring();
  constexpr uint64_t kOldestTid = 7;
  constexpr uint64_t kNewestTid = 8;
  auto append = [&](const McuTraceEntry& entry) {
    ASSERT_TRUE(ring.AppendTrace(entry, EntryCrc::kNone, absl::Seconds(30)));
  };
  // 3 + 65535 + 1 entries are 3 more than the queue holds, so exactly the three with kOldestTid
  // give way. The fillers have empty names, which keeps the name budget out of this half.
  const size_t kMax = SharedMemoryTraceReader::kMaxPendingTraces;
  for (int i = 0; i < 3; ++i) {
    append(Trace(absl::StrCat("oldest ", i), -1, 0, 1000, 3000, kOldestTid));
  }
  for (size_t i = 0; i < kMax - 1; ++i) append(Trace(""));
  append(Trace("newest", -1, 0, 1000, 3000, kNewestTid));
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  reader_->RequestFlush();
  ASSERT_TRUE(WaitForText(absl::LogSeverity::kWarning,
                          "Dropped 3 of the oldest MCU traces: at most 65536 "
                          "traces and 16777216 bytes of names wait for a "
                          "flush."));
  reader_.reset();  // waits for the flush
  EXPECT_THAT(Lines(), SizeIs(kMax));
  EXPECT_THAT(Details(kOldestTid), IsEmpty());
  EXPECT_THAT(Details(kNewestTid), ElementsAre("newest"));
  capture_.Clear();
  StartReader();

  // Names count against their own budget.
  const std::string long_name(60000, 'n');
  // 16777216 / 60000 rounds down to 279. The first long name and 279 more make 16800000 bytes,
  // which is over the budget and costs one trace; the remaining 16740000 leave room for the 6
  // bytes of "newest".
  const size_t kFit = SharedMemoryTraceReader::kMaxPendingNameBytes / 60000;
  append(Trace(long_name, -1, 0, 1000, 3000, kOldestTid));
  for (size_t i = 0; i < kFit; ++i) append(Trace(long_name));
  append(Trace("newest", -1, 0, 1000, 3000, kNewestTid));
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  reader_.reset();
  EXPECT_THAT(
      Texts(absl::LogSeverity::kWarning),
      ElementsAre(::testing::StartsWith("Dropped 1 of the oldest MCU traces")));
  EXPECT_THAT(Details(kOldestTid), IsEmpty());
  EXPECT_THAT(Details(kNewestTid), ElementsAre("newest"));
}

// Commands whose end never came give way, oldest first, to the commands
// that follow; one WARNING per flush counts them.
TEST_F(TraceReaderTest, FullCommandTableDropsItsOldestCommand) {
  // Ids 0 to 4095 fill the table. The start of 10000 drops id 0, and its end frees the slot again,
  // so 10001 to 10004 drop nothing. 20000 then fills the table and 20001 drops id 1, two drops in
  // all.
  std::vector<McuTraceEntry> events;
  const int64_t kMax = SharedMemoryTraceReader::kMaxOpenCommands;
  for (int64_t id = 0; id < kMax; ++id) {
    events.push_back(Trace("CancelStart", id));  // never ends
  }
  std::vector<std::string> expected;
  for (int64_t id = 10000; id < 10005; ++id) {
    events.push_back(Trace("CancelStart", id));
    events.push_back(Trace("CancelEnd", id));
    expected.push_back(absl::StrCat("Cancel ", id, "."));
  }
  events.push_back(Trace("CancelStart", 20000));  // fills the table again
  events.push_back(Trace("CancelStart", 20001));
  // The ends of dropped commands are those of unknown ones and pass without output. Id 2 is now
  // the oldest still open, and its summary shows that no more than two were dropped.
  for (int64_t id : {0, 1}) events.push_back(Trace("CancelEnd", id));  // gone
  events.push_back(Trace("CancelEnd", 2));
  events.push_back(Trace("CancelEnd", 20001));
  expected.push_back("Cancel 2.");
  expected.push_back("Cancel 20001.");
  RunBatch(events);
  EXPECT_THAT(Details(2), ElementsAreArray(expected));
  EXPECT_THAT(Texts(absl::LogSeverity::kWarning),
              ElementsAre("Dropped 2 of the oldest open MCU commands: at most "
                          "4096 commands are tracked at once."));
}

// Flush requests race with the firmware, the reader thread and the flusher;
// every trace is logged once, in order.
TEST_F(TraceReaderTest, RequestsWhileTheFirmwareWrites) {
  StartReader();
  std::atomic<bool> done{false};
  std::thread requester([&] {
    while (!done.load()) {
      reader_->RequestFlush();
      absl::SleepFor(absl::Microseconds(200));
    }
  });
  constexpr int kCount = 2000;
  McuRingWriter ring = Ring();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ring.AppendTrace(Trace(absl::StrCat("T", i)), EntryCrc::kValid,
                                 absl::Seconds(30)));
  }
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  done.store(true);
  // The requester uses reader_, so it must have ended before the reader is destroyed.
  requester.join();
  reader_.reset();
  std::vector<std::string> expected;
  // Batches are cut at arbitrary points here, so a trace lost, repeated or reordered between two
  // flushes would show up in this comparison.
  for (int i = 0; i < kCount; ++i) expected.push_back(absl::StrCat("T", i));
  EXPECT_THAT(Details(9), ElementsAreArray(expected));
}

}  // namespace
}  // namespace platforms::kelvane::driver2
