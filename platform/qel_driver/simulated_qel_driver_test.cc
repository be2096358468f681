/*
 * Drives the simulated driver through the call table that `kd::Device()` returns, as the library
 * would, and checks results, errno, recorded violations and region bytes. Each test builds its own
 * `SimulatedQelDriver` before the first device call, because construction is what puts the
 * simulator behind the table. Rules that fit one call are rows in tables, run in a loop with a new
 * driver or a new mapping per row; sequences of calls have tests of their own. An errno result and
 * a violation are checked separately, since many refused calls are ordinary driver answers and
 * only some count as rule breaks. Plain descriptors such as eventfds are made and closed outside
 * the table.
 */
#include "platform/qel_driver/simulated_qel_driver.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"

namespace qel_sim {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Goes through the table rather than `::open`, so a driver must be installed first. The default is
// O_RDWR because strict mode refuses other access modes.
int OpenDevice(int flags = O_RDWR) {
  return kd::Device().open(kd::kQelDevicePath, flags);
}

// The table takes a `void*`; the cast lets callers pass constants such as `kd::kBlockWakeLock`.
// Requests with an integer argument call `ioctl_int` directly instead.
int Ioctl(int fd, uint32_t request, const void* arg) {
  return kd::Device().ioctl_ptr(fd, request, const_cast<void*>(arg));
}

// The empty initializer zeroes the padding, which the driver insists on: one non-zero padding byte
// turns a registration into EINVAL. Type 0 is the default because core telemetry accepts no other
// in these tests.
kd::EventfdRegistration Reg(int event_fd, uint8_t type = 0) {
  kd::EventfdRegistration r = {};
  r.event_fd = static_cast<uint32_t>(event_fd);
  r.type = type;
  return r;
}

// Closes what a case opened outside the driver.
class Fds {
 public:
  // Uses `::close`, not the table, because these descriptors do not belong to the device and must
  // not reach the driver's checks or its call log.
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  // Hands the descriptor back so that creating and tracking fit in one expression. The object owns
  // it from here on; a case must not close it as well, or the number could be closed twice.
  int Add(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // The count starts at 0, so a later read returns exactly what the driver has signalled.
  int Eventfd() { return Add(eventfd(0, EFD_CLOEXEC)); }

 private:
  std::vector<int> fds_;
};

// One driver rule: a call and the outcome it must have. `expected_errno` and `violation` are
// independent; ReleaseWithWrongValue and ReleaseWithoutAcquire both give EINVAL, but only the
// second is a rule break.
struct RuleCase {
  const char* name;
  bool strict;
  // Runs the call under test on an open device descriptor `dev` (after any
  // preparation of its own) and returns its result.
  std::function<int(SimulatedQelDriver& driver, int dev, Fds& fds)> call;
  int expected_errno;  // 0: success
  // Whether the driver must have recorded at least one violation by the time the call returns;
  // preparation inside `call` counts too.
  bool violation;
};

// The runner reads errno after `call` returns, so the call under test has to be the last thing
// that can change it. Preparation steps use EXPECT, because ASSERT returns without a value and
// does not compile in a lambda that returns int.
const RuleCase kRuleCases[] = {
    {"UnknownCode", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint64_t arg = 0;
       return Ioctl(dev, 0x8008EE7Fu, &arg);
     },
     ENOTTY, false},
    {"SpecsWithWrongSizeBits", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint8_t arg[32] = {};
       // Linux keeps the argument size in bits 16 to 29 of a request code, so 0x8020EE05 announces
       // 0x20 = 32 bytes, while the specs answer is 16. The driver must compare the whole code,
       // not just its low bytes.
       return Ioctl(dev, 0x8020EE05u, arg);
     },
     ENOTTY, false},
    {"SpecsWithWrongDirection", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint8_t arg[16] = {};
       // The size field is 0x10 = 16 here, as the specs need, but the top two bits are 01 (write)
       // instead of 10 (read).
       return Ioctl(dev, 0x4010EE05u, arg);
     },
     ENOTTY, false},
    {"UnknownDescriptor", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint8_t arg[16] = {};
       // A number well above `dev`, which the driver never handed out.
       return Ioctl(dev + 100, kd::kQelGetSpecs, arg);
     },
     EBADF, false},
    {"SecondTelemetryRegistrationStrict", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd()), b = Reg(fds.Eventfd());
       EXPECT_EQ(Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a), 0);
       // Both eventfds are valid, so EBUSY can only come from the first registration still being
       // live on this descriptor. The next row repeats the calls in lax mode, where the second one
       // succeeds.
       return Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &b);
     },
     EBUSY, false},
    {"SecondTelemetryRegistrationLax", false,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd()), b = Reg(fds.Eventfd());
       EXPECT_EQ(Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a), 0);
       return Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &b);
     },
     0, false},
    {"TelemetryRegistrationWithType1", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd(), 1);
       return Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a);
     },
     EINVAL, false},
    {"RegistrationWithNonZeroPadding", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd());
       a.padding[2] = 1;
       return Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a);
     },
     EINVAL, false},
    {"RegistrationOfAPipe", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       int p[2];
       EXPECT_EQ(pipe(p), 0);
       fds.Add(p[0]);
       fds.Add(p[1]);
       // A pipe end is an open descriptor but not an eventfd, hence EINVAL; the next row's closed
       // number gives EBADF.
       auto a = Reg(p[0]);
       return Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a);
     },
     EINVAL, false},
    {"RegistrationOfAClosedDescriptor", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       // Kept out of `fds` because the case closes it itself; a second close at the end could hit
       // a reused number.
       const int efd = eventfd(0, 0);
       ::close(efd);
       auto a = Reg(efd);
       return Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a);
     },
     EBADF, false},
    {"UnregisterWithoutRegistration", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd());
       return Ioctl(dev, kd::kQelUnregisterTelemetryEventfd, &a);
     },
     EINVAL, false},
    {"UnregisterOfAnotherEventfd", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd()), b = Reg(fds.Eventfd());
       EXPECT_EQ(Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &a), 0);
       // `a` is registered and `b` is not, so this shows that the driver matches the eventfd and
       // does not simply drop whatever is registered.
       return Ioctl(dev, kd::kQelUnregisterTelemetryEventfd, &b);
     },
     EINVAL, false},
    {"McuRegistrationWithMcuModeOff", true,
     [](SimulatedQelDriver& driver, int dev, Fds& fds) {
       // Switched off after the device was opened: the mode is looked at for each request, not
       // fixed at open.
       driver.SetMcuMode(false);
       auto a = Reg(fds.Eventfd());
       return Ioctl(dev, kd::kQelRegisterMcuTelemetryEventfd, &a);
     },
     ENOTTY, false},
    {"McuRegistrationWithType2", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd(), 2);
       return Ioctl(dev, kd::kQelRegisterMcuTelemetryEventfd, &a);
     },
     EINVAL, false},
    {"SeveralMcuRegistrationsOfOneType", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd(), 1), b = Reg(fds.Eventfd(), 1);
       EXPECT_EQ(Ioctl(dev, kd::kQelRegisterMcuTelemetryEventfd, &a), 0);
       // Accepted even in strict mode; the limit of one live registration per descriptor holds for
       // core telemetry only.
       return Ioctl(dev, kd::kQelRegisterMcuTelemetryEventfd, &b);
     },
     0, false},
    {"McuUnregisterWithOtherType", true,
     [](SimulatedQelDriver&, int dev, Fds& fds) {
       auto a = Reg(fds.Eventfd(), 1);
       EXPECT_EQ(Ioctl(dev, kd::kQelRegisterMcuTelemetryEventfd, &a), 0);
       // Same eventfd, other type: an MCU registration is found by both together.
       a.type = 0;
       return Ioctl(dev, kd::kQelUnregisterMcuTelemetryEventfd, &a);
     },
     EINVAL, false},
    {"AcquireWithWrongValues", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       kd::QelAcquireWakeLock values = {{1, 1, 1, 0, 1}};
       return Ioctl(dev, kd::kQelAcquireWakeLock, &values);
     },
     EINVAL, false},
    {"ReleaseWithWrongValue", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       // Takes the lock first, so the value 0 is the only thing wrong with the release. Without it
       // the depth would be 0, which is a violation of its own.
       EXPECT_EQ(Ioctl(dev, kd::kQelAcquireWakeLock, &kd::kBlockWakeLock), 0);
       uint32_t value = 0;
       return Ioctl(dev, kd::kQelReleaseWakeLock, &value);
     },
     EINVAL, false},
    {"ReleaseWithoutAcquire", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint32_t value = 1;
       return Ioctl(dev, kd::kQelReleaseWakeLock, &value);
     },
     EINVAL, true},
    {"CounterWithoutWakeLockStrict", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint64_t value = 0;
       return Ioctl(dev, kd::kQelReadGlobalCounter, &value);
     },
     EPERM, true},
    {"CounterWithWakeLockOnAnotherDescriptor", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       // The lock is held, but on `other`. Depth is counted per descriptor, so a read on `dev` is
       // still refused.
       const int other = OpenDevice();
       EXPECT_EQ(Ioctl(other, kd::kQelAcquireWakeLock, &kd::kBlockWakeLock), 0);
       uint64_t value = 0;
       const int result = Ioctl(dev, kd::kQelReadGlobalCounter, &value);
       // Closing `other` may overwrite errno, and the runner reads it only after this lambda
       // returns.
       const int saved = errno;
       kd::Device().close(other);
       errno = saved;
       return result;
     },
     EPERM, true},
    {"CounterWithoutWakeLockLax", false,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint64_t value = 0;
       return Ioctl(dev, kd::kQelReadGlobalCounter, &value);
     },
     0, false},
    {"NullArgument", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       return Ioctl(dev, kd::kQelGetSpecs, nullptr);
     },
     EFAULT, false},
    {"DeregisterWithPointer", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       uint32_t value = 0x1000;
       // This request takes a plain integer, so going through the pointer entry is recorded as a
       // violation; the next row makes the opposite mistake.
       return Ioctl(dev, kd::kDeregisterEventFd, &value);
     },
     EINVAL, true},
    {"PointerRequestWithInteger", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       // Gives EFAULT like NullArgument, but is also a violation, because the request came through
       // the wrong entry.
       return kd::Device().ioctl_int(dev, kd::kQelGetSpecs, 0);
     },
     EFAULT, true},
    {"DeregisterWithUnknownValue", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       return kd::Device().ioctl_int(dev, kd::kDeregisterEventFd, 0x1002);
     },
     EINVAL, false},
    {"DeregisterOfTheTraceReader", true,
     [](SimulatedQelDriver&, int dev, Fds&) {
       // Succeeds although nothing was registered beforehand.
       return kd::Device().ioctl_int(dev, kd::kDeregisterEventFd,
                                     kd::kDeregisterTraceEventFd);
     },
     0, false},
};

