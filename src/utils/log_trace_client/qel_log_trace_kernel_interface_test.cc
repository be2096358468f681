/*
 * Runs QelLogTraceKernelInterface against a simulated driver that records the device calls and can
 * be told to fail the next one of a kind. The tests check the order of the calls, the mapped
 * buffers, the release after a failure at the various steps, the ways a wait can end, and the tick
 * conversions. Eventfd and epoll descriptors are real ones, made without going through the device
 * calls, so leaks are also looked for in the process's own descriptor list. One test replaces the
 * effect of epoll_wait to see the limit it is given.
 */
#include "utils/log_trace_client/qel_log_trace_kernel_interface.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/libc_next.h"
#include "testing/log_capture.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

// This binary's epoll_wait can note the time limit it is given and return
// at once, so that the limits of long waits are seen without waiting.
// ThreadSanitizer needs its own epoll_wait to follow the descriptors, so
// there the test that uses it is skipped.
#if !defined(__SANITIZE_THREAD__)
#define QEL_EPOLL_WAIT_CAN_NOTE_LIMITS 1
namespace {
// Off by default, so that the other tests really wait. Both values are atomic because epoll_wait
// may be called from any thread.
std::atomic<bool> epoll_wait_notes_limits{false};
std::atomic<int> noted_epoll_limit{0};
}  // namespace

// A definition in the executable is chosen over the one in the shared libc, so the calls made by
// WaitForEvent arrive here.
extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents,
                          int timeout) {
  if (epoll_wait_notes_limits.load()) {
    noted_epoll_limit.store(timeout);
    // A zero limit only polls, so a wait of 24 hours returns at once and WaitForEvent reports a
    // deadline.
    timeout = 0;
  }
  return qel_testing::NextEpollWait(epfd, events, maxevents, timeout);
}
#endif

