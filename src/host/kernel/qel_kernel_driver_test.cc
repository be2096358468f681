/*
 * Checks the ioctl, open and close wrappers of the kernel driver against a simulated device:
 * status codes, exact message texts, log lines and the metric sent for a failed request. Tests
 * that involve the metrics library run their body in a child process, where a fake library records
 * its calls in a state block that the test reads back. A typical row resets that block, arms one
 * failure in the simulated driver, issues a request, then compares the status, the log and the
 * recorded metric. The open tests fork by hand instead, because the message depends on the
 * caller's uid.
 */
#include "host/kernel/qel_kernel_driver.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/metrics/qel_metrics_logger_interface.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/fake_metrics_library.h"
#include "testing/log_capture.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::kerneldriver {
namespace {

using qel_testing::FakeMetricsLibrary;
using qel_testing::RunInChildWithMetricsLibrary;
using qel_testing::ScopedLogCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Builds the whole message expected when kQelGetSpecs fails on fd, with the request code in
// decimal. An error of 0 is valid input: a positive ioctl result leaves errno at 0, and the text
// then carries strerror(0).
std::string SpecsFailure(int fd, int error) {
  return absl::StrCat("Ioctl call failed, fd=", fd,
                      ", request_code=2148593157, "
                      "ioctl_object_type=QEL_GET_SPECS errno [",
                      std::strerror(error), "].");
}

// Picks the system error records out of the recorded calls, in order, leaving out the create and
// release calls around them. It reads from index 0, so a caller that wants one row's records sets
// call_count to 0 before that row.
std::vector<QelFakeMetricsCall> SystemErrorCalls(QelFakeMetricsState* state) {
  std::vector<QelFakeMetricsCall> calls;
  for (uint32_t i = 0; i < state->call_count; ++i) {
    if (state->calls[i].function == kQelFakeLogSystemError) {
      calls.push_back(state->calls[i]);
    }
  }
  return calls;
}

// Value initialization zeroes the remaining fields, which lets callers compare the whole record
// with memcmp. The error kind is 4 for every failed request tested here.
host::QelSystemErrorMetrics ExpectedRecord(int32_t error_id, int32_t error) {
  host::QelSystemErrorMetrics record = {};
  record.error_id = error_id;
  record.errno_value = error;
  record.error_kind = 4;
  return record;
}

class QelKernelDriverTest : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure but does not stop the test, which then goes on
  // with -1. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns int.
  int OpenOrDie() {
    absl::StatusOr<int> fd = OpenDevice(kQelDevicePath, O_RDWR);
    EXPECT_TRUE(fd.ok()) << fd.status();
    return fd.value_or(-1);
  }

  qel_sim::SimulatedQelDriver driver_;
};

// How each failure is classified, logged and reported; the text always names
// the request's own errno, even though the metrics library is loaded between
// the request and the text.
TEST_F(QelKernelDriverTest, ErrnoTable) {
  // The rest of the body runs only where the helper returns true; elsewhere the test ends here.
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  struct Case {
    int error;     // injected errno, or 0 for a positive result
    int positive;  // the positive result with errno 0
    absl::StatusCode code;
    bool logged;
  };
  // ENODEV is the one row that stays out of the log. The last two rows show that a positive result
  // counts as a failure too, reported as internal with errno 0, whether the result is 1 or 7.
  const Case kCases[] = {
      {EBUSY, 0, absl::StatusCode::kResourceExhausted, true},
      {ENODEV, 0, absl::StatusCode::kAborted, false},
      {ENOTTY, 0, absl::StatusCode::kInternal, true},
      {EIO, 0, absl::StatusCode::kInternal, true},
      {0, 1, absl::StatusCode::kInternal, true},
      {0, 7, absl::StatusCode::kInternal, true},
  };
  const int fd = OpenOrDie();
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("errno ", c.error, " result ", c.positive));
    // Starting each row at 0 makes calls[call_count - 1] below the last call of this row.
    state->call_count = 0;
    if (c.positive > 0) {
      driver_.ReturnNextIoctl(kQelGetSpecs, 1, c.positive);
    } else {
      driver_.FailNextIoctl(kQelGetSpecs, 1, c.error);
    }
    ScopedLogCapture capture;
    QelSpecs specs = {};
    absl::Status status = QelIoctl<kQelGetSpecs>(fd, &specs);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(std::string(status.message()), SpecsFailure(fd, c.error));
    std::vector<util::SourceLocation> locations =
        util::StatusSourceLocations(status);
    // The first location recorded in the status is the shared error helper, not this test.
    ASSERT_FALSE(locations.empty());
    EXPECT_THAT(std::string(locations[0].file),
                EndsWith("common/error_utils.cc"));

    std::vector<qel_testing::CapturedLog> lines =
        capture.EntriesContaining("Ioctl call failed");
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
      EXPECT_THAT(lines[0].text, HasSubstr(SpecsFailure(fd, c.error)));
      EXPECT_THAT(lines[0].text, HasSubstr("\n    @ "));  // the stack trace
    } else {
      EXPECT_TRUE(lines.empty());
    }

    // One metric, sent before the status was logged, then the logger gone.
    std::vector<QelFakeMetricsCall> metrics = SystemErrorCalls(state);
    ASSERT_EQ(metrics.size(), 1u);
    host::QelSystemErrorMetrics expected = ExpectedRecord(6, c.error);
    // Id 6 belongs to kQelGetSpecs. The comparison covers the full record, so a stray value in an
    // otherwise unused field fails it as well.
    EXPECT_EQ(std::memcmp(metrics[0].record, &expected, sizeof(expected)), 0);
    EXPECT_EQ(state->calls[state->call_count - 1].function, kQelFakeRelease);
    EXPECT_EQ(state->live_loggers, 0);
    // The simulated driver's own log confirms which errno was injected; it is 0 for the positive
    // results.
    EXPECT_EQ(driver_.CallsOf(kQelGetSpecs).back().error, c.error);
  }
  EXPECT_TRUE(CloseDevice(fd).ok());
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