TEST(SimulatedQelDriverRules, EachRequestRule) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    SimulatedQelDriverOptions options;
    options.strict = c.strict;
    // A new driver per row, so violations, modes and registrations cannot carry over. It is
    // destroyed at the end of the pass, which frees the table for the next one.
    SimulatedQelDriver driver(options);
    Fds fds;
    const int dev = OpenDevice();
    ASSERT_GE(dev, 0);
    errno = 0;
    const int result = c.call(driver, dev, fds);
    // Copied at once, since the checks and their messages may call functions that change errno.
    const int error = errno;
    if (c.expected_errno == 0) {
      EXPECT_EQ(result, 0) << "errno " << error;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error, c.expected_errno) << std::strerror(error);
    }
    EXPECT_EQ(driver.violations().empty(), !c.violation)
        << driver.DescribeState();
    // Also drops what a row left behind, such as a registration or a held lock, before `fds`
    // closes the eventfds.
    EXPECT_EQ(kd::Device().close(dev), 0);
  }
}

struct OpenCase {
  const char* name;
  bool strict;
  bool present;
  int flags;
  int expected_errno;
  bool violation;
};

// Strict mode treats a wrong access mode as a violation on top of EACCES, whereas a missing device
// is a normal condition: ENOENT and nothing recorded.
TEST(SimulatedQelDriverRules, Open) {
  const OpenCase kCases[] = {
      {"ReadWrite", true, true, O_RDWR | O_CLOEXEC, 0, false},
      {"ReadOnlyStrict", true, true, O_RDONLY, EACCES, true},
      {"WriteOnlyStrict", true, true, O_WRONLY, EACCES, true},
      {"ReadOnlyLax", false, true, O_RDONLY, 0, false},
      {"Absent", true, false, O_RDWR, ENOENT, false},
  };
  for (const OpenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SimulatedQelDriverOptions options;
    options.strict = c.strict;
    options.device_present = c.present;
    SimulatedQelDriver driver(options);
    errno = 0;
    const int fd = OpenDevice(c.flags);
    const int error = errno;
    if (c.expected_errno == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_THAT(driver.open_descriptors(), ElementsAre(fd));
      EXPECT_EQ(kd::Device().close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, c.expected_errno);
    }
    EXPECT_EQ(driver.violations().empty(), !c.violation);
  }
}

