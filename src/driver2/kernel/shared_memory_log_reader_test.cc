/*
 * Runs the log reader against a simulated driver: tests write entries into the MCU log ring, start
 * a reader on it and compare the lines that its callback or the log receives. StillClock fixes the
 * host time, so the expected seconds can be written out exactly. Destroying the reader is the
 * usual way to synchronise, because its thread drains the ring once more before it ends. The
 * callback runs on that thread, so the collected lines are guarded by a mutex.
 */
#include "driver2/kernel/shared_memory_log_reader.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/log_control.h"
#include "driver2/reference_clock_handler.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"

namespace platforms::kelvane::driver2 {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::DriverRegion;
using qel_sim::McuRingWriter;
using qel_testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Severity = SharedMemoryLogReader::Severity;

// Host time 7 s corresponds to tick 1,000,000. An entry with 37,500,000 more ticks, at 40 ns a
// tick, converts to 8.5 s and prints as 1.500000s.
constexpr uint64_t kBaseHostNs = 7000000000;
constexpr uint64_t kBaseTicks = 1000000;
// 1.5 s at the default 25 MHz.
constexpr uint64_t kTicksAfter1500Ms = kBaseTicks + 37500000;

class FixedTimestampReader : public TimestampReader {
 public:
  absl::StatusOr<uint64_t> ReadTimestamp() override { return kBaseTicks; }
};

// A clock whose host time stands still at kBaseHostNs, so that the reader's
// base time and every snapshot fall there. `broken` makes every conversion
// yield nothing.
class StillClock : public ReferenceClockHandler {
 public:
  explicit StillClock(bool broken = false)
      : ReferenceClockHandler(std::make_unique<FixedTimestampReader>(),
                              kDefaultReferenceFrequencyGhz, 0),
        broken_(broken) {}
  uint64_t GetCurrentHostTimeNs() override { return kBaseHostNs; }
  std::vector<uint64_t> ConvertToHostTimes(const std::vector<uint64_t>& ticks,
                                           TimeSnapshots snapshots) override {
    // An empty result does not match the number of ticks asked for, which makes the conversion
    // fail for the reader.
    if (broken_) return {};
    return ReferenceClockHandler::ConvertToHostTimes(ticks, snapshots);
  }

 private:
  const bool broken_;
};

// ElementsAre needs the equality operator to compare collected lines with expected ones.
struct Line {
  Severity severity;
  std::string text;
  bool operator==(const Line& other) const {
    return severity == other.severity && text == other.text;
  }
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Line. Without it a failed match would show raw bytes instead of severity and text.
void PrintTo(const Line& line, std::ostream* os) {
  *os << "{" << line.severity << ", \"" << line.text << "\"}";
}

class LogReaderTest : public qel_testing::OpenedDeviceTest {
 protected:
  // The reader has to go before the base fixture takes the device down. It also has to go before
  // the members are destroyed: reader_ is declared ahead of mu_ and lines_, so by default it would
  // be destroyed after them, while its thread could still be calling back into both.
  void TearDown() override {
    reader_.reset();
    OpenedDeviceTest::TearDown();
  }

  // Maps the MCU log ring and starts a reader on it.
  void StartReader(int core_id, bool with_callback = true,
                   bool broken_clock = false) {
    // Receives the length mapped, which the reader needs later to unmap the buffer it takes over.
    uint32_t size = 0;
    absl::StatusOr<void*> mapping = MapSharedMemoryBuffer(
        info_, kd::kMcuLogRingLength, kd::kMcuLogRingOffset, MAP_SHARED, &size);
    ASSERT_TRUE(mapping.ok()) << mapping.status();
    auto clock = std::make_unique<StillClock>(broken_clock);
    // ReadEntry converts timestamps without taking a snapshot itself, so the clock gets one before
    // the reader can see an entry.
    ASSERT_TRUE(clock->TakeSnapshot().ok());
    // Left empty when with_callback is false, which makes the reader fall back to
    // DefaultLogCallback.
    SharedMemoryLogReader::LogCallback callback;
    if (with_callback) {
      callback = [this](Severity severity, absl::string_view text) {
        absl::MutexLock lock(&mu_);
        lines_.push_back({severity, std::string(text)});
      };
    }
    reader_ = std::make_unique<SharedMemoryLogReader>(
        info_, eventfd(0, EFD_CLOEXEC), *mapping, size, std::move(clock),
        std::move(callback), core_id);
  }