namespace hardware::vorels::qel::utils {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::CallKind;
using qel_sim::DeviceCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint32_t kUnit = 0x30000;

// The process's open descriptors, by number. The first stack trace that a
// failure logs leaves the symbolizer holding the executable open for good;
// one is logged (quietly) before the first look, so that descriptor is
// always there.
std::vector<std::string> OpenDescriptors() {
  // A static local is initialised once, on the first call, so the warm-up failure is logged a
  // single time per process.
  static const bool warmed_up = [] {
    qel_testing::ScopedLogCapture quiet;
    util::StatusBuilder(util::InternalError("warm-up", QEL_HERE), QEL_HERE)
        .LogWithStackTrace()
        .ToStatus()
        .IgnoreError();
    return true;
  }();
  (void)warmed_up;
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return names;
  // The descriptor that opendir itself uses is listed too. It takes the lowest free number, so two
  // looks at the same set of open descriptors still give equal lists.
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// One line per call: "open", "ioctl <code>", "mmap <offset>", ...
std::vector<std::string> Sequence(const std::vector<DeviceCall>& calls) {
  // Keeps the kind of each call and, for requests and mappings, one number in hex: an offset of
  // 0x50000 becomes "mmap 50000". Lengths, flags and argument bytes have to be checked on the
  // DeviceCall itself.
  std::vector<std::string> lines;
  for (const DeviceCall& call : calls) {
    switch (call.kind) {
      case CallKind::kOpen:
        lines.push_back("open");
        break;
      case CallKind::kClose:
        lines.push_back("close");
        break;
      case CallKind::kIoctlPtr:
      case CallKind::kIoctlInt:
        lines.push_back(absl::StrCat("ioctl ", absl::Hex(call.request)));
        break;
      case CallKind::kMmap:
        lines.push_back(absl::StrCat("mmap ", absl::Hex(call.offset)));
        break;
      case CallKind::kMunmap:
        lines.push_back("munmap");
        break;
    }
  }
  return lines;
}

// Host time that stands still: every clock bracket is exact, so a snapshot
// reads the counter once, and a wait passes no time. Notes the descriptor
// each wait watches.
class StillHostClock : public HostClock {
 public:
  explicit StillHostClock(std::vector<int>* watched = nullptr)
      : watched_(watched) {}
  // A fixed 100 seconds, which the last test expects back as the host time of the first counter
  // reading.
  int64_t NowNs() override { return int64_t{100} * 1000000000; }
  bool WaitNs(int64_t, int wake_fd) override {
    if (watched_ != nullptr) watched_->push_back(wake_fd);
    return false;
  }

 private:
  std::vector<int>* const watched_;
};

// Must build the same text as the ioctl case in Sequence, or the expected lists never match.
std::string Ioctl(uint32_t request) {
  return absl::StrCat("ioctl ", absl::Hex(request));
}

// The kernel object's destructor releases nothing, so a test that leaves out Deinit after a
// successful Init fails in TearDown. By then the objects local to the test body are gone.
class KernelInterfaceTest : public ::testing::Test {
 protected:
  // The fixture's driver_ already exists when this runs, so a descriptor that the simulator itself
  // might hold would be in both lists.
  void SetUp() override { descriptors_before_ = OpenDescriptors(); }
  void TearDown() override {
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
    EXPECT_EQ(OpenDescriptors(), descriptors_before_);
  }

  qel_sim::SimulatedQelDriver driver_;
  std::vector<std::string> descriptors_before_;
};

TEST_F(KernelInterfaceTest, InitAndDeinitCallSequence) {
  driver_.SetDriverVersion(1, 13);
  // Byte 2 is the size of the non-secure buffer in units and byte 3 that of the secure one: 2 x
  // 0x30000 = 0x60000 and 1 x 0x30000.
  driver_.SetSpecs({0, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  qel_testing::ScopedLogCapture capture;
  QelLogTraceKernelInterface kernel(std::make_unique<StillHostClock>());
  absl::StatusOr<TelemetryBuffers> buffers = kernel.Init();
  ASSERT_TRUE(buffers.ok()) << buffers.status();
  EXPECT_NE(buffers->non_secure_buffer, nullptr);
  EXPECT_EQ(buffers->non_secure_size, 2 * kUnit);
  EXPECT_NE(buffers->secure_buffer, nullptr);
  EXPECT_EQ(buffers->secure_size, kUnit);

  std::vector<DeviceCall> calls = driver_.calls();
  // The first specs request comes from the driver parameters' Init and the second from MapBuffers.
  // The last three requests are the clock's start; the counter is read once because the host clock
  // stands still.
  EXPECT_THAT(Sequence(calls),
              ElementsAre("open", Ioctl(kd::kQelGetDriverVersion),
                          Ioctl(kd::kQelGetSpecs), Ioctl(kd::kQelGetSpecs),
                          "mmap 50000", "mmap 70000",
                          Ioctl(kd::kQelRegisterTelemetryEventfd),
                          Ioctl(kd::kQelAcquireWakeLock),
                          Ioctl(kd::kQelReadGlobalCounter),
                          Ioctl(kd::kQelReleaseWakeLock)));
  EXPECT_EQ(calls[0].path, "/dev/qel");
  EXPECT_EQ(calls[0].open_flags & O_ACCMODE, O_RDWR);
  // Entries 4 and 5 of the sequence above are the two mappings.
  for (int i : {4, 5}) {
    EXPECT_EQ(calls[i].prot, PROT_READ | PROT_WRITE);
    EXPECT_EQ(calls[i].flags, MAP_SHARED);
    EXPECT_EQ(calls[i].fd, calls[0].fd);
  }
  EXPECT_EQ(calls[4].length, 2 * kUnit);
  EXPECT_EQ(calls[5].length, kUnit);
  // The registration names a live eventfd, type 0, zero padding.
  std::vector<qel_sim::EventRegistration> registrations =
      driver_.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_FALSE(registrations[0].mcu);
  // Entry 6 is the registration: four bytes of descriptor, then four that must be zero, the type
  // and the padding.
  ASSERT_EQ(calls[6].arg_in.size(), 8u);
  uint32_t event_fd = 0;
  std::memcpy(&event_fd, calls[6].arg_in.data(), 4);
  EXPECT_EQ(static_cast<int>(event_fd), registrations[0].event_fd);
  EXPECT_THAT(
      std::vector<uint8_t>(calls[6].arg_in.begin() + 4, calls[6].arg_in.end()),
      ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(capture.EntriesContaining("Kernel Driver Version: 1.13").size(),
            1u);

  // Kept for the comparison below: the driver must get the same bytes when the registration is
  // undone. The copy is needed because calls is overwritten.
  const std::vector<uint8_t> registration = calls[6].arg_in;
  // Empties the log, so that the indexes below count from the first call of Deinit.
  driver_.ClearCallLog();
  ASSERT_TRUE(kernel.Deinit().ok());
  calls = driver_.calls();
  EXPECT_THAT(Sequence(calls),
              ElementsAre(Ioctl(kd::kQelUnregisterTelemetryEventfd), "munmap",
                          "munmap", "close"));
  EXPECT_EQ(calls[0].arg_in, registration);
  EXPECT_EQ(calls[1].length, 2 * kUnit);
  EXPECT_EQ(calls[2].length, kUnit);
}

TEST_F(KernelInterfaceTest, SecureBufferCases) {
  struct Case {
    const char* name;
    uint16_t major;
    uint16_t minor;
    bool available;
    uint8_t secure_units;
    bool mapped;
    uint32_t size;
    const char* line;  // expected log line, or null
    absl::LogSeverity severity;
  };
  // With 1.12 the secure buffer is not even tried and its size stays 0. When the mapping itself
  // fails, the size from the specs is still reported beside a null pointer, so callers must test
  // the pointer. Zero units fail as well, because mmap refuses a zero length.
  const Case kCases[] = {
      {"not supported", 1, 12, true, 1, false, 0,
       "Secure telemetry not supported by the qel kernel driver",
       absl::LogSeverity::kInfo},
      {"supported and mapped", 1, 13, true, 1, true, kUnit, nullptr,
       absl::LogSeverity::kInfo},
      {"two units on 2.0", 2, 0, true, 2, true, 2 * kUnit, nullptr,
       absl::LogSeverity::kInfo},
      {"supported, not mappable", 1, 13, false, 1, false, kUnit,
       "Secure telemetry supported but not initialized by the qel kernel "
       "driver. Please ignore if mcu mode is disabled or the project is "
       "merrow",
       absl::LogSeverity::kError},
      {"supported, zero size", 1, 13, true, 0, false, 0,
       "Secure telemetry supported but not initialized",
       absl::LogSeverity::kError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one driver, so each sets the version, the availability and the specs anew
    // and inherits nothing from the case before.
    driver_.SetDriverVersion(c.major, c.minor);
    driver_.SetSecureBufferAvailable(c.available);
    driver_.SetSpecs(
        {0, 1, 1, c.secure_units, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    qel_testing::ScopedLogCapture capture;
    QelLogTraceKernelInterface kernel;
    absl::StatusOr<TelemetryBuffers> buffers = kernel.Init();
    ASSERT_TRUE(buffers.ok()) << buffers.status();
    EXPECT_EQ(buffers->secure_buffer != nullptr, c.mapped);
    EXPECT_EQ(buffers->secure_size, c.size);
    EXPECT_NE(buffers->non_secure_buffer, nullptr);
    std::vector<qel_testing::CapturedLog> lines =
        capture.EntriesContaining("Secure telemetry");
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0].text, StartsWith(c.line));
      EXPECT_EQ(lines[0].severity, c.severity);
    }
    if (c.mapped) {
      // Host and firmware see the same bytes.
      buffers->secure_buffer[10] = 0x5A;
      // The byte was written through the host's mapping and is read through the driver's own base
      // address, which works only if the mapping is shared.
      EXPECT_EQ(driver_.RegionBase(qel_sim::DriverRegion::kSecureCore)[10],
                0x5A);
    }
    // Deinit has to run inside the loop: the next case starts with a new kernel object on the same
    // driver.
    ASSERT_TRUE(kernel.Deinit().ok());
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  }
}

TEST_F(KernelInterfaceTest, ZeroSizedNonSecureBufferFailsInit) {
  // Byte 2 is zero, so the length is zero and mmap refuses it with EINVAL. Unlike a missing secure
  // buffer, a missing non-secure one ends Init.
  driver_.SetSpecs({0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  QelLogTraceKernelInterface kernel;
  absl::StatusOr<TelemetryBuffers> buffers = kernel.Init();
  EXPECT_EQ(buffers.status().code(), absl::StatusCode::kInternal);
  // The two spaces before "errno" are expected: the step's text ends with one and ErrnoError adds
  // another.
  EXPECT_EQ(std::string(buffers.status().message()),
            absl::StrCat("Failed to map the unsecure buffer  errno [",
                         std::strerror(EINVAL), "]."));
}

// Whatever step fails, a failed Init leaves nothing open, mapped or
// registered, and Deinit afterwards has nothing to undo.
TEST(KernelInterfaceInitFailure, AtEachStepLeavesTheDriverClean) {
  struct Case {
    const char* name;
    // Sets up the fault on the case's own driver before Init runs.
    std::function<void(qel_sim::SimulatedQelDriver&)> arm;
    absl::StatusCode code;
    const char* message_start;
  };
  // The cases follow the order in which Init reaches the steps, so each later one has more to
  // release. The device and mapping steps give INTERNAL, while for a failed request the code
  // depends on the errno: here EBUSY gives RESOURCE_EXHAUSTED, ENODEV gives ABORTED and EIO gives
  // INTERNAL.
  const Case kCases[] = {
      {"open", [](auto& d) { d.FailNextOpen(1, EACCES); },
       absl::StatusCode::kInternal,
       "Failed to open the device /dev/qel errno [Permission denied]."},
      {"missing node", [](auto& d) { d.SetDevicePresent(false); },
       absl::StatusCode::kInternal, "Failed to open the device /dev/qel"},
      {"version request",
       [](auto& d) { d.FailNextIoctl(kd::kQelGetDriverVersion, 1, EIO); },
       absl::StatusCode::kInternal, "Ioctl call failed"},
      {"old driver", [](auto& d) { d.SetDriverVersion(1, 7); },
       absl::StatusCode::kFailedPrecondition, "Expected qel kernel driver"},
      {"specs request",
       [](auto& d) { d.FailNextIoctl(kd::kQelGetSpecs, 1, EBUSY); },
       absl::StatusCode::kResourceExhausted, "Ioctl call failed"},
      {"non-secure mapping",
       [](auto& d) { d.FailNextMmap(0x50000, 1, ENOMEM); },
       absl::StatusCode::kInternal, "Failed to map the unsecure buffer "},
      {"registration",
       [](auto& d) {
         d.FailNextIoctl(kd::kQelRegisterTelemetryEventfd, 1, EINVAL);
       },
       absl::StatusCode::kInternal, "Ioctl call failed"},
      {"wake lock",
       [](auto& d) { d.FailNextIoctl(kd::kQelAcquireWakeLock, 1, ENODEV); },
       absl::StatusCode::kAborted, "Ioctl call failed"},
      {"counter read",
       [](auto& d) { d.FailNextIoctl(kd::kQelReadGlobalCounter, 1, EIO); },
       absl::StatusCode::kInternal, "Ioctl call failed"},
      {"wake lock release",
       [](auto& d) { d.FailNextIoctl(kd::kQelReleaseWakeLock, 1, EIO); },
       absl::StatusCode::kInternal, "Ioctl call failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qel_sim::SimulatedQelDriver driver;  // fresh settings per case
    // Taken per case and after the driver is built, because this test has no fixture to compare
    // the descriptors.
    const std::vector<std::string> descriptors_before = OpenDescriptors();
    c.arm(driver);
    QelLogTraceKernelInterface kernel;
    absl::StatusOr<TelemetryBuffers> buffers = kernel.Init();
    EXPECT_EQ(buffers.status().code(), c.code);
    EXPECT_THAT(std::string(buffers.status().message()),
                StartsWith(c.message_start));
    EXPECT_TRUE(driver.open_descriptors().empty());
    EXPECT_TRUE(driver.mappings().empty());
    EXPECT_TRUE(driver.registrations().empty());
    EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
    EXPECT_EQ(OpenDescriptors(), descriptors_before);
    // Without this the calls from the failed Init would still be in the log, and the empty list
    // expected below would prove nothing about Deinit.
    driver.ClearCallLog();
    EXPECT_TRUE(kernel.Deinit().ok());
    EXPECT_TRUE(driver.calls().empty());
  }
}

TEST_F(KernelInterfaceTest, FiftyCyclesLeaveNothingBehind) {
  // Each round makes a new kernel object on the same driver, so even one descriptor or mapping
  // left per round would be found by IsClean or by the comparison at the end.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    QelLogTraceKernelInterface kernel;
    ASSERT_TRUE(kernel.Init().ok());
    // The eventfd keeps the count, so the wait on the next line returns at once. Its ten seconds
    // only bound a failure.
    ASSERT_TRUE(kernel.Notify().ok());
    ASSERT_TRUE(kernel.WaitForEvent(absl::Seconds(10)).ok());
    ASSERT_TRUE(kernel.Deinit().ok());
    ASSERT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  }
  EXPECT_EQ(OpenDescriptors(), descriptors_before_);
}

// Deinit goes on past a failed step and reports the first failure.
TEST_F(KernelInterfaceTest, DeinitAttemptsEveryStep) {
  struct Case {
    const char* name;
    std::function<void(qel_sim::SimulatedQelDriver&)> arm;
    const char* message_start;
  };
  // In the last case two steps fail. The unregistration runs first, so its message is the one
  // expected and the close failure is dropped.
  const Case kCases[] = {
      {"unregistration",
       [](auto& d) {
         d.FailNextIoctl(kd::kQelUnregisterTelemetryEventfd, 1, EIO);
       },
       "Ioctl call failed"},
      {"device close", [](auto& d) { d.FailNextClose(1, EIO); },
       "Failed to close the device /dev/qel. errno [Input/output error]."},
      {"unregistration and close",
       [](auto& d) {
         d.FailNextIoctl(kd::kQelUnregisterTelemetryEventfd, 1, EINVAL);
         d.FailNextClose(1, EIO);
       },
       "Ioctl call failed, fd="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QelLogTraceKernelInterface kernel;
    ASSERT_TRUE(kernel.Init().ok());
    // Armed after Init, so that the fault is still pending when Deinit makes the call.
    c.arm(driver_);
    driver_.ClearCallLog();
    absl::Status status = kernel.Deinit();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(status.message()), StartsWith(c.message_start));
    // The same four calls are expected for every case, which shows that no step is skipped after a
    // failure.
    EXPECT_THAT(Sequence(driver_.calls()),
                ElementsAre(Ioctl(kd::kQelUnregisterTelemetryEventfd), "munmap",
                            "munmap", "close"));
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
    EXPECT_EQ(OpenDescriptors(), descriptors_before_);
  }
}

TEST_F(KernelInterfaceTest, FailedUnmapIsReportedAndTheRestReleased) {
  QelLogTraceKernelInterface kernel;
  absl::StatusOr<TelemetryBuffers> buffers = kernel.Init();
  ASSERT_TRUE(buffers.ok());
  // Deinit unmaps the non-secure buffer first, so the single fault falls on that one and the
  // secure buffer is released normally.
  driver_.FailNextMunmap(1, EINVAL);
  absl::Status status = kernel.Deinit();
  EXPECT_EQ(std::string(status.message()),
            absl::StrCat("Failed to unmap non secure buffer. errno [",
                         std::strerror(EINVAL), "]."));
  // The failed munmap left the mapping; everything else is gone.
  std::vector<qel_sim::LiveMapping> mappings = driver_.mappings();
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_TRUE(driver_.open_descriptors().empty());
  EXPECT_TRUE(driver_.registrations().empty());
  // Deinit has already cleared its pointer and will not try again, so the test removes the mapping
  // itself. Otherwise the IsClean check in TearDown would fail.
  EXPECT_EQ(driver_.Munmap(mappings[0].addr, mappings[0].length), 0);
}

// The caller's wake descriptor ends a wait as the driver's event does, and
// that wait consumes it; one the epoll set refuses is an INTERNAL failure.
TEST_F(KernelInterfaceTest, WakeDescriptorEndsTheWait) {
  QelLogTraceKernelInterface kernel;
  ASSERT_TRUE(kernel.Init().ok());
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  ASSERT_TRUE(kernel.AddWakeDescriptor(wake).ok());
  ASSERT_EQ(eventfd_write(wake, 1), 0);
  // The long limit means that a lost wake-up shows as a hanging test and cannot pass as a timeout.
  EXPECT_TRUE(kernel.WaitForEvent(absl::Hours(24)).ok());
  // A zero limit only polls. The deadline shows that the wait before it read the counter back to
  // zero.
  EXPECT_EQ(kernel.WaitForEvent(absl::ZeroDuration()).code(),
            absl::StatusCode::kDeadlineExceeded);
  // The driver's event still ends a wait.
  EXPECT_EQ(driver_.SignalTelemetry(), 1);
  EXPECT_TRUE(kernel.WaitForEvent(absl::Hours(24)).ok());

  // No descriptor has the number -1, so epoll_ctl refuses it. The set keeps what it already
  // watches, and Deinit works as usual.
  absl::Status refused = kernel.AddWakeDescriptor(-1);
  EXPECT_EQ(refused.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(refused.message()),
              HasSubstr("Failed to add the wake descriptor to epoll errno ["));
  EXPECT_TRUE(kernel.Deinit().ok());
  // Deinit leaves the wake descriptor open, so the test has to close it before TearDown compares
  // the lists.
  close(wake);
}

TEST_F(KernelInterfaceTest, WaitsForTheDriversEvent) {
  QelLogTraceKernelInterface kernel;
  ASSERT_TRUE(kernel.Init().ok());
  qel_testing::ScopedLogCapture capture;

  absl::Status status = kernel.WaitForEvent(absl::Milliseconds(20));
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(status.message(), "Timed out or Interrupted. Retrying ...");
  // A timeout is part of normal running and must not fill the log, whereas errno failures are
  // logged with a stack trace.
  EXPECT_TRUE(capture.entries().empty());

  // Several signals, one wait drains them all.
  EXPECT_EQ(driver_.SignalTelemetry(), 1);
  EXPECT_EQ(driver_.SignalTelemetry(), 1);
  // The two signals bring the counter to 2, and one read takes it all. The poll that follows
  // therefore finds nothing.
  EXPECT_TRUE(kernel.WaitForEvent(absl::Seconds(10)).ok());
  EXPECT_EQ(kernel.WaitForEvent(absl::ZeroDuration()).code(),
            absl::StatusCode::kDeadlineExceeded);

  // Notify before the wait makes it return at once.
  ASSERT_TRUE(kernel.Notify().ok());
  EXPECT_TRUE(kernel.WaitForEvent(absl::Hours(24)).ok());

  // No limit: 2147483647 ms, and an infinite duration; ended by the driver.
  for (absl::Duration timeout :
       {absl::Milliseconds(2147483647), absl::InfiniteDuration()}) {
    // The delay makes it likely that the wait has begun before the signal. If the signal comes
    // first, the eventfd keeps it, so the test passes in either order.
    std::thread firmware([this] {
      absl::SleepFor(absl::Milliseconds(20));
      driver_.SignalTelemetry();
    });
    EXPECT_TRUE(kernel.WaitForEvent(timeout).ok());
    firmware.join();
  }
  ASSERT_TRUE(kernel.Deinit().ok());
}

TEST_F(KernelInterfaceTest, WaitLimitIsTheLow32BitsOfTheMillisecondsOrNone) {
#ifndef QEL_EPOLL_WAIT_CAN_NOTE_LIMITS
  GTEST_SKIP() << "epoll_wait is the sanitizer's here";
#else
  QelLogTraceKernelInterface kernel;
  ASSERT_TRUE(kernel.Init().ok());
  struct Case {
    absl::Duration timeout;
    int limit;
  };
  // 1999 microseconds are cut down to 1 ms. 2^32 + 20 ms keeps only its low 32 bits, 20. 2^31 ms
  // becomes the smallest int, written as a subtraction because 2147483648 does not fit in an int.
  // Only exactly 2147483647 is turned into -1; one less is passed on unchanged.
  const Case kCases[] = {
      {absl::Milliseconds(100), 100},
      {absl::Microseconds(1999), 1},
      {absl::Hours(24), 86400000},
      {absl::Milliseconds(2147483647), -1},
      {absl::Milliseconds(2147483646), 2147483646},
      {absl::Milliseconds((int64_t{1} << 32) + 20), 20},
      {absl::Milliseconds(int64_t{1} << 31), -2147483647 - 1},
  };
  epoll_wait_notes_limits.store(true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::FormatDuration(c.timeout));
    // No case expects 12345, so a wait that never reached epoll_wait cannot pass on the value left
    // by the case before.
    noted_epoll_limit.store(12345);
    EXPECT_EQ(kernel.WaitForEvent(c.timeout).code(),
              absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(noted_epoll_limit.load(), c.limit);
  }
  // Switched off again because the flag is global to the binary and later tests need real waits.
  epoll_wait_notes_limits.store(false);
  ASSERT_TRUE(kernel.Deinit().ok());
#endif
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt epoll_wait.
void IgnoreSignal(int) {}

TEST_F(KernelInterfaceTest, InterruptedWaitIsADeadline) {
  struct sigaction action = {};
  action.sa_handler = &IgnoreSignal;
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  QelLogTraceKernelInterface kernel;
  ASSERT_TRUE(kernel.Init().ok());
  std::atomic<bool> done{false};
  absl::Status status;
  // The thread writes status and the test reads it only after join, so a plain variable is enough.
  // The done flag is read while the thread runs and must be atomic.
  std::thread waiter([&] {
    status = kernel.WaitForEvent(absl::Seconds(60));
    done.store(true);
  });
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  // A signal that lands before the thread is inside epoll_wait interrupts nothing, so signals are
  // sent until the wait has ended or 30 seconds are over.
  while (!done.load() && absl::Now() < deadline) {
    // The handle can still be used if the thread has just finished, because it is not joined until
    // after the loop.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    absl::SleepFor(absl::Milliseconds(5));
  }
  // Ends a wait that no signal interrupted, so that join does not block for the rest of the
  // minute. The wait then returns OK and the expectation below fails.
  if (!done.load()) {
    ASSERT_TRUE(kernel.Notify().ok());
  }
  waiter.join();
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  ASSERT_TRUE(kernel.Deinit().ok());
  // Signal actions belong to the whole process, so the earlier one is put back for the tests that
  // follow.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(KernelInterfaceTest, WaitAndNotifyBeforeInitFail) {
  // Without Init the descriptors are still -1, so the system calls fail with EBADF. Nothing was
  // acquired and no Deinit is needed before TearDown.
  QelLogTraceKernelInterface kernel;
  absl::Status wait = kernel.WaitForEvent(absl::Milliseconds(1));
  EXPECT_EQ(wait.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(std::string(wait.message()),
            absl::StrCat("Failed to wait on the epoll event errno [",
                         std::strerror(EBADF), "]."));
  absl::Status notify = kernel.Notify();
  EXPECT_EQ(std::string(notify.message()),
            absl::StrCat("Failed to write on the event fd errno [",
                         std::strerror(EBADF), "]."));
  EXPECT_EQ(kernel.DeviceTickToHostNs(1).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

// On the boot-time clock, over the driver's running counter.
TEST_F(KernelInterfaceTest, ConvertsTicksThroughItsClock) {
  QelLogTraceKernelInterface kernel;
  ASSERT_TRUE(kernel.Init().ok());
  const int64_t now = CurrentBootTimeNs();
  // The simulator gives the counter value for the instant just read, so converting it should lead
  // back to that instant. The comparison allows 1e6 ns, one millisecond.
  const uint64_t tick = driver_.CounterAtBootNs(now);
  absl::StatusOr<uint64_t> host = kernel.DeviceTickToHostNs(tick);
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_NEAR(static_cast<double>(*host), static_cast<double>(now), 1e6);
  absl::StatusOr<absl::Duration> since_start =
      kernel.DeviceTickToDuration(tick);
  ASSERT_TRUE(since_start.ok());
  // The duration counts from the clock's start in Init, a moment ago, and not from boot.
  EXPECT_LT(*since_start, absl::Seconds(1));
  ASSERT_TRUE(kernel.Deinit().ok());
}

// The clock reads the host clock it was given, and its first conversion's
// wait watches the wake descriptor.
TEST_F(KernelInterfaceTest, TheClocksFirstWaitWatchesTheWakeDescriptor) {
  // The first value is read when Init starts the clock. Tick 1000000 is therefore the starting
  // point: it converts to a zero duration and to the host clock's 100 seconds.
  driver_.SetCounterSequence({1000000, 1000000 + 24576000});
  std::vector<int> watched;
  // The clock keeps a pointer to watched, which is declared before the kernel object and so
  // outlives it.
  QelLogTraceKernelInterface kernel(std::make_unique<StillHostClock>(&watched));
  ASSERT_TRUE(kernel.Init().ok());
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake_fd, 0);
  // Has to come before the first conversion, or the clock's wait would not know the descriptor.
  ASSERT_TRUE(kernel.AddWakeDescriptor(wake_fd).ok());
  absl::StatusOr<absl::Duration> at_first =
      kernel.DeviceTickToDuration(1000000);
  ASSERT_TRUE(at_first.ok()) << at_first.status();
  EXPECT_EQ(*at_first, absl::ZeroDuration());
  absl::StatusOr<uint64_t> host = kernel.DeviceTickToHostNs(1000000);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, uint64_t{100} * 1000000000);
  // One entry after two conversions: only the first conversion waited, and it watched the
  // descriptor given above.
  EXPECT_THAT(watched, ElementsAre(wake_fd));
  ASSERT_TRUE(kernel.Deinit().ok());
  close(wake_fd);
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