TEST(SimulatedQelDriver, DescriptorsAreRealAndCloseTwiceFails) {
  SimulatedQelDriver driver;
  const int fd = OpenDevice();
  ASSERT_GE(fd, 0);
  // Asks the kernel rather than the driver, so it succeeds only if the number is a real open
  // descriptor.
  EXPECT_GE(fcntl(fd, F_GETFD), 0);
  EXPECT_EQ(kd::Device().close(fd), 0);
  // Nothing opens a descriptor in between, so the number is still free. The second close fails
  // with EBADF but is not a violation, as the IsClean() check below shows.
  EXPECT_EQ(kd::Device().close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
  EXPECT_EQ(kd::Device().open("/dev/other", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SimulatedQelDriver, AnswersVersionSpecsAndCounter) {
  SimulatedQelDriverOptions options;
  options.major_version = 1;
  options.minor_version = 8;
  options.specs = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  SimulatedQelDriver driver(options);
  const int dev = OpenDevice();

  kd::QelDriverVersion version = {};
  ASSERT_EQ(Ioctl(dev, kd::kQelGetDriverVersion, &version), 0);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 8);
  // `version` started zeroed, so non-zero bytes prove that the driver overwrote the reserved part
  // with its pattern.
  for (uint8_t b : version.reserved) ASSERT_NE(b, 0);

  kd::QelSpecs specs = {};
  ASSERT_EQ(Ioctl(dev, kd::kQelGetSpecs, &specs), 0);
  EXPECT_EQ(std::memcmp(specs.bytes, options.specs.data(), 16), 0);

  driver.SetCounterSequence({10, 20});
  ASSERT_EQ(Ioctl(dev, kd::kQelAcquireWakeLock, &kd::kBlockWakeLock), 0);
  // Acquires nest: two of them give depth 2. The lock must also be held for the strict counter
  // reads that follow.
  ASSERT_EQ(Ioctl(dev, kd::kQelAcquireWakeLock, &kd::kBlockWakeLock), 0);
  EXPECT_EQ(driver.wake_lock_depth(dev), 2);
  uint64_t counter[3] = {};
  // Three reads of a two-value sequence: 10, 20, then 20 again because the last value repeats.
  for (uint64_t& c : counter) {
    ASSERT_EQ(Ioctl(dev, kd::kQelReadGlobalCounter, &c), 0);
  }
  EXPECT_THAT(counter, ElementsAre(10, 20, 20));

  driver.SetCounterClock(5000, 0.5);
  // 2000 ns after the epoch at 0.5 ticks per ns is 1000 ticks, plus the offset 5000 gives 6000.
  const uint64_t before =
      driver.CounterAtBootNs(driver.counter_epoch_boot_ns() + 2000);
  EXPECT_EQ(before, 6000u);
  uint64_t now = 0;
  ASSERT_EQ(Ioctl(dev, kd::kQelReadGlobalCounter, &now), 0);
  // Only a lower bound, because the time elapsed since the epoch is not known; at the epoch itself
  // the value is 5000.
  EXPECT_GE(now, 5000u);

  const uint32_t one = 1;
  ASSERT_EQ(Ioctl(dev, kd::kQelReleaseWakeLock, &one), 0);
  EXPECT_EQ(driver.wake_lock_depth(dev), 1);
  // Closing drops the remaining depth, as the driver's per-file cleanup.
  EXPECT_EQ(kd::Device().close(dev), 0);
  EXPECT_EQ(driver.wake_locks_dropped_at_close(), 1);
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
}

TEST(SimulatedQelDriver, SignalsThroughItsDupAndDropsRegistrationsAtClose) {
  SimulatedQelDriver driver;
  Fds fds;
  const int efd = fds.Eventfd();
  const int log_fd = fds.Eventfd();
  const int dev = OpenDevice();
  auto reg = Reg(efd);
  ASSERT_EQ(Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &reg), 0);
  auto log_reg = Reg(log_fd, 0);
  ASSERT_EQ(Ioctl(dev, kd::kQelRegisterMcuTelemetryEventfd, &log_reg), 0);
  ASSERT_EQ(driver.registrations().size(), 2u);

  EXPECT_EQ(driver.SignalTelemetry(), 1);
  // The result counts signalled registrations, not the eventfd's total, so it is 1 again. The
  // eventfd adds up both writes, and the read below returns 1 + 1 = 2 and resets it.
  EXPECT_EQ(driver.SignalTelemetry(), 1);
  uint64_t value = 0;
  ASSERT_EQ(read(efd, &value, sizeof(value)), 8);
  EXPECT_EQ(value, 2u);
  // Only type 0 is registered, so type 1 reaches nobody.
  EXPECT_EQ(driver.SignalMcu(1), 0);
  EXPECT_EQ(driver.SignalMcu(0), 1);

  ASSERT_EQ(Ioctl(dev, kd::kQelUnregisterTelemetryEventfd, &reg), 0);
  EXPECT_EQ(driver.SignalTelemetry(), 0);
  EXPECT_EQ(kd::Device().close(dev), 0);
  // The telemetry registration was already removed by request; only the MCU one was left for close
  // to drop. That is counted but does not make the driver unclean.
  EXPECT_EQ(driver.registrations_dropped_at_close(), 1);
  EXPECT_THAT(driver.registrations(), IsEmpty());
  EXPECT_EQ(driver.SignalMcu(0), 0);
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
}

TEST(SimulatedQelDriver, InjectedOutcomesComeBeforeAnyCheck) {
  SimulatedQelDriver driver;
  const int dev = OpenDevice();
  driver.FailNextIoctl(kd::kQelGetSpecs, 2, ENODEV);
  driver.ReturnNextIoctl(kd::kQelGetDriverVersion, 1, 3);
  kd::QelSpecs specs = {};
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(Ioctl(dev, kd::kQelGetSpecs, &specs), -1);
    EXPECT_EQ(errno, ENODEV);
  }
  // The two armed failures are used up, so the third call reaches the real handler.
  EXPECT_EQ(Ioctl(dev, kd::kQelGetSpecs, &specs), 0);

  kd::QelDriverVersion version = {};
  // Set to a non-zero value so that the 0 seen afterwards must have been written by the call.
  errno = EINTR;
  EXPECT_EQ(Ioctl(dev, kd::kQelGetDriverVersion, &version), 3);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(version.major, 0);  // no effect

  driver.FailNextOpen(1, EMFILE);
  EXPECT_EQ(OpenDevice(), -1);
  EXPECT_EQ(errno, EMFILE);

  driver.FailNextClose(1, EIO);
  EXPECT_EQ(kd::Device().close(dev), -1);
  EXPECT_EQ(errno, EIO);
  // Holds only if the failed close still released the descriptor; otherwise `dev` would be listed
  // as open.
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
}