  McuRingWriter Ring() {
    return McuRingWriter::ForRegion(driver_, DriverRegion::kMcuLog);
  }

  // Returns what has arrived even when the 30 seconds run out, so that the caller's matcher shows
  // which lines are lacking. The result is a copy, since the reader thread may add more lines once
  // the lock is released.
  std::vector<Line> WaitForLines(size_t count) {
    absl::MutexLock lock(&mu_);
    auto enough = [&] { return lines_.size() >= count; };
    mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(30));
    return lines_;
  }

  std::unique_ptr<SharedMemoryLogReader> reader_;
  absl::Mutex mu_;
  std::vector<Line> lines_ ABSL_GUARDED_BY(mu_);
};

// Covers texts shorter than a tag as well: "ERR" without a message still matches, "ER" falls back
// to kInfo, and a lone "V" is enough for kVerbose.
TEST(ParseSeverity, TagsAreCaseSensitivePrefixes) {
  struct Case {
    const char* text;
    Severity severity;
  };
  const Case kCases[] = {
      {"ERR x", Severity::kError},   {"FTL x", Severity::kError},
      {"ERR", Severity::kError},     {"WRN low battery", Severity::kWarning},
      {"INF x", Severity::kInfo},    {"DBG x", Severity::kDebug},
      {"VRB x", Severity::kVerbose}, {"V", Severity::kVerbose},
      {"wrn x", Severity::kInfo},    {"ER", Severity::kInfo},
      {"", Severity::kInfo},         {"XYZ", Severity::kInfo},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SharedMemoryLogReader::ParseSeverity(c.text), c.severity);
  }
}

TEST_F(LogReaderTest, LinesWithoutACoreDropTheTagAndOneNewline) {
  McuRingWriter ring = Ring();
  // Already in the ring when the reader starts: the first drain reads it.
  ASSERT_TRUE(ring.AppendLog(kTicksAfter1500Ms, "INF MCU booted\n"));
  StartReader(-1);
  ASSERT_THAT(WaitForLines(1),
              ElementsAre(Line{Severity::kInfo, "1.500000s: MCU booted"}));

  // 25 ticks at 40 ns are 1,000 ns, the smallest step that six decimals can show: 0.000001s.
  ASSERT_TRUE(ring.AppendLog(kBaseTicks + 25, "WRN low battery"));
  // One newline is removed and the other stays, so the expected message is "halt" with a newline.
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "FTL halt\n\n"));
  // Shorter than the tag with its separator, so the message is empty while the severity still
  // comes from the tag.
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "ERR"));
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "VRB tick"));
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "wrn lower case"));
  // Becomes empty once its newline is gone, which gives kInfo and an empty message.
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "\n"));
  // The reader's eventfd is not registered with the driver here: the drain
  // that follows the terminating interrupt reads everything.
  reader_.reset();
  absl::MutexLock lock(&mu_);
  EXPECT_THAT(lines_,
              ElementsAre(Line{Severity::kInfo, "1.500000s: MCU booted"},
                          Line{Severity::kWarning, "0.000001s: low battery"},
                          Line{Severity::kError, "0.000000s: halt\n"},
                          Line{Severity::kError, "0.000000s: "},
                          Line{Severity::kVerbose, "0.000000s: tick"},
                          Line{Severity::kInfo, "0.000000s: lower case"},
                          Line{Severity::kInfo, "0.000000s: "}));
}