// Trying to load a library that is absent or lacks a function may change errno along the way. The
// message still has to name the errno of the request.
TEST_F(QelKernelDriverTest, MissingMetricsLibraryLeavesTheStatusAlone) {
  for (FakeMetricsLibrary variant :
       {FakeMetricsLibrary::kNone, FakeMetricsLibrary::kMissingRequired}) {
    // Where the helper returns false, the loop moves on to the next variant; where it returns
    // true, the variant is tested and the return at the end of the loop body stops there.
    if (!RunInChildWithMetricsLibrary(variant)) continue;
    const int fd = OpenOrDie();
    for (int error : {EBUSY, ENODEV, EINVAL}) {
      driver_.FailNextIoctl(kQelGetSpecs, 1, error);
      QelSpecs specs = {};
      absl::Status status = QelIoctl<kQelGetSpecs>(fd, &specs);
      EXPECT_EQ(std::string(status.message()), SpecsFailure(fd, error));
    }
    // The state is null when no fake library was loaded. With kMissingRequired it can be read, and
    // the count stays 0 because the logger gives up before calling the library's create function.
    if (QelFakeMetricsState* state = qel_testing::FakeMetricsState()) {
      EXPECT_EQ(state->call_count, 0u);
    }
    EXPECT_TRUE(CloseDevice(fd).ok());
    return;  // one variant per child
  }
}

