/*
 * Runs AttachMcuTraceReader from the property check to teardown against a simulated driver. The
 * tests write entries with an McuRingWriter, signal the driver, wait until the ring is drained and
 * then look at the captured trace lines and the driver's call log. Faults are armed on the driver
 * beforehand, and IsClean() then tells whether anything was left behind. A drained ring does not
 * mean printed lines: a test has to request a flush or destroy the attachment first.
 */
#include "utils/mcu_log_trace_client/qel_shared_memory_trace_reader.h"

#include <sys/mman.h>
#include <sys/system_properties.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/mcu_trace_fixture.h"
#include "testing/wait.h"

namespace hardware::vorels::qel::host {
namespace {

namespace kd = kerneldriver;
using qel_sim::CallKind;
using qel_sim::DeviceCall;
using qel_sim::DriverRegion;
using qel_sim::McuRingWriter;
using qel_sim::McuTraceEntry;
using qel_sim::SimulatedQelDriver;
using qel_testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// An upper bound for the waits, not a delay: they end as soon as their condition holds.
constexpr absl::Duration kDeadline = absl::Seconds(30);

// The base fixture turns tracing on; tests that need another property value set it themselves.
class McuTraceAttachmentTest : public qel_testing::McuTraceTest {};

TEST_F(McuTraceAttachmentTest, DisabledTracingOpensNothing) {
  struct Case {
    const char* value;
    bool property_line;  // the property reader's own record
  };
  // "yes" is not an accepted spelling of a bool, so the property reader logs it, but the attach
  // result is the same as for a plain "false".
  const Case kCases[] = {
      {"", false}, {"false", false}, {"0", false}, {"yes", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Both records are emptied per value, so that the counts below belong to this round alone.
    capture_.Clear();
    driver_.ClearCallLog();
    __system_property_set("vendor.qel.enable_tracing", c.value);
    absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
        AttachMcuTraceReader();
    ASSERT_FALSE(attachment.ok());
    EXPECT_EQ(attachment.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(attachment.status().message(), "QEL MCU tracing is disabled.");
    // Not even an open call is allowed, which holds because the property is read first.
    EXPECT_THAT(driver_.calls(), IsEmpty());
    if (c.property_line) {
      ASSERT_THAT(capture_.entries(), SizeIs(1));
      EXPECT_THAT(capture_.entries()[0].text,
                  HasSubstr("Expected bool value for property "
                            "vendor.qel.enable_tracing"));
    } else {
      EXPECT_THAT(capture_.entries(), IsEmpty());
    }
  }
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(McuTraceAttachmentTest, AttachedReaderQueuesFlushesAndTearsDown) {
  absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
      AttachMcuTraceReader();
  ASSERT_TRUE(attachment.ok()) << attachment.status();
  ASSERT_NE(*attachment, nullptr);
  EXPECT_THAT(Texts(absl::LogSeverity::kInfo),
              ElementsAre("QEL MCU mode is on. Getting MCU FW traces."));

  const std::vector<DeviceCall> opens = CallsOfKind(CallKind::kOpen);
  ASSERT_THAT(opens, SizeIs(1));
  EXPECT_EQ(opens[0].path, "/dev/qel");
  // The attachment must hold the very descriptor that was opened, as its destructor closes that
  // number.
  EXPECT_EQ((*attachment)->device_fd(), opens[0].fd);
  const std::vector<qel_sim::EventRegistration> registrations =
      driver_.registrations();
  ASSERT_THAT(registrations, SizeIs(1));
  EXPECT_TRUE(registrations[0].mcu);
  EXPECT_EQ(registrations[0].type, kd::kEventTypeMcuTrace);
  EXPECT_EQ(registrations[0].device_fd, opens[0].fd);
  const std::vector<DeviceCall> mmaps = CallsOfKind(CallKind::kMmap);
  ASSERT_THAT(mmaps, SizeIs(1));
  EXPECT_EQ(mmaps[0].offset, kd::kMcuTraceRingOffset);
  EXPECT_EQ(mmaps[0].length, kd::kMcuTraceRingLength);
  EXPECT_EQ(mmaps[0].flags, MAP_SHARED);

  McuRingWriter ring =
      McuRingWriter::ForRegion(driver_, DriverRegion::kMcuTrace);
  // The name and the request id come back joined in the printed line, as "CancelStart::REQ_ID_7".
  McuTraceEntry entry;
  entry.name = "CancelStart";
  entry.request_id = 7;
  ASSERT_TRUE(ring.AppendTrace(entry));
  driver_.SignalMcu(kd::kEventTypeMcuTrace);
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  // The ring's head moves before the reader queues the entry: a flush may
  // come too early and find nothing, so the request repeats until one does.
  ASSERT_TRUE(WaitFor(
      [&] {
        (*attachment)->RequestFlush();
        return TraceLines().size() == 1;
      },
      kDeadline));
  EXPECT_THAT(TraceLines()[0], ::testing::StartsWith("[/dev/qel]; Core_Id 0 "));
  EXPECT_THAT(TraceLines()[0], ::testing::EndsWith("; CancelStart::REQ_ID_7"));

  // The entry is reused, so its request id is still 7 and this end matches the start sent above.
  entry.name = "CancelEnd";
  ASSERT_TRUE(ring.AppendTrace(entry));
  driver_.SignalMcu(kd::kEventTypeMcuTrace);
  ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(30)));
  // No flush is requested this time: the reader has to print what it still holds while it is being
  // destroyed.
  attachment->reset();
  // One line came from the flush. Teardown adds two more, the last of them the summary of the
  // matched pair, "Cancel 7.".
  ASSERT_THAT(TraceLines(), SizeIs(3));
  EXPECT_THAT(TraceLines()[2], ::testing::EndsWith("; Cancel 7."));
  // The reader went before its descriptor; nothing deregistered by request.
  EXPECT_THAT(driver_.deregistrations(), IsEmpty());
  const std::vector<DeviceCall> calls = driver_.calls();
  ASSERT_FALSE(calls.empty());
  // With the close as the last recorded call, nothing used the device after its descriptor was
  // given up.
  EXPECT_EQ(calls.back().kind, CallKind::kClose);
  EXPECT_EQ(calls.back().fd, opens[0].fd);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

// Every drain of the trace path pairs the clock anew, however soon after the
// last one: its conversions may not reuse a stale pairing.
TEST_F(McuTraceAttachmentTest, EveryDrainTakesAClockSnapshot) {
  absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
      AttachMcuTraceReader();
  ASSERT_TRUE(attachment.ok()) << attachment.status();
  ASSERT_NE(*attachment, nullptr);
  McuRingWriter ring =
      McuRingWriter::ForRegion(driver_, DriverRegion::kMcuTrace);
  // Counts the reads of the global counter in the driver's call log so far; a matching request
  // adds 1, another one 0.
  auto counter_reads = [this] {
    int reads = 0;
    for (const DeviceCall& call : CallsOfKind(CallKind::kIoctlPtr)) {
      reads += call.request == kd::kQelReadGlobalCounter;
    }
    return reads;
  };
  // Attaching may read the counter as well, so those reads are taken as the baseline.
  const int at_attach = counter_reads();
  constexpr int kDrains = 4;
  for (int i = 0; i < kDrains; ++i) {
    McuTraceEntry entry;
    entry.name = "CancelStart";
    entry.request_id = static_cast<uint32_t>(i);
    ASSERT_TRUE(ring.AppendTrace(entry));
    driver_.SignalMcu(kd::kEventTypeMcuTrace);
    // Waiting here keeps the entries in separate drains; appended together, the four could be
    // taken in one drain with one snapshot.
    ASSERT_TRUE(ring.WaitUntilDrained(kDeadline));
  }
  // Four drains need at least four more reads, and extra ones do no harm. With a snapshot interval
  // above 0, drains this close together could share a snapshot and fall short.
  EXPECT_GE(counter_reads() - at_attach, kDrains);
  attachment->reset();
}

TEST_F(McuTraceAttachmentTest, McuModeOffWarnsAndAttachesNothing) {
  // Tracing stays enabled by property, so the attach gets as far as the device before it learns
  // that the mode is off.
  driver_.SetMcuMode(false);
  absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
      AttachMcuTraceReader();
  // OK with a null attachment sets this case apart from the failures, which return an error
  // status.
  ASSERT_TRUE(attachment.ok()) << attachment.status();
  EXPECT_EQ(*attachment, nullptr);
  EXPECT_THAT(Texts(absl::LogSeverity::kWarning),
              ElementsAre("QEL MCU mode is OFF. Will not get MCU FW traces."));
  EXPECT_THAT(CallsOfKind(CallKind::kMmap), IsEmpty());
  // The device had been opened by then, so its descriptor must be closed although nothing was
  // attached.
  EXPECT_THAT(CallsOfKind(CallKind::kClose), SizeIs(1));
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(McuTraceAttachmentTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* label;
    std::function<void(SimulatedQelDriver&)> arm;
    absl::StatusCode code;
    const char* message;  // a part of it
    bool opened;
  };
  // In the first row the open itself fails and there is nothing to close. The other three fail
  // with the device open and expect exactly one close.
  const Case kCases[] = {
      {"no device", [](SimulatedQelDriver& d) { d.SetDevicePresent(false); },
       absl::StatusCode::kInternal, "", false},
      {"wake lock refused",
       [](SimulatedQelDriver& d) {
         // The count of 1 makes the fault expire after one call, so it does not reach into the
         // next row.
         d.FailNextIoctl(kd::kQelAcquireWakeLock, 1, EIO);
       },
       absl::StatusCode::kInternal, "Ioctl call failed", true},
      {"registration refused",
       [](SimulatedQelDriver& d) {
         d.FailNextIoctl(kd::kQelRegisterMcuTelemetryEventfd, 1, EIO);
       },
       absl::StatusCode::kInternal, "Ioctl failed to register MCU event_fd.",
       true},
      {"ring not mapped",
       [](SimulatedQelDriver& d) {
         d.FailNextMmap(kd::kMcuTraceRingOffset, 1, ENOMEM);
       },
       absl::StatusCode::kInternal, "Unable to mmap buffer", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Undoes the first row, which takes the device away.
    driver_.SetDevicePresent(true);
    // Keeps the close count per row. It also means that after the loop the log holds the calls of
    // the last row, the one whose mapping failed.
    driver_.ClearCallLog();
    c.arm(driver_);
    absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
        AttachMcuTraceReader();
    ASSERT_FALSE(attachment.ok());
    EXPECT_EQ(attachment.status().code(), c.code);
    EXPECT_THAT(attachment.status().message(), HasSubstr(c.message));
    EXPECT_THAT(CallsOfKind(CallKind::kClose), SizeIs(c.opened ? 1 : 0));
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  }
  // The unmapped ring's registration was undone with the same argument.
  const std::vector<DeviceCall> registers =
      driver_.CallsOf(kd::kQelRegisterMcuTelemetryEventfd);
  const std::vector<DeviceCall> unregisters =
      driver_.CallsOf(kd::kQelUnregisterMcuTelemetryEventfd);
  // One registration, not two: the earlier row that was refused has been cleared from the log.
  ASSERT_THAT(registers, SizeIs(1));
  ASSERT_THAT(unregisters, SizeIs(1));
  EXPECT_EQ(unregisters[0].arg_in, registers[0].arg_in);
  EXPECT_EQ(unregisters[0].result, 0);
}

TEST_F(McuTraceAttachmentTest, FailedCloseAtTeardownIsLogged) {
  absl::StatusOr<std::unique_ptr<McuTraceAttachment>> attachment =
      AttachMcuTraceReader();
  ASSERT_TRUE(attachment.ok()) << attachment.status();
  ASSERT_NE(*attachment, nullptr);
  // Armed after the attach, so that the fault hits the close in the attachment's destructor.
  driver_.FailNextClose(1, EIO);
  attachment->reset();
  // A destructor has no status to return, so the error log is the one place where this failure can
  // be seen.
  const std::vector<std::string> errors = Texts(absl::LogSeverity::kError);
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to close device "
                                               "/dev/qel INTERNAL"));
  // The descriptor counts as released even though close reported EIO, so it must not be closed a
  // second time.
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

}  // namespace
}  // namespace hardware::vorels::qel::host
