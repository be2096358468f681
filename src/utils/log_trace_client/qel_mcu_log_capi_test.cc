/*
 * Drives the MCU log reader's create and destroy calls against a simulated driver, then checks
 * both what the driver saw (calls, descriptors, registrations, mappings) and what was logged.
 * Entries take one path: McuRingWriter appends them to the ring, SignalMcu raises the event, and
 * the reader's thread drains them into Android log records tagged QEL_MCU. The running reader
 * belongs to the process, not to a test, so a test must destroy every handle it gets. A handle
 * left over would make the next create share the old reader instead of building one.
 */
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::DriverRegion;
using qel_sim::McuRingWriter;
using qel_sim::SimulatedQelDriver;
using qel_testing::ScopedLogCapture;
using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class McuLogCapiTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so whatever a test left behind in the driver is still
  // there to be described.
  void TearDown() override {
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  }

  // The C calls take no driver argument, so the tests only ever reach this object from the side:
  // they arrange its state before a call and read its records after.
  SimulatedQelDriver driver_;
  ScopedLogCapture capture_;
};

TEST_F(McuLogCapiTest, LogEntryReachesTheAndroidLogAndDestroyLeavesNothing) {
  QelReaderHandle handle = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiOk);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(driver_.open_descriptors().size(), 1u);

  McuRingWriter ring = McuRingWriter::ForRegion(driver_, DriverRegion::kMcuLog);
  // The level word and the newline are not part of the printed message: "ERR MCU fault\n" has to
  // come out as "MCU fault" with priority 6, Android's error level.
  ASSERT_TRUE(ring.AppendLog(driver_.CounterAtBootNs(0), "ERR MCU fault\n"));
  ASSERT_EQ(driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog), 1);
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  // Marks where the calls made during destroy begin; calls before this index belong to create and
  // the drain.
  const size_t calls_before_destroy = driver_.calls().size();
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(handle), kQelCapiOk);

  // The reader unmaps its ring before the descriptor is closed, and the
  // close is the last call.
  const std::vector<qel_sim::DeviceCall> calls = driver_.calls();
  // Also guards calls.back() below, which needs a non-empty list.
  ASSERT_GT(calls.size(), calls_before_destroy);
  EXPECT_EQ(calls.back().kind, qel_sim::CallKind::kClose);
  bool unmapped = false;
  // The bound i + 1 leaves out the last call, which is the close itself, so any close found here
  // would be one that came too early.
  for (size_t i = calls_before_destroy; i + 1 < calls.size(); ++i) {
    EXPECT_NE(calls[i].kind, qel_sim::CallKind::kClose);
    unmapped |= calls[i].kind == qel_sim::CallKind::kMunmap;
  }
  EXPECT_TRUE(unmapped);

  // Read only after destroy: a drained ring shows that the head moved, not that the entry was
  // printed, but by now the reader is gone and nothing more can arrive.
  const auto records = capture_.AndroidRecordsWithTag("QEL_MCU");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, 6);
  EXPECT_THAT(records[0].text,
              ContainsRegex("^[0-9]+\\.[0-9]{6}s: MCU fault$"));
  EXPECT_THAT(driver_.open_descriptors(), IsEmpty());
}