// Codes, printed names and error ids of every wrapped request.
TEST_F(QelKernelDriverTest, EveryRequestNamesItselfInItsFailure) {
  if (!RunInChildWithMetricsLibrary(FakeMetricsLibrary::kFull)) return;
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  struct Case {
    uint32_t request;
    const char* code_text;
    const char* name;
    int32_t error_id;
    // The request code is a template argument of QelIoctl, so a row cannot pass it at run time;
    // each row carries a lambda with its own instantiation and argument type.
    std::function<absl::Status(int)> call;
  };
  // The decimal codes are written out instead of being formatted from the constants, so a changed
  // request code shows up here. Two things look odd but are expected: kQelGetDriverVersion prints
  // as INVALID REQUEST CODE with error id 0, and both unregister requests report id 17.
  const Case kCases[] = {
      {kQelGetSpecs, "2148593157", "QEL_GET_SPECS", 6,
       [](int fd) {
         QelSpecs arg = {};
         return QelIoctl<kQelGetSpecs>(fd, &arg);
       }},
      {kQelRegisterTelemetryEventfd, "1074327055",
       "QEL_REGISTER_TELEMETRY_EVENTFD", 16,
       [](int fd) {
         EventfdRegistration arg = {};
         return QelIoctl<kQelRegisterTelemetryEventfd>(fd, &arg);
       }},
      {kQelUnregisterTelemetryEventfd, "1074327056",
       "QEL_UNREGISTER_TELEMETRY_EVENTFD", 17,
       [](int fd) {
         EventfdRegistration arg = {};
         return QelIoctl<kQelUnregisterTelemetryEventfd>(fd, &arg);
       }},
      {kQelReadGlobalCounter, "2148068881", "QEL_READ_GLOBAL_COUNTER", 18,
       [](int fd) {
         uint64_t arg = 0;
         return QelIoctl<kQelReadGlobalCounter>(fd, &arg);
       }},
      {kQelReleaseWakeLock, "1074064915", "QEL_RELEASE_WAKE_LOCK", 20,
       [](int fd) {
         uint32_t arg = 1;
         return QelIoctl<kQelReleaseWakeLock>(fd, &arg);
       }},
      {kQelAcquireWakeLock, "1075113497", "QEL_ACQUIRE_WAKE_LOCK", 19,
       [](int fd) {
         QelAcquireWakeLock arg = kBlockWakeLock;
         return QelIoctl<kQelAcquireWakeLock>(fd, &arg);
       }},
      {kQelGetDriverVersion, "2152001050", "INVALID REQUEST CODE", 0,
       [](int fd) {
         QelDriverVersion arg = {};
         return QelIoctl<kQelGetDriverVersion>(fd, &arg);
       }},
      {kQelUnregisterMcuTelemetryEventfd, "1074327069",
       "QEL_UNREGISTER_MCU_TELEMETRY_EVENTFD", 17,
       [](int fd) {
         EventfdRegistration arg = {};
         return QelIoctl<kQelUnregisterMcuTelemetryEventfd>(fd, &arg);
       }},
  };
  const int fd = OpenOrDie();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state->call_count = 0;
    // Each row fails with the same errno, so only the code, the name and the error id differ
    // between rows.
    driver_.FailNextIoctl(c.request, 1, EIO);
    absl::Status status = c.call(fd);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(std::string(status.message()),
              absl::StrCat("Ioctl call failed, fd=", fd, ", request_code=",
                           c.code_text, ", ioctl_object_type=", c.name,
                           " errno [", std::strerror(EIO), "]."));
    std::vector<QelFakeMetricsCall> metrics = SystemErrorCalls(state);
    ASSERT_EQ(metrics.size(), 1u);
    host::QelSystemErrorMetrics expected = ExpectedRecord(c.error_id, EIO);
    EXPECT_EQ(std::memcmp(metrics[0].record, &expected, sizeof(expected)), 0);
    ASSERT_FALSE(driver_.CallsOf(c.request).empty());
    EXPECT_EQ(driver_.CallsOf(c.request).back().request, c.request);
  }
  EXPECT_TRUE(CloseDevice(fd).ok());
}

// A successful request is one system call that brings the driver's answer.
TEST_F(QelKernelDriverTest, SuccessfulRequestsReachTheDriverOnce) {
  driver_.SetDriverVersion(1, 12);
  const int fd = OpenOrDie();
  // Emptied after the open, so that the count at the end covers only the requests made below.
  driver_.ClearCallLog();
  QelDriverVersion version = {};
  ASSERT_TRUE(QelIoctl<kQelGetDriverVersion>(fd, &version).ok());
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 12);
  // The wake lock is taken before it is released further down, and the descriptor is closed,
  // before IsClean is checked.
  QelAcquireWakeLock lock = kBlockWakeLock;
  ASSERT_TRUE(QelIoctl<kQelAcquireWakeLock>(fd, &lock).ok());
  uint64_t counter = 0;
  ASSERT_TRUE(QelIoctl<kQelReadGlobalCounter>(fd, &counter).ok());
  EXPECT_GT(counter, 0u);
  uint32_t release = kReleaseWakeLockValue;
  ASSERT_TRUE(QelIoctl<kQelReleaseWakeLock>(fd, &release).ok());
  // Version, acquire, counter and release make four calls; a repeated or additional request would
  // raise the count.
  EXPECT_EQ(driver_.calls().size(), 4u);
  EXPECT_TRUE(CloseDevice(fd).ok());
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