TEST(SimulatedQelDriver, CallLogHoldsArgumentBytesAndResults) {
  SimulatedQelDriver driver;
  Fds fds;
  const int dev = OpenDevice();
  auto reg = Reg(fds.Eventfd());
  ASSERT_EQ(Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &reg), 0);
  uint64_t counter = 0;
  // Made without the wake lock on purpose: it puts a failed call in the log and leaves one
  // violation.
  EXPECT_EQ(Ioctl(dev, kd::kQelReadGlobalCounter, &counter), -1);
  ASSERT_EQ(Ioctl(dev, kd::kQelUnregisterTelemetryEventfd, &reg), 0);
  kd::Device().close(dev);

  const std::vector<DeviceCall> calls = driver.calls();
  // Open, register, counter read, unregister, close. Creating the eventfd bypasses the table and
  // is not logged.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, CallKind::kOpen);
  EXPECT_EQ(calls[0].fd, dev);
  EXPECT_EQ(calls[0].path, "/dev/qel");
  EXPECT_EQ(calls[1].request, kd::kQelRegisterTelemetryEventfd);
  std::vector<uint8_t> reg_bytes(8);
  std::memcpy(reg_bytes.data(), &reg, 8);
  EXPECT_EQ(calls[1].arg_in, reg_bytes);
  EXPECT_EQ(calls[2].request, kd::kQelReadGlobalCounter);
  EXPECT_EQ(calls[2].result, -1);
  EXPECT_EQ(calls[2].error, EPERM);
  EXPECT_EQ(calls[4].kind, CallKind::kClose);
  EXPECT_EQ(driver.CallsOf(kd::kQelUnregisterTelemetryEventfd).size(), 1u);
  EXPECT_FALSE(driver.IsClean());  // the counter read broke a rule
}