// A drain reads what was there when it began, so a destroy does not wait
// for a firmware that never pauses.
TEST_F(McuLogCapiTest, DestroyReturnsPromptlyWhileTheFirmwareNeverPauses) {
  QelReaderHandle handle = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiOk);
  std::atomic<bool> stop{false};
  std::thread firmware([&] {
    McuRingWriter ring =
        McuRingWriter::ForRegion(driver_, DriverRegion::kMcuLog);
    const absl::Time end = absl::Now() + absl::Seconds(30);  // stops itself
    while (!stop.load() && absl::Now() < end) {
      // The 1 ms limit brings the loop back soon to look at stop and end; only an entry that was
      // really appended is signalled.
      if (ring.AppendLog(driver_.CounterAtBootNs(0), "INF busy",
                         qel_sim::EntryCrc::kValid, absl::Milliseconds(1))) {
        driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog);
      }
    }
  });
  // Waits until the reader is well into the stream, so that destroy meets a drain under load and
  // not an idle reader.
  ASSERT_TRUE(qel_testing::WaitFor(
      [&] { return capture_.AndroidRecordsWithTag("QEL_MCU").size() > 100; },
      absl::Seconds(30)));
  // Destroy runs on its own thread so that a slow one fails the 2 s check instead of blocking the
  // test at the call.
  absl::Notification destroyed;
  std::thread destroyer([&] {
    EXPECT_EQ(QelCapi_DestroyMcuLogReader(handle), kQelCapiOk);
    destroyed.Notify();
  });
  // Not an ASSERT: returning here would destroy threads that are still joinable, which ends the
  // process.
  EXPECT_TRUE(destroyed.WaitForNotificationWithTimeout(absl::Seconds(2)));
  // Set before joining destroyer, so a destroy that does wait for the firmware can still finish.
  stop = true;
  destroyer.join();
  firmware.join();
}

// Stands in for a count of clock snapshots. The kind is compared first, so only pointer ioctls
// have their request looked at.
int GlobalCounterReads(const SimulatedQelDriver& driver) {
  int reads = 0;
  for (const qel_sim::DeviceCall& call : driver.calls()) {
    reads += call.kind == qel_sim::CallKind::kIoctlPtr &&
             call.request == kd::kQelReadGlobalCounter;
  }
  return reads;
}

// The log path's clock takes at most one snapshot per 100 ms after its
// first two, and the reader drains on a signal, not on its own before its
// 5 s flush interval. Only bounds that hold however slow the machine is are
// checked.
TEST_F(McuLogCapiTest, SnapshotsAreRateLimitedAndDrainsWaitForTheSignal) {
  QelReaderHandle handle = nullptr;
  // Taken before create so that the first snapshots fall within the measured time.
  const absl::Time start = absl::Now();
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiOk);
  McuRingWriter ring = McuRingWriter::ForRegion(driver_, DriverRegion::kMcuLog);
  constexpr int kDrains = 5;
  for (int i = 0; i < kDrains; ++i) {
    ASSERT_TRUE(ring.AppendLog(driver_.CounterAtBootNs(0), "INF tick\n"));
    ASSERT_EQ(driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog), 1);
    // Waiting in each round keeps the five drains apart; otherwise one drain could take several
    // entries.
    ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  }
  const absl::Duration elapsed = absl::Now() - start;
  EXPECT_GE(GlobalCounterReads(driver_), 2);
  // With 250 ms elapsed, for example, the limit is 2 + 250 / 100 = 4 reads. A slow run raises the
  // limit along with the time.
  EXPECT_LE(GlobalCounterReads(driver_),
            2 + absl::ToInt64Milliseconds(elapsed) / 100);

  const absl::Time unsignalled = absl::Now();
  ASSERT_TRUE(ring.AppendLog(driver_.CounterAtBootNs(0), "INF quiet\n"));
  const bool drained_alone = ring.WaitUntilDrained(absl::Milliseconds(300));
  // If the machine stalled for 5 s or more, the flush interval may have drained the entry, so the
  // result then proves nothing and is not checked.
  if (absl::Now() - unsignalled < absl::Seconds(5)) {
    EXPECT_FALSE(drained_alone);
  }
  ASSERT_EQ(driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog), 1);
  EXPECT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(handle), kQelCapiOk);
}

// With MCU mode off, create opens the device, gets an unavailable status, closes the device again
// and still reports success, with a handle that points to no reader.
TEST_F(McuLogCapiTest, McuModeOffGivesAnInertHandle) {
  driver_.SetMcuMode(false);
  QelReaderHandle handle = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiOk);
  ASSERT_NE(handle, nullptr);
  EXPECT_THAT(driver_.open_descriptors(), IsEmpty());
  const auto warnings = capture_.EntriesContaining(
      "QEL MCU mode is OFF. Will not print MCU FW logs.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, absl::LogSeverity::kWarning);
  // The lookup above matches substrings; this makes sure that the message holds nothing else.
  EXPECT_EQ(warnings[0].text,
            "QEL MCU mode is OFF. Will not print MCU FW logs.");
  // Drops the calls made by create, so that the check below sees those of destroy alone.
  driver_.ClearCallLog();
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(handle), kQelCapiOk);
  EXPECT_THAT(driver_.calls(), IsEmpty());  // nothing to close
}