// Makes this forked child see `uid` as its user id: root takes it; anyone
// else enters a user namespace of its own in which its id reads as `uid`.
bool TakeUid(uid_t uid) {
  // Setting the real, effective and saved ids together leaves the child no root id to fall back
  // on.
  if (geteuid() == 0) return setresuid(uid, uid, uid) == 0;
  // The line maps one id: for uid 1000 asked by user 5000 it reads "1000 5000 1", inside id first,
  // outside id second. The outer id has to be read before unshare, because in the new namespace
  // the process's id has no mapping until this line is written.
  const std::string map = absl::StrCat(uid, " ", geteuid(), " 1\n");
  // A process with several threads may not enter a new user namespace this way; a freshly forked
  // child has just one. If the system refuses the namespace, the child exits with 2 and the test
  // fails.
  if (unshare(CLONE_NEWUSER) != 0) return false;
  const int fd = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes a single write to uid_map per namespace, so the line goes out in one call and
  // a short write counts as failure.
  const bool written =
      write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
  close(fd);
  return written && getuid() == uid;
}

// The text of a failed open depends on who asks: root, a system or vendor
// uid, or an application uid. Each uid asks from a child of its own.
TEST_F(QelKernelDriverTest, OpenDeviceTextsByUid) {
  // Done before the forks, so each child starts with the device already absent.
  driver_.SetDevicePresent(false);
  const std::string enoent = std::strerror(ENOENT);
  struct Case {
    uid_t uid;
    std::string text;
  };
  const Case kCases[] = {
      {0, "This root process failed to open /dev/qel. Error: " + enoent + "."},
      {1000, "This system or vendor process failed to open /dev/qel. Error: " +
                 enoent + "."},
      {10000, "Failed to open the  device, path= /dev/qel, fd=-1 errno [" +
                  enoent + "]."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uid);
    // The child's status cannot be returned to the parent directly, so it travels through this
    // pipe as "code:message".
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      // The child leaves through _exit, which skips the exit handlers and destructors copied from
      // the parent. Code 2 means the uid could not be taken, 3 that the message was not written in
      // full.
      if (!TakeUid(c.uid)) _exit(2);
      absl::StatusOr<int> fd = OpenDevice(kQelDevicePath, O_RDWR);
      std::string text = absl::StrCat(static_cast<int>(fd.status().code()), ":",
                                      fd.status().message());
      ssize_t written = write(pipe_fds[1], text.data(), text.size());
      _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    // The parent has to drop its copy of the write end, or the read loop below would never see end
    // of file and would hang.
    close(pipe_fds[1]);
    std::string received;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int wait_status = 0;
    // The child is reaped after the pipe is drained, so each row leaves no zombie behind.
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    EXPECT_EQ(received,
              absl::StrCat(static_cast<int>(absl::StatusCode::kInternal), ":",
                           c.text));
  }
}

TEST_F(QelKernelDriverTest, OpenDeviceFailureIsLogged) {
  driver_.SetDevicePresent(false);
  ScopedLogCapture capture;
  absl::StatusOr<int> fd = OpenDevice(kQelDevicePath, O_RDWR);
  EXPECT_EQ(fd.status().code(), absl::StatusCode::kInternal);
  // Searching for the status's own message keeps this test independent of the uid it runs under,
  // since the text differs by uid.
  std::vector<qel_testing::CapturedLog> lines =
      capture.EntriesContaining(std::string(fd.status().message()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
}

TEST_F(QelKernelDriverTest, OpenAndCloseOfTheDevice) {
  absl::StatusOr<int> fd = OpenDevice(kQelDevicePath, O_RDWR);
  ASSERT_TRUE(fd.ok()) << fd.status();
  EXPECT_GE(*fd, 0);
  EXPECT_EQ(driver_.open_descriptors(), std::vector<int>{*fd});
  EXPECT_TRUE(CloseDevice(*fd).ok());
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

TEST_F(QelKernelDriverTest, CloseOfADescriptorThatIsNotOpen) {
  const int fd = OpenOrDie();
  ASSERT_TRUE(CloseDevice(fd).ok());
  ScopedLogCapture capture;
  // Nothing may open a descriptor between the two closes: the kernel hands out the lowest free
  // number, so the second close could hit a new file instead of failing with EBADF.
  absl::Status status = CloseDevice(fd);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(std::string(status.message()),
            absl::StrCat("Failed to close the device, fd=", fd, "  errno [",
                         std::strerror(EBADF), "]."));
  std::vector<qel_testing::CapturedLog> lines =
      capture.EntriesContaining("Failed to close the device");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
}

}  // namespace
}  // namespace hardware::vorels::qel::kerneldriver