TEST_F(LogReaderTest, LinesOfACoreKeepTheWholeText) {
  // No wait is needed after the append, as destroying the reader drains the ring a last time.
  StartReader(3);
  ASSERT_TRUE(Ring().AppendLog(kTicksAfter1500Ms, "INF MCU booted\n"));
  reader_.reset();
  absl::MutexLock lock(&mu_);
  EXPECT_THAT(lines_,
              ElementsAre(Line{Severity::kInfo,
                               "[/dev/qel][core3] 1.500000s: INF MCU booted"}));
  EXPECT_THAT(driver_.deregistrations(), IsEmpty());
}

TEST_F(LogReaderTest, OnlyCoreZeroDeregistersItsEventFd) {
  StartReader(0);
  reader_.reset();
  EXPECT_THAT(driver_.deregistrations(),
              ElementsAre(kd::kDeregisterLogEventFd));
  // The list of deregistrations carries over from the first reader, so finding it unchanged shows
  // that core id -1 added nothing.
  StartReader(-1);
  reader_.reset();
  EXPECT_THAT(driver_.deregistrations(),
              ElementsAre(kd::kDeregisterLogEventFd));
}

TEST_F(LogReaderTest, FailedDeregistrationIsLogged) {
  ScopedLogCapture capture;
  // Armed before the reader is destroyed, because deregistration happens in its destructor. That
  // has no status to return, so an error record is the visible result.
  driver_.FailNextIoctl(kd::kDeregisterEventFd, 1, EIO);
  StartReader(0);
  reader_.reset();
  const auto errors =
      capture.EntriesContaining("Unable to deregister Event Fd");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
}

// Both entries are intact, so they pass the checksum and fail at the conversion; neither may reach
// the callback.
TEST_F(LogReaderTest, UnconvertibleTimestampDropsTheEntry) {
  ScopedLogCapture capture;
  ASSERT_TRUE(Ring().AppendLog(kBaseTicks, "INF one"));
  ASSERT_TRUE(Ring().AppendLog(kBaseTicks, "INF two"));
  StartReader(-1, /*with_callback=*/true, /*broken_clock=*/true);
  reader_.reset();
  EXPECT_EQ(capture
                .EntriesContaining(
                    "Unable to get host time from reference timestamp.")
                .size(),
            4u);  // the status where it is made, then the drop, per entry
  absl::MutexLock lock(&mu_);
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(LogReaderTest, DefaultCallbackLogsBySeverity) {
  ScopedLogCapture capture;
  // Raised before the reader starts, because the VLOG statements run on its thread, and restored
  // after that thread has ended. The module name is that of the source file holding
  // DefaultLogCallback.
  const int previous =
      base_logging::SetVLogLevel("shared_memory_log_reader", 2);
  McuRingWriter ring = Ring();
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "ERR boom"));
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "WRN careful"));
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "INF fine"));
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "DBG detail"));
  // The "V" alone selects the severity, yet four characters are still cut off: "Vfin" goes and "e
  // detail" remains.
  ASSERT_TRUE(ring.AppendLog(kBaseTicks, "Vfine detail"));
  StartReader(-1, /*with_callback=*/false);
  reader_.reset();
  base_logging::SetVLogLevel("shared_memory_log_reader", previous);
  struct Case {
    const char* text;
    absl::LogSeverity severity;
    // -1 stands for a record that was not written through VLOG.
    int verbosity;
  };
  const Case kCases[] = {
      {"0.000000s: boom", absl::LogSeverity::kError, -1},
      {"0.000000s: careful", absl::LogSeverity::kWarning, -1},
      {"0.000000s: fine", absl::LogSeverity::kInfo, -1},
      {"0.000000s: detail", absl::LogSeverity::kInfo, 1},
      {"0.000000s: e detail", absl::LogSeverity::kInfo, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<qel_testing::CapturedLog> found;
    // Matches on the exact text, so other records captured meanwhile do not disturb the count.
    for (const auto& entry : capture.entries()) {
      if (entry.text == c.text) found.push_back(entry);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].severity, c.severity);
    if (c.verbosity >= 0) {
      EXPECT_EQ(found[0].verbosity, c.verbosity);
    } else {
      EXPECT_EQ(found[0].verbosity, base_logging::LogEntry::kNoVerbosity);
    }
  }
}

}  // namespace
}  // namespace platforms::kelvane::driver2