// The cases fail at successive stages of the start: opening the device, building the clock, then
// creating the reader. A failed start leaves no running reader recorded, so each case begins
// afresh.
TEST_F(McuLogCapiTest, FailuresLeaveTheOutParameterAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(SimulatedQelDriver&)> arrange;
  };
  const Case kCases[] = {
      {"no device node",
       [](SimulatedQelDriver& d) { d.SetDevicePresent(false); }},
      {"first snapshot fails",
       [](SimulatedQelDriver& d) {
         d.FailNextIoctl(kd::kQelAcquireWakeLock, 1, EIO);
       }},
      {"registration fails",
       [](SimulatedQelDriver& d) {
         d.FailNextIoctl(kd::kQelRegisterMcuTelemetryEventfd, 1, EBUSY);
       }},
      {"ring cannot be mapped",
       [](SimulatedQelDriver& d) {
         d.FailNextMmap(kd::kMcuLogRingOffset, 1, ENOMEM);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    // Undoes the first case; the others arm a failure for a single call, which the create uses up.
    driver_.SetDevicePresent(true);
    c.arrange(driver_);
    // A recognisable non-null value: the handle must still hold this address afterwards, since
    // create writes to it only on success.
    int previous = 0;
    QelReaderHandle handle = &previous;
    EXPECT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiError);
    EXPECT_EQ(handle, &previous);
    EXPECT_THAT(driver_.open_descriptors(), IsEmpty());
    EXPECT_THAT(driver_.registrations(), IsEmpty());
    EXPECT_THAT(driver_.mappings(), IsEmpty());
    bool logged_error = false;
    for (const auto& entry : capture_.entries()) {
      logged_error |= entry.severity == absl::LogSeverity::kError;
    }
    EXPECT_TRUE(logged_error);
  }
}

// The ring has one head: every handle created while a reader runs shares
// it, so each entry is printed once, in order, and no reader takes another's
// progress for lost bytes. The reader lives until its last handle goes.
TEST_F(McuLogCapiTest, HandlesShareTheOneReaderOfTheRing) {
  QelReaderHandle first = nullptr;
  QelReaderHandle second = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&first), kQelCapiOk);
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&second), kQelCapiOk);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each create returns its own handle object, because each destroy deletes the one it is given;
  // only the reader behind them is shared.
  EXPECT_NE(first, second);
  EXPECT_EQ(driver_.open_descriptors().size(), 1u);
  EXPECT_EQ(driver_.registrations().size(), 1u);
  EXPECT_EQ(driver_.mappings().size(), 1u);

  McuRingWriter ring = McuRingWriter::ForRegion(driver_, DriverRegion::kMcuLog);
  // A failed ASSERT in here leaves just the lambda, and the missing entry then shows up in the
  // comparison of messages.
  auto write = [&](const std::string& text) {
    ASSERT_TRUE(ring.AppendLog(driver_.CounterAtBootNs(0), "INF " + text,
                               qel_sim::EntryCrc::kValid, absl::Seconds(30)));
    driver_.SignalMcu(kd::kEventTypeCoreOrMcuLog);
  };
  // The messages after "<seconds>s: ", once there are as many as expected
  // (the head moves before an entry is printed).
  auto messages = [&](size_t count) {
    std::vector<std::string> texts;
    // The result is ignored on purpose: after a timeout the texts found so far are returned, and
    // the matcher shows what is missing.
    qel_testing::WaitFor(
        [&] {
          return capture_.AndroidRecordsWithTag("QEL_MCU").size() >= count;
        },
        absl::Seconds(30));
    for (const auto& record : capture_.AndroidRecordsWithTag("QEL_MCU")) {
      // "12.345678s: entry 7" gives "entry 7": the first "s: " ends the timestamp, and 3 skips it.
      texts.push_back(record.text.substr(record.text.find("s: ") + 3));
    }
    return texts;
  };
  constexpr int kEntries = 10000;
  std::vector<std::string> expected;
  for (int i = 0; i < kEntries; ++i) {
    expected.push_back(absl::StrCat("entry ", i));
    write(expected.back());
  }
  EXPECT_THAT(messages(expected.size()), ElementsAreArray(expected));

  // Takes the handle count from 2 to 1, so the reader keeps its descriptor and goes on draining.
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(first), kQelCapiOk);
  EXPECT_EQ(driver_.open_descriptors().size(), 1u);
  expected.push_back("after the first destroy");
  write(expected.back());
  EXPECT_THAT(messages(expected.size()), ElementsAreArray(expected));
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(second), kQelCapiOk);
  EXPECT_THAT(driver_.open_descriptors(), IsEmpty());
  for (const auto& entry : capture_.entries()) {
    EXPECT_LT(entry.severity, absl::LogSeverity::kError) << entry.text;
  }

  // After the last destroy a create builds a reader anew.
  driver_.ClearCallLog();
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&first), kQelCapiOk);
  EXPECT_EQ(driver_.open_descriptors().size(), 1u);
  EXPECT_EQ(driver_.registrations().size(), 1u);
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(first), kQelCapiOk);
}

