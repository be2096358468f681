// The MCU trace reader beside the shared core telemetry reader, through the
// C interface over the simulated driver.
#include <android/log.h>
#include <signal.h>
#include <sys/system_properties.h>

#include <cerrno>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/mcu_trace_fixture.h"
#include "testing/wait.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using ::qel_sim::CallKind;
using ::qel_sim::DriverRegion;
using ::qel_sim::EventRegistration;
using ::qel_sim::McuRingWriter;
using ::qel_sim::McuTraceEntry;
using ::qel_testing::WaitFor;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr absl::Duration kDeadline = absl::Seconds(30);

class CapiMcuTraceTest : public qel_testing::McuTraceTest {
 protected:
  CapiMcuTraceTest() {
    __system_property_set("vendor.qel.telemetry_poll_frequency", "10");
  }
  ~CapiMcuTraceTest() override {
    __system_property_set("vendor.qel.telemetry_poll_frequency", "");
  }

  // Takes a fresh copy of the driver's current registrations on each call, so the tests can ask
  // again after a later create.
  std::vector<EventRegistration> McuRegistrations() const {
    std::vector<EventRegistration> mcu;
    for (const EventRegistration& r : driver_.registrations()) {
      if (r.mcu) mcu.push_back(r);
    }
    return mcu;
  }
  // On return the reader has emptied the ring, but the trace may still be pending inside it: it is
  // logged at a flush or at the last release. A failed ASSERT here leaves the helper and not the
  // calling test.
  void AppendTrace(const std::string& name) {
    McuRingWriter ring =
        McuRingWriter::ForRegion(driver_, DriverRegion::kMcuTrace);
    McuTraceEntry entry;
    entry.name = name;
    ASSERT_TRUE(ring.AppendTrace(entry));
    // The entry is in the ring before the event goes out, so the event does not wake the reader to
    // an empty ring.
    driver_.SignalMcu(kd::kEventTypeMcuTrace);
    ASSERT_TRUE(ring.WaitUntilDrained(kDeadline));
  }
};