TEST(SimulatedQelDriver, CallsFromSeveralThreadsKeepPerDescriptorState) {
  SimulatedQelDriver driver;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      Fds fds;
      const int dev = OpenDevice();
      // ASSERT in a thread's lambda ends that lambda only; the other threads and the test body go
      // on.
      ASSERT_GE(dev, 0);
      // Each thread has a descriptor of its own, so four live telemetry registrations do not run
      // into the strict EBUSY rule.
      auto reg = Reg(fds.Eventfd());
      ASSERT_EQ(Ioctl(dev, kd::kQelRegisterTelemetryEventfd, &reg), 0);
      const uint32_t one = 1;
      for (int i = 0; i < 200; ++i) {
        uint64_t counter = 0;
        ASSERT_EQ(Ioctl(dev, kd::kQelAcquireWakeLock, &kd::kBlockWakeLock), 0);
        ASSERT_EQ(Ioctl(dev, kd::kQelReadGlobalCounter, &counter), 0);
        ASSERT_EQ(Ioctl(dev, kd::kQelReleaseWakeLock, &one), 0);
      }
      ASSERT_EQ(Ioctl(dev, kd::kQelUnregisterTelemetryEventfd, &reg), 0);
      ASSERT_EQ(kd::Device().close(dev), 0);
    });
  }
  // Runs against threads that are registering and closing. The return value is ignored because the
  // number of live registrations depends on timing.
  for (int i = 0; i < 200; ++i) driver.SignalTelemetry();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
  // 4 threads x 200 reads = 800; a lost log entry would show here.
  EXPECT_EQ(driver.CallsOf(kd::kQelReadGlobalCounter).size(), 800u);
}

