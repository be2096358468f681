/*
 * Checks how MCU firmware log lines travel from the driver's log ring to the Android log. The
 * first test calls McuLogCallback directly. The others build a reader with that callback on a
 * simulated device, where an McuRingWriter plays the firmware: it appends an entry, the driver
 * signals the registered eventfd, and the reader drains the ring into the captured log. The
 * failure tests arm one fault before Create() and compare the process's open eventfds before and
 * after, so a leaked descriptor shows up as a difference between the two sets.
 */
#include "utils/mcu_log_trace_client/qel_shared_memory_log_reader.h"

#include <android/log.h>
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"
#include "utils/mcu_log_trace_client/qel_reference_clock_handler.h"

namespace hardware::vorels::qel::host {
namespace {

namespace kd = kerneldriver;
using platforms::kelvane::driver2::ReferenceClockHandler;
using platforms::kelvane::driver2::SharedMemoryLogReader;
using qel_testing::ScopedLogCapture;
using ::testing::ContainsRegex;
using ::testing::IsEmpty;
using Severity = SharedMemoryLogReader::Severity;

// The open eventfds of the process (the driver keeps its own dups of the
// registered ones).
std::set<int> OpenEventfds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string path = absl::StrCat("/proc/self/fd/", entry->d_name);
    // readlink does not terminate its result. The buffer is zeroed and its last byte held back, so
    // the target is a valid C string even when truncated.
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target) == "anon_inode:[eventfd]") {
      fds.insert(atoi(entry->d_name));
    }
  }
  closedir(dir);
  return fds;
}

TEST(McuLogCallback, PriorityIsFourMinusSeverity) {
  ScopedLogCapture capture;
  struct Case {
    int severity;
    int priority;
  };
  // Other severities go at priority 0, below what the log keeps.
  const Case kCases[] = {{-2, 6}, {-1, 5}, {0, 4}, {1, 3}, {2, 2}};
  // Severity -2 becomes 4 - (-2) = 6, ANDROID_LOG_ERROR, and severity 2 becomes 4 - 2 = 2,
  // ANDROID_LOG_VERBOSE.
  for (const Case& c : kCases) {
    McuLogCallback(static_cast<Severity>(c.severity),
                   absl::StrCat("line ", c.severity));
  }
  McuLogCallback(static_cast<Severity>(3), "out of range");
  McuLogCallback(static_cast<Severity>(-3), "out of range");
  const auto records = capture.AndroidRecordsWithTag("QEL_MCU");
  // Seven lines were sent but five are expected: the two out-of-range ones fall below the minimum
  // priority.
  ASSERT_EQ(records.size(), sizeof(kCases) / sizeof(kCases[0]));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(kCases[i].severity);
    EXPECT_EQ(records[i].priority, kCases[i].priority);
    EXPECT_EQ(records[i].text, absl::StrCat("line ", kCases[i].severity));
  }
  // A log that keeps everything shows them: written, not skipped.
  capture.Clear();
  // ANDROID_LOG_UNKNOWN is 0, so lines at priority 0 now pass the filter. The setting is
  // process-wide and has to be put back below, or later tests would see such lines too.
  __android_log_set_minimum_priority(ANDROID_LOG_UNKNOWN);
  McuLogCallback(static_cast<Severity>(3), "above");
  McuLogCallback(static_cast<Severity>(-3), "below");
  const auto out_of_range = capture.AndroidRecordsWithTag("QEL_MCU");
  ASSERT_EQ(out_of_range.size(), 2u);
  EXPECT_EQ(out_of_range[0].priority, 0);
  EXPECT_EQ(out_of_range[0].text, "above");
  EXPECT_EQ(out_of_range[1].priority, 0);
  EXPECT_EQ(out_of_range[1].text, "below");
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  // The line ends where its view does.
  const std::string text = "shortened";
  // The character after the view is 'e', not a terminator, so code that treated the view's data as
  // a C string would log "shortened".
  McuLogCallback(Severity::kInfo, absl::string_view(text).substr(0, 5));
  EXPECT_EQ(capture.AndroidRecordsWithTag("QEL_MCU").back().text, "short");
}

class McuLogReaderTest : public qel_testing::OpenedDeviceTest {
 protected:
  // Builds the clock handler first, because the reader takes ownership of it. A clock failure
  // fails the test and is also returned, so callers can stop at their own ok() check.
  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> Create() {
    // The interval is in nanoseconds: 100000000 is 100 ms.
    absl::StatusOr<std::unique_ptr<ReferenceClockHandler>> clock =
        MakeReferenceClockHandler(info_.device_fd, 100000000);
    EXPECT_TRUE(clock.ok()) << clock.status();
    if (!clock.ok()) return clock.status();
    return CreateMcuLogReader(info_, std::move(*clock), McuLogCallback);
  }

  std::vector<qel_sim::DeviceCall> Mmaps() const {
    return CallsOfKind(qel_sim::CallKind::kMmap);
  }

  // Lives as long as the fixture, so it also catches what is logged while Create() runs.
  ScopedLogCapture capture_;
};

