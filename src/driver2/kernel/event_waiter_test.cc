#include "driver2/kernel/event_waiter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace platforms::kelvane::driver2 {
namespace {

using qel_testing::ScopedLogCapture;
using ::testing::HasSubstr;

// A non-blocking eventfd, so that the test can look at its counter without
// waiting.
class EventWaiterTest : public ::testing::Test {
 protected:
  EventWaiterTest() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventWaiterTest() override { close(fd_); }

  void Signal(uint64_t value = 1) {
    ASSERT_EQ(write(fd_, &value, sizeof(value)),
              static_cast<ssize_t>(sizeof(value)));
  }
  // The counter, which the read resets; 0 when nothing is pending.
  uint64_t TakeCounter() {
    uint64_t value = 0;
    if (read(fd_, &value, sizeof(value)) != sizeof(value)) return 0;
    return value;
  }

  const int fd_;
};

TEST_F(EventWaiterTest, TimeoutIsOkAndReadsNothing) {
  EventWaiter waiter(fd_);
  EXPECT_TRUE(waiter.WaitForEvent(absl::Milliseconds(5)).ok());
  EXPECT_TRUE(waiter.WaitForEvent(absl::ZeroDuration()).ok());
  Signal(7);
  ASSERT_TRUE(waiter.Terminate().ok());
  EXPECT_EQ(TakeCounter(), 8u);  // the signal and the terminating interrupt
}

TEST_F(EventWaiterTest, SignalsBeforeOneWaitWakeItOnceAndResetTheCounter) {
  EventWaiter waiter(fd_);
  Signal();
  ASSERT_TRUE(waiter.InterruptOnce().ok());
  // A day-long wait returns at once: both signals are pending.
  EXPECT_TRUE(waiter.WaitForEvent(absl::Hours(24)).ok());
  EXPECT_EQ(TakeCounter(), 0u);
  ASSERT_TRUE(waiter.Terminate().ok());
}

TEST_F(EventWaiterTest, InterruptFromAnotherThreadWakesAWait) {
  EventWaiter waiter(fd_);
  std::atomic<bool> woke{false};
  std::thread reader([&] {
    EXPECT_TRUE(waiter.WaitForEvent(absl::Hours(24)).ok());
    woke.store(true);
  });
  ASSERT_TRUE(waiter.InterruptOnce().ok());
  reader.join();
  EXPECT_TRUE(woke.load());
  ASSERT_TRUE(waiter.Terminate().ok());
}

TEST_F(EventWaiterTest, TerminateWakesAWaitAndLaterWaitsReturnAtOnce) {
  EventWaiter waiter(fd_);
  std::thread reader([&] {
    while (!waiter.terminated()) {
      EXPECT_TRUE(waiter.WaitForEvent(absl::Hours(24)).ok());
    }
  });
  ASSERT_TRUE(waiter.Terminate().ok());
  reader.join();
  // A terminated waiter does not poll: the pending signal stays unread.
  Signal();
  EXPECT_TRUE(waiter.WaitForEvent(absl::Hours(24)).ok());
  EXPECT_GE(TakeCounter(), 1u);
}

TEST_F(EventWaiterTest, SecondTerminateWarnsAndWritesNothing) {
  ScopedLogCapture capture;
  {
    EventWaiter waiter(fd_);
    ASSERT_TRUE(waiter.Terminate().ok());
    EXPECT_TRUE(waiter.Terminate().ok());
  }
  EXPECT_EQ(TakeCounter(), 1u);
  const auto warnings = capture.EntriesContaining(
      "EventWaiter was already terminated when Terminate() is called.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, absl::LogSeverity::kWarning);
  EXPECT_TRUE(capture.EntriesContaining("destroyed without").empty());
}

TEST_F(EventWaiterTest, DestroyedWithoutTerminateLogsAnError) {
  ScopedLogCapture capture;
  { EventWaiter waiter(fd_); }
  const auto errors = capture.EntriesContaining(
      "EventWaiter was destroyed without being terminated first.");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(TakeCounter(), 0u);
}

void IgnoreSignal(int) {}

TEST_F(EventWaiterTest, WaitInterruptedBySignalIsOk) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  EventWaiter waiter(fd_);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_TRUE(waiter.WaitForEvent(absl::Hours(24)).ok());
    done.store(true);
  });
  const pthread_t handle = reader.native_handle();
  // Repeated: a signal that lands before poll starts is simply missed.
  while (!done.load()) {
    pthread_kill(handle, SIGUSR1);
    absl::SleepFor(absl::Milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(TakeCounter(), 0u);
  ASSERT_TRUE(waiter.Terminate().ok());
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(EventWaiterFailures, ClosedDescriptorFailsThePollAndTheWrite) {
  ScopedLogCapture capture;
  const int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  EventWaiter waiter(fd);
  absl::Status wait = waiter.WaitForEvent(absl::Hours(24));
  EXPECT_EQ(wait.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(wait.message(), "Poll on event_fd=" + std::to_string(fd) +
                                " failed. revents=" + std::to_string(POLLNVAL));
  absl::Status interrupt = waiter.InterruptOnce();
  EXPECT_EQ(interrupt.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(interrupt.message(),
            "Write to event_fd=" + std::to_string(fd) +
                " failed. ret=-1. errno=" + strerror(EBADF));
  absl::Status terminate = waiter.Terminate();
  EXPECT_EQ(terminate.code(), absl::StatusCode::kInternal);
  // Each failure is logged once at ERROR, with the stack trace, where made.
  const auto errors = capture.EntriesContaining("event_fd=");
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& entry : errors) {
    EXPECT_EQ(entry.severity, absl::LogSeverity::kError);
  }
}

TEST(EventWaiterFailures, ShortReadIsAnError) {
  ScopedLogCapture capture;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
  EventWaiter waiter(pipe_fds[0]);
  absl::Status wait = waiter.WaitForEvent(absl::Hours(24));
  EXPECT_EQ(wait.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(wait.message()),
              HasSubstr("Read from event_fd=" + std::to_string(pipe_fds[0]) +
                        ". failed. bytes_read=3. errno="));
  // The read end of a pipe takes no interrupt; only the flag matters here.
  waiter.Terminate().IgnoreError();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace platforms::kelvane::driver2
