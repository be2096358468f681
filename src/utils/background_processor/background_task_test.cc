/*
 * Exercises single tasks directly, with no processor loop around them. Each test makes a task
 * through a factory, and most then arm it, which gives the task its descriptor: an event counter
 * for an immediate task, a kernel timer for a periodic one. The checks compare what the task
 * reports with what the kernel says about that descriptor.
 */
#include "utils/background_processor/background_task.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace hardware::vorels::qel::utils {
namespace {

// A timeout of 0 only samples the descriptor. The revents test matters because poll also returns 1
// for POLLERR or POLLNVAL, as on a closed descriptor.
bool Readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(QelBackgroundTask, TimerSpecFromPeriod) {
  struct Case {
    uint64_t period_us;
    bool one_shot;
    itimerspec expected;  // interval, then first expiry
  };
  // 1'500'000 us splits into 1 s and 500'000 us, times 1000 gives 500'000'000 ns. 999'999 us stays
  // just under a full second, and 86'400'000'000 us does not fit in 32 bits. One-shot zeroes the
  // interval only.
  const Case kCases[] = {
      {1'500'000, false, {{1, 500'000'000}, {1, 500'000'000}}},
      {1'500'000, true, {{0, 0}, {1, 500'000'000}}},
      {999'999, false, {{0, 999'999'000}, {0, 999'999'000}}},
      {86'400'000'000, false, {{86'400, 0}, {86'400, 0}}},
      {0, false, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.period_us << " " << c.one_shot);
    auto task =
        QelBackgroundTask::CreatePeriodicTask([] {}, c.period_us, c.one_shot);
    ASSERT_TRUE(task->Arm().ok());
    const itimerspec spec = task->GetTimerSpec();
    EXPECT_EQ(spec.it_interval.tv_sec, c.expected.it_interval.tv_sec);
    EXPECT_EQ(spec.it_interval.tv_nsec, c.expected.it_interval.tv_nsec);
    EXPECT_EQ(spec.it_value.tv_sec, c.expected.it_value.tv_sec);
    EXPECT_EQ(spec.it_value.tv_nsec, c.expected.it_value.tv_nsec);
    // What the kernel holds: the same interval, and a first expiry no later
    // than the period from now (0 leaves the timer disarmed).
    itimerspec kernel = {};
    ASSERT_EQ(timerfd_gettime(task->GetFd(), &kernel), 0);
    EXPECT_EQ(kernel.it_interval.tv_sec, c.expected.it_interval.tv_sec);
    EXPECT_EQ(kernel.it_interval.tv_nsec, c.expected.it_interval.tv_nsec);
    // Time has passed since arming, so a day may already read 86'399 s; an equality check would be
    // flaky.
    EXPECT_LE(kernel.it_value.tv_sec, c.expected.it_value.tv_sec);
  }
}

TEST(QelBackgroundTask, StartTimerOnImmediateTaskFails) {
  auto task = QelBackgroundTask::CreateTerminatorTask();
  absl::Status status = task->StartTimer(1000);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "Only periodic tasks have timers.");
  // The refusal comes before any descriptor is made.
  EXPECT_EQ(task->GetFd(), -1);
}

TEST(QelBackgroundTask, ArmingImmediateTaskAddsToOneEventCounter) {
  auto task = QelBackgroundTask::CreateTerminatorTask();
  EXPECT_TRUE(task->IsTerminator());
  EXPECT_EQ(task->GetType(), QelBackgroundTask::kImmediate);
  ASSERT_TRUE(task->Arm().ok());
  const int fd = task->GetFd();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(task->Arm().ok());
  EXPECT_EQ(task->GetFd(), fd);
  // Each Arm adds 1 to the same counter; one read returns the sum and resets it, so nothing is
  // left to poll.
  EXPECT_EQ(task->ConsumeEvent(), 2u);
  EXPECT_FALSE(Readable(fd, 0));
}

TEST(QelBackgroundTask, FailedEventWriteIsReported) {
  auto task = QelBackgroundTask::CreateTerminatorTask();
  ASSERT_TRUE(task->Arm().ok());
  // Closed behind the task's back, so that the next write fails with EBADF, which is 9 on Linux.
  ASSERT_EQ(close(task->GetFd()), 0);
  absl::Status status = task->Arm();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "eventfd write failed with errno (9)");
  // Drops the stale number, which the destructor could otherwise close after something else had
  // reused it.
  task->SetFd(-1);
}

TEST(QelBackgroundTask, ConsumingAnEventThatDidNotFireGivesZeroAtOnce) {
  auto task = QelBackgroundTask::CreateTerminatorTask();
  ASSERT_TRUE(task->Arm().ok());
  EXPECT_EQ(task->ConsumeEvent(), 1u);
  EXPECT_EQ(task->ConsumeEvent(), 0u);
}

TEST(QelBackgroundTask, PeriodicTimerFires) {
  auto task = QelBackgroundTask::CreatePeriodicTask([] {}, 1000, false);
  EXPECT_EQ(task->GetState(), QelBackgroundTask::kIdle);
  EXPECT_TRUE(task->IsIdle());
  ASSERT_TRUE(task->Arm().ok());
  // The period is 1 ms; the 10 s limit is only slack for a loaded machine.
  ASSERT_TRUE(Readable(task->GetFd(), 10'000));
  // Several periods may expire before the read, which returns their count.
  EXPECT_GE(task->ConsumeEvent(), 1u);
  // Not readable: the non-blocking read reports nothing.
  auto silent = QelBackgroundTask::CreatePeriodicTask([] {}, 0, false);
  ASSERT_TRUE(silent->Arm().ok());
  EXPECT_EQ(silent->ConsumeEvent(), 0u);
}

TEST(QelBackgroundTask, ArmingAgainRestartsTheSameTimer) {
  auto task = QelBackgroundTask::CreatePeriodicTask([] {}, 0, false);
  ASSERT_TRUE(task->Arm().ok());
  const int fd = task->GetFd();
  ASSERT_TRUE(task->StartTimer(86'400'000'000).ok());
  EXPECT_EQ(task->GetFd(), fd);
  itimerspec kernel = {};
  ASSERT_EQ(timerfd_gettime(fd, &kernel), 0);
  // Still disarmed, the timer would read 0; the 400 s margin absorbs delays.
  EXPECT_GT(kernel.it_value.tv_sec, 86'000);
}

TEST(QelBackgroundTask, DestructionClosesTheDescriptor) {
  int fd = -1;
  {
    auto task = QelBackgroundTask::CreatePeriodicTask([] {}, 1000, false);
    ASSERT_TRUE(task->Arm().ok());
    fd = task->GetFd();
    ASSERT_TRUE(IsOpen(fd));
  }
  // Holds only while nothing else in the process opens a descriptor in between and gets the same
  // number.
  EXPECT_FALSE(IsOpen(fd));
}

TEST(QelBackgroundTask, RunCallsTheBodyAndStateIsStored) {
  int runs = 0;
  auto task = QelBackgroundTask::CreatePeriodicTask([&] { ++runs; }, 1, true);
  EXPECT_TRUE(task->IsOneShot());
  // Run is called without arming, on this thread, and one-shot does not stop the second call.
  task->Run();
  task->Run();
  EXPECT_EQ(runs, 2);
  struct Case {
    QelBackgroundTask::State state;
    bool idle;
  };
  // A finished task counts as idle too.
  const Case kCases[] = {{QelBackgroundTask::kIdle, true},
                         {QelBackgroundTask::kScheduled, false},
                         {QelBackgroundTask::kRunning, false},
                         {QelBackgroundTask::kDone, true}};
  for (const Case& c : kCases) {
    task->SetState(c.state);
    EXPECT_EQ(task->GetState(), c.state);
    EXPECT_EQ(task->IsIdle(), c.idle) << c.state;
  }
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