struct MapCase {
  const char* name;
  uint64_t offset;
  size_t length;
  int flags;
  int expected_errno;
};

TEST(SimulatedQelDriverRegions, OffsetSelectsRegion) {
  const MapCase kCases[] = {
      {"NonSecureWhole", 0x50000, 2 * 0x30000, MAP_SHARED, 0},
      {"NonSecurePart", 0x50000, 4096, MAP_SHARED, 0},
      {"NonSecureTooLong", 0x50000, 2 * 0x30000 + 1, MAP_SHARED, EINVAL},
      {"SecureWhole", 0x70000, 0x30000, MAP_SHARED, 0},
      {"SecureTooLong", 0x70000, 2 * 0x30000, MAP_SHARED, EINVAL},
      {"McuLogLocked", 0x30000, 0x10000, MAP_SHARED | MAP_LOCKED, 0},
      {"McuLogTooLong", 0x30000, 0x20000, MAP_SHARED, EINVAL},
      {"McuTrace", 0x40000, 0x40000, MAP_SHARED, 0},
      {"McuTraceTooLong", 0x40000, 0x40001, MAP_SHARED, EINVAL},
      {"UnknownOffset", 0x60000, 4096, MAP_SHARED, EINVAL},
      {"OffsetZero", 0, 4096, MAP_SHARED, EINVAL},
      {"Private", 0x50000, 4096, MAP_PRIVATE, EINVAL},
      {"ZeroLength", 0x50000, 0, MAP_SHARED, EINVAL},
  };
  SimulatedQelDriverOptions options;
  // Makes the non-secure region 2 x 0x30000 = 0x60000 bytes. Counted from 0x50000 that would run
  // past 0x70000, where the secure region is selected, so offsets are selectors and not positions;
  // 0x60000 is therefore EINVAL.
  options.specs[2] = 2;
  options.specs[3] = 1;
  SimulatedQelDriver driver(options);
  const int dev = OpenDevice();
  for (const MapCase& c : kCases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    void* p = kd::Device().mmap(nullptr, c.length, PROT_READ | PROT_WRITE,
                                c.flags, dev, static_cast<off_t>(c.offset));
    if (c.expected_errno != 0) {
      EXPECT_EQ(p, MAP_FAILED);
      EXPECT_EQ(errno, c.expected_errno);
      continue;
    }
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    // Each row unmaps before the next one starts, which is why index 0 below is this row's
    // mapping.
    ASSERT_EQ(driver.mappings().size(), 1u);
    EXPECT_EQ(driver.mappings()[0].flags, c.flags);
    // The host and the firmware see the same bytes from offset 0.
    DriverRegion region = driver.mappings()[0].region;
    // The last byte is the one to test: it shows that the mapping reaches the region to its full
    // requested length.
    static_cast<uint8_t*>(p)[c.length - 1] = 0x7E;
    EXPECT_EQ(driver.RegionBase(region)[c.length - 1], 0x7E);
    // Cleared so that a left-over 0x7E cannot satisfy a later row.
    static_cast<uint8_t*>(p)[c.length - 1] = 0;
    EXPECT_EQ(kd::Device().munmap(p, c.length), 0);
  }
  EXPECT_EQ(kd::Device().close(dev), 0);
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
}