TEST_F(CapiMcuTraceTest, SigintFlushesAndTheLastReleaseRemovesTheReader) {
  QelReaderHandle first = nullptr;
  QelReaderHandle second = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&first), kQelCapiOk);
  ASSERT_EQ(QelCapi_CreateTraceReader(&second), kQelCapiOk);
  ASSERT_NE(first, nullptr);
  // Two creates, one registration: the second create found a count of 1 and attached nothing.
  ASSERT_THAT(McuRegistrations(), SizeIs(1));
  EXPECT_EQ(McuRegistrations()[0].type, kd::kEventTypeMcuTrace);
  // The core reader and the MCU trace reader each open the device.
  EXPECT_THAT(CallsOfKind(CallKind::kOpen), SizeIs(2));

  AppendTrace("BeforeSigint");
  // Drained from the ring but not yet logged, which makes SIGINT the cause of the line that
  // follows.
  EXPECT_THAT(TraceLines(), IsEmpty());
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(WaitFor([&] { return TraceLines().size() == 1; }, kDeadline));
  EXPECT_THAT(TraceLines()[0], EndsWith("; BeforeSigint"));
  // The handler asks two readers, the MCU trace reader to flush and the core reader to drain.
  // Neither is done when raise returns, so each gets its own wait.
  ASSERT_TRUE(WaitFor(
      [&] {
        return !capture_.EntriesContaining("Successfully flushed the buffers")
                    .empty();
      },
      kDeadline));

  AppendTrace("AtRelease");
  EXPECT_EQ(QelCapi_ReleaseTraceReader(second), kQelCapiOk);
  EXPECT_THAT(TraceLines(), SizeIs(1));  // still attached
  // The last release must log the pending trace before it returns; the next line checks without a
  // wait.
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(first), kQelCapiOk);
  ASSERT_THAT(TraceLines(), SizeIs(2));
  EXPECT_THAT(TraceLines()[1], EndsWith("; AtRelease"));
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  EXPECT_THAT(Texts(absl::LogSeverity::kError), IsEmpty());

  // The handler finds no MCU trace reader; a later creation attaches anew.
  ASSERT_EQ(raise(SIGINT), 0);
  // Clears the opens recorded so far, so the count of 2 below belongs to the new creation.
  driver_.ClearCallLog();
  ASSERT_EQ(QelCapi_CreateLogReader(&first), kQelCapiOk);
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(CallsOfKind(CallKind::kOpen), SizeIs(2));
  EXPECT_THAT(McuRegistrations(), SizeIs(1));
  EXPECT_EQ(QelCapi_ReleaseLogReader(first), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

// Every SIGINT while the MCU trace reader runs logs what is pending then,
// not only the first one or the release.
TEST_F(CapiMcuTraceTest, EverySigintFlushesThen) {
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  for (size_t i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const std::string name = absl::StrCat("Trace", i);
    AppendTrace(name);
    ASSERT_EQ(raise(SIGINT), 0);
    // Waits for at least i, so a trace logged twice ends the wait and fails at the exact count
    // below instead of running into the deadline.
    ASSERT_TRUE(WaitFor([&] { return TraceLines().size() >= i; }, kDeadline));
    EXPECT_THAT(TraceLines(), SizeIs(i));
    EXPECT_THAT(TraceLines().back(), EndsWith("; " + name));
  }
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  // Nothing was pending, so the release adds no line to the ten.
  EXPECT_THAT(TraceLines(), SizeIs(10));
  EXPECT_THAT(Texts(absl::LogSeverity::kError), IsEmpty());
}

TEST_F(CapiMcuTraceTest, DisabledTracingAttachesNothing) {
  // Set before the create, which is when the attachment is tried.
  __system_property_set("vendor.qel.enable_tracing", "false");
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  EXPECT_THAT(McuRegistrations(), IsEmpty());
  // The one open is the core reader's.
  EXPECT_THAT(CallsOfKind(CallKind::kOpen), SizeIs(1));
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  // Disabled tracing comes back as UNAVAILABLE, the one failure of the attachment that is not
  // logged.
  EXPECT_THAT(Texts(absl::LogSeverity::kWarning), IsEmpty());
  EXPECT_THAT(Texts(absl::LogSeverity::kError), IsEmpty());
}

TEST_F(CapiMcuTraceTest, McuModeOffIsAWarningNotAFailure) {
  driver_.SetMcuMode(false);
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  EXPECT_THAT(
      Texts(absl::LogSeverity::kWarning),
      ::testing::Contains("QEL MCU mode is OFF. Will not get MCU FW traces."));
  // A warning and no error: creation goes on and the core reader is handed out.
  EXPECT_THAT(Texts(absl::LogSeverity::kError), IsEmpty());
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiMcuTraceTest, FailedAttachmentIsLoggedAndTheReaderRuns) {
  driver_.FailNextMmap(kd::kMcuTraceRingOffset, 1, ENOMEM);
  QelReaderHandle reader = nullptr;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  ASSERT_NE(reader, nullptr);
  // Picks the errors with the attachment's prefix, so the count is about that failure alone.
  const std::vector<std::string> failures = [&] {
    std::vector<std::string> found;
    for (const std::string& text : Texts(absl::LogSeverity::kError)) {
      if (absl::StartsWith(text, "Failed to create QEL MCU trace reader: ")) {
        found.push_back(text);
      }
    }
    return found;
  }();
  ASSERT_THAT(failures, SizeIs(1));
  EXPECT_THAT(failures[0], ::testing::HasSubstr("Unable to mmap buffer"));
  EXPECT_THAT(McuRegistrations(), IsEmpty());
  // There is no attachment to delete here; deleting the null pointer does nothing.
  EXPECT_EQ(QelCapi_DestroyLogTraceReader(reader), kQelCapiOk);
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(CapiMcuTraceTest, FailedStartRemovesTheAttachedReader) {
  // Fails the core reader's start, a step that comes after the MCU attachment.
  driver_.FailNextIoctl(kd::kQelRegisterTelemetryEventfd, 1, EINVAL);
  QelReaderHandle reader = &reader;
  ASSERT_EQ(QelCapi_CreateLogTraceReader(&reader), kQelCapiOk);
  EXPECT_EQ(reader, nullptr);
  // The MCU trace reader was attached before the start, and went with it.
  int mcu_trace_maps = 0;
  for (const qel_sim::DeviceCall& call : CallsOfKind(CallKind::kMmap)) {
    mcu_trace_maps += call.offset == kd::kMcuTraceRingOffset;
  }
  EXPECT_EQ(mcu_trace_maps, 1);
  // The core reader and the MCU trace reader each open the device, so equal counts show that both
  // descriptors were closed.
  EXPECT_EQ(CallsOfKind(CallKind::kOpen).size(),
            CallsOfKind(CallKind::kClose).size());
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  // The handler was installed before the failed start and stays. Neither pointer was published, so
  // it finds nothing to call, and the process goes on.
  ASSERT_EQ(raise(SIGINT), 0);
}

}  // namespace