// An inert handle (MCU mode off) holds no part of a reader built later, and
// a handle created while a reader runs shares it even with MCU mode off.
TEST_F(McuLogCapiTest, InertHandlesShareNothing) {
  driver_.SetMcuMode(false);
  QelReaderHandle inert = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&inert), kQelCapiOk);
  driver_.SetMcuMode(true);
  QelReaderHandle running = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&running), kQelCapiOk);
  EXPECT_EQ(driver_.registrations().size(), 1u);
  // The inert handle never counted towards the reader. Were it to lower the count from 1 to 0, the
  // registration checked next would be gone.
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(inert), kQelCapiOk);
  EXPECT_EQ(driver_.registrations().size(), 1u);
  driver_.SetMcuMode(false);
  QelReaderHandle shared = nullptr;
  // The mode is looked at only when a reader is built; here one is running, so create just raises
  // its count to 2.
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&shared), kQelCapiOk);
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(running), kQelCapiOk);
  EXPECT_EQ(driver_.registrations().size(), 1u);
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(shared), kQelCapiOk);
  EXPECT_THAT(driver_.open_descriptors(), IsEmpty());
}

// Create and destroy overlap freely here, so the count may drop to zero and the reader be rebuilt
// many times over the 40 pairs; mcu_log_mutex has to keep each start and teardown whole.
TEST_F(McuLogCapiTest, CreatesAndDestroysOnSeveralThreads) {
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([] {
      for (int i = 0; i < 10; ++i) {
        QelReaderHandle handle = nullptr;
        EXPECT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiOk);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(QelCapi_DestroyMcuLogReader(handle), kQelCapiOk);
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_THAT(driver_.open_descriptors(), IsEmpty());
  EXPECT_THAT(driver_.registrations(), IsEmpty());
}

// Both calls return before they touch the device, hence the empty call list.
TEST_F(McuLogCapiTest, NullArguments) {
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(nullptr), kQelCapiOk);
  EXPECT_EQ(QelCapi_CreateMcuLogReader(nullptr), kQelCapiInvalidArgument);
  EXPECT_THAT(driver_.calls(), IsEmpty());
}

TEST_F(McuLogCapiTest, FailedCloseAtDestroyIsLogged) {
  QelReaderHandle handle = nullptr;
  ASSERT_EQ(QelCapi_CreateMcuLogReader(&handle), kQelCapiOk);
  // Armed after create, so that it hits the close made by destroy. The failure is logged, yet
  // destroy still returns kQelCapiOk, as the handle is gone either way.
  driver_.FailNextClose(1, EIO);
  EXPECT_EQ(QelCapi_DestroyMcuLogReader(handle), kQelCapiOk);
  const auto errors =
      capture_.EntriesContaining("Failed to close the MCU log reader's device");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
}

}  // namespace