TEST(SimulatedQelDriverRegions, RingRegionsStartWithSizeWordAndPattern) {
  SimulatedQelDriverOptions options;
  // Half the real ring length of 0x10000. The size word is only what the header claims; the length
  // check further down shows that the memory object is unaffected.
  options.mcu_log_ring_size_word = 0x8000;
  SimulatedQelDriver driver(options);
  const uint8_t* log = driver.RegionBase(DriverRegion::kMcuLog);
  const uint8_t* trace = driver.RegionBase(DriverRegion::kMcuTrace);
  uint32_t word;
  std::memcpy(&word, log + 4, 4);
  EXPECT_EQ(word, 0x8000u);
  std::memcpy(&word, trace + 4, 4);
  EXPECT_EQ(word, 0x40000u);
  // Header layout checked here: head at 0, size word at 4, tail at 64, pattern at the reserved
  // bytes 8 and 127, and zeroed data from 128.
  for (const uint8_t* r : {log, trace}) {
    std::memcpy(&word, r, 4);
    EXPECT_EQ(word, 0u);  // head
    std::memcpy(&word, r + 64, 4);
    EXPECT_EQ(word, 0u);  // tail
    EXPECT_EQ(r[8], kReservedPattern);
    EXPECT_EQ(r[127], kReservedPattern);
    EXPECT_EQ(r[128], 0);
  }
  EXPECT_EQ(driver.RegionLength(DriverRegion::kMcuLog), 0x10000u);
  // An arbitrary value is stored unchecked, and the region is not remade: the old `trace` pointer
  // reads the new word.
  driver.SetRingSizeWord(DriverRegion::kMcuTrace, 100);
  std::memcpy(&word, trace + 4, 4);
  EXPECT_EQ(word, 100u);
}