TEST_F(McuLogReaderTest, LogEntryReachesTheAndroidLog) {
  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader = Create();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ(capture_
                .EntriesContaining("QEL MCU mode is on. Printing MCU FW "
                                   "logs.")
                .size(),
            1u);
  const auto registrations = driver_.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_TRUE(registrations[0].mcu);
  EXPECT_EQ(registrations[0].type, kd::kEventTypeCoreOrMcuLog);
  const auto mmaps = Mmaps();
  ASSERT_EQ(mmaps.size(), 1u);
  EXPECT_EQ(mmaps[0].length, kd::kMcuLogRingLength);
  EXPECT_EQ(mmaps[0].offset, kd::kMcuLogRingOffset);
  // MAP_LOCKED is asked for on this first, full-length mapping; a remap to a smaller ring goes
  // without it.
  EXPECT_EQ(mmaps[0].flags, MAP_SHARED | MAP_LOCKED);

  qel_sim::McuRingWriter ring = qel_sim::McuRingWriter::ForRegion(
      driver_, qel_sim::DriverRegion::kMcuLog);
  // The "WRN " prefix and the newline are part of the raw entry. The prefix selects severity -1,
  // hence priority 5 below, and neither of them is left in the logged text.
  ASSERT_TRUE(ring.AppendLog(driver_.CounterAtBootNs(0), "WRN MCU booted\n"));
  ASSERT_EQ(driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog), 1);
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  // An empty ring says that the entry was taken, not that its line was written. With the reader
  // destroyed first, the records read next are final.
  reader->reset();
  const auto records = capture_.AndroidRecordsWithTag("QEL_MCU");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, 5);
  EXPECT_THAT(records[0].text,
              ContainsRegex("^[0-9]+\\.[0-9]{6}s: MCU booted$"));
  // Wake locks taken along the way must be given back by the time the reader and its clock handler
  // are gone.
  EXPECT_EQ(driver_.total_wake_lock_depth(), 0);
}

TEST_F(McuLogReaderTest, McuModeOffIsUnavailableAndLeavesNothing) {
  driver_.SetMcuMode(false);
  const std::set<int> before = OpenEventfds();
  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader = Create();
  EXPECT_EQ(reader.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(reader.status().message(),
            "QEL MCU mode is OFF. Will not print MCU FW logs.");
  // The mode is found out at registration, before the ring is mapped, so there must be no mmap
  // call at all.
  EXPECT_THAT(Mmaps(), IsEmpty());
  EXPECT_EQ(OpenEventfds(), before);  // the eventfd is closed
}

TEST_F(McuLogReaderTest, OtherRegistrationFailureIsInternal) {
  // Fails one registration with an errno other than the one for MCU mode off; it has to come out
  // as INTERNAL, with the errno text in the message.
  driver_.FailNextIoctl(kd::kQelRegisterMcuTelemetryEventfd, 1, EBUSY);
  const std::set<int> before = OpenEventfds();
  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader = Create();
  EXPECT_EQ(reader.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(reader.status().message(),
            absl::StrCat("Ioctl failed to register MCU event_fd. Errno: ",
                         strerror(EBUSY)));
  EXPECT_THAT(Mmaps(), IsEmpty());
  EXPECT_EQ(OpenEventfds(), before);
}

TEST_F(McuLogReaderTest, MappingFailureUndoesTheRegistration) {
  // Mapping comes after registration, so this failure leaves a live registration and an open
  // eventfd to undo.
  driver_.FailNextMmap(kd::kMcuLogRingOffset, 1, ENOMEM);
  const std::set<int> before = OpenEventfds();
  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader = Create();
  EXPECT_EQ(reader.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(reader.status().message(),
            absl::StrCat("Unable to mmap buffer: ", strerror(ENOMEM)));
  const auto registers = driver_.CallsOf(kd::kQelRegisterMcuTelemetryEventfd);
  const auto unregisters =
      driver_.CallsOf(kd::kQelUnregisterMcuTelemetryEventfd);
  ASSERT_EQ(registers.size(), 1u);
  ASSERT_EQ(unregisters.size(), 1u);
  // The driver must be handed the same argument for the undo as for the registration; the result 0
  // shows that it accepted it.
  EXPECT_EQ(unregisters[0].arg_in, registers[0].arg_in);
  EXPECT_EQ(unregisters[0].result, 0);
  EXPECT_THAT(driver_.registrations(), IsEmpty());
  EXPECT_EQ(OpenEventfds(), before);
}

TEST_F(McuLogReaderTest, SmallerRingHeaderRemapsWithItsSize) {
  driver_.SetRingSizeWord(qel_sim::DriverRegion::kMcuLog, 0x8000);
  absl::StatusOr<std::unique_ptr<SharedMemoryLogReader>> reader = Create();
  ASSERT_TRUE(reader.ok()) << reader.status();
  const auto mmaps = Mmaps();
  // The first mapping has the default length and serves to read the size in the ring's header. As
  // 0x8000 differs from that length, a second mapping follows with the header's size.
  ASSERT_EQ(mmaps.size(), 2u);
  EXPECT_EQ(mmaps[1].length, 0x8000u);
  EXPECT_EQ(mmaps[1].flags, MAP_SHARED);
  // The queue is 32 KiB - 128 bytes: an entry that ends at its end wraps.
  qel_sim::McuRingWriter ring(
      driver_.RegionBase(qel_sim::DriverRegion::kMcuLog), 0x8000);
  // Head and tail may be moved by hand only while the reader has nothing left to read.
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  // 14 bytes of entry overhead and the 10 characters of "INF 123456" make 24. With a queue of
  // 32768 - 128 = 32640 bytes, the entry starts at 32616 and ends exactly at 32640.
  const uint32_t start = ring.queue_size() - 14 - 10;
  // Equal head and tail leave the ring empty at the new position.
  ring.SetHead(start);
  ring.SetTail(start);
  ASSERT_TRUE(ring.AppendLog(0, "INF 123456"));
  // The tail does not rest at 32640, the end of the queue, but moves on to 32768.
  EXPECT_EQ(ring.tail(), 0x8000u);
  driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog);
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  reader->reset();
  const auto records = capture_.AndroidRecordsWithTag("QEL_MCU");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].text, ContainsRegex("s: 123456$"));
  // Neither the first mapping nor its replacement may outlive the reader.
  ASSERT_EQ(driver_.mappings().size(), 0u);
}

}  // namespace
}  // namespace hardware::vorels::qel::host