TEST(SimulatedQelDriverRegions, UnavailableOrInjectedMappingFails) {
  SimulatedQelDriver driver;
  const int dev = OpenDevice();
  driver.SetSecureBufferAvailable(false);
  EXPECT_EQ(kd::Device().mmap(nullptr, 0x30000, PROT_READ | PROT_WRITE,
                              MAP_SHARED, dev, 0x70000),
            MAP_FAILED);
  EXPECT_EQ(errno, ENXIO);
  // A request for the whole trace ring would otherwise succeed, so ENOMEM can only be the injected
  // failure. It is spent by that call, which lets the next mmap at this offset get as far as the
  // descriptor check.
  driver.FailNextMmap(0x40000, 1, ENOMEM);
  EXPECT_EQ(kd::Device().mmap(nullptr, 0x40000, PROT_READ | PROT_WRITE,
                              MAP_SHARED, dev, 0x40000),
            MAP_FAILED);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(kd::Device().mmap(nullptr, 4096, PROT_READ, MAP_SHARED, dev + 50,
                              0x40000),
            MAP_FAILED);
  EXPECT_EQ(errno, EBADF);
  kd::Device().close(dev);
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
}

TEST(SimulatedQelDriverRegions, BadMunmapsShowAndMappingsOutliveClose) {
  SimulatedQelDriver driver;
  const int dev = OpenDevice();
  void* p = kd::Device().mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE,
                              MAP_SHARED, dev, 0x30000);
  ASSERT_NE(p, MAP_FAILED);
  // Closing the descriptor does not end the mapping; the driver keeps counting it until a matching
  // munmap.
  EXPECT_EQ(kd::Device().close(dev), 0);
  EXPECT_FALSE(driver.IsClean());  // still mapped

  // Partial unmapping is refused and recorded as the first violation; the mapping stays live.
  EXPECT_EQ(kd::Device().munmap(p, 0x8000), -1);  // wrong length
  EXPECT_EQ(errno, EINVAL);
  // Uses the same errno as a real refusal, yet an injected failure is not a violation.
  driver.FailNextMunmap(1, EINVAL);
  EXPECT_EQ(kd::Device().munmap(p, 0x10000), -1);
  EXPECT_EQ(driver.mappings().size(), 1u);
  EXPECT_EQ(kd::Device().munmap(p, 0x10000), 0);
  EXPECT_EQ(kd::Device().munmap(p, 0x10000), -1);  // twice
  EXPECT_THAT(driver.mappings(), IsEmpty());
  // The wrong length and the second unmap; the injected failure is not among them.
  EXPECT_EQ(driver.violations().size(), 2u) << driver.DescribeState();
}

}  // namespace
}  // namespace qel_sim
