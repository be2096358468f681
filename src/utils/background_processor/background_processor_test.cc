#include "utils/background_processor/background_processor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>  // NOLINT(build/c++11)
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/emulation.h"
#include "testing/libc_next.h"
#include "testing/wait.h"

// This binary's epoll_wait can hold the thread that called it right after an
// event came back, so that a test can change the world before the thread
// acts on the event. ThreadSanitizer needs its own epoll_wait to follow the
// descriptors, so there the tests that use it are skipped.
#if !defined(__SANITIZE_THREAD__)
#define QEL_EPOLL_WAIT_CAN_HOLD 1
namespace {
struct EpollHold {
  std::atomic<bool> armed{false};
  std::atomic<int> calls{0};
  absl::Notification held;
  absl::Notification release;
  // Non-null: the held event comes back carrying this address instead.
  std::atomic<void*> readdress{nullptr};
};
std::atomic<EpollHold*> epoll_hold{nullptr};
}  // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents,
                          int timeout) {
  if (EpollHold* hold = epoll_hold.load()) hold->calls.fetch_add(1);
  const int result =
      qel_testing::NextEpollWait(epfd, events, maxevents, timeout);
  // Looked up again: the wait may have begun before the test set the hold.
  EpollHold* hold = epoll_hold.load();
  if (hold != nullptr && result > 0 && hold->armed.exchange(false)) {
    hold->held.Notify();
    hold->release.WaitForNotification();
    if (void* address = hold->readdress.load()) events[0].data.ptr = address;
  }
  return result;
}
#endif

namespace hardware::vorels::qel::utils {
namespace {

using ::qel_testing::WaitFor;
using ::testing::HasSubstr;

constexpr absl::Duration kDeadline = absl::Seconds(20);
constexpr uint64_t kOneDayUs = 86'400'000'000;

// Waits, with a generous deadline, until `done` holds.
// True when `fd` becomes readable within `timeout_ms`.
bool Readable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Counts runs of a task body. Like everything a task body uses, it is
// declared before the processor: runs may go on until the processor's
// thread is joined.
class RunCounter {
 public:
  void Increment() {
    absl::MutexLock lock(&mu_);
    ++runs_;
  }
  int runs() const {
    absl::MutexLock lock(&mu_);
    return runs_;
  }
  bool AwaitRuns(int n) const {
    absl::MutexLock lock(&mu_);
    auto reached = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return runs_ >= n;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&reached), kDeadline);
  }

 private:
  mutable absl::Mutex mu_;
  int runs_ ABSL_GUARDED_BY(mu_) = 0;
};

// A body that blocks until released, to hold a run in progress.
struct BlockingBody {
  absl::Notification entered;
  absl::Notification release;
  std::atomic<bool> finished{false};
  void operator()() {
    if (!entered.HasBeenNotified()) entered.Notify();
    release.WaitForNotification();
    finished = true;
  }
  void Release() {
    if (!release.HasBeenNotified()) release.Notify();
  }
};

std::unique_ptr<QelBackgroundProcessor> MakeProcessor() {
  absl::StatusOr<std::unique_ptr<QelBackgroundProcessor>> processor =
      QelBackgroundProcessor::Create();
  EXPECT_TRUE(processor.ok()) << processor.status();
  return processor.ok() ? std::move(*processor) : nullptr;
}

TEST(QelBackgroundProcessor, PeriodicTaskRunsUntilCancelled) {
  // The task is scheduled again below and still runs while the test ends.
  RunCounter counter;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  auto task = QelBackgroundTask::CreatePeriodicTask(
      [&] { counter.Increment(); }, 1000, /*one_shot=*/false);
  ASSERT_TRUE(processor->Schedule(task).ok());
  ASSERT_TRUE(counter.AwaitRuns(3));
  ASSERT_TRUE(processor->Cancel(task).ok());
  EXPECT_EQ(task->GetState(), QelBackgroundTask::kIdle);
  // The thread may still hold the reference it took for a run that the
  // cancel pre-empted; it drops it without running.
  EXPECT_TRUE(WaitFor([&] { return task.use_count() == 1; }, kDeadline));
  const int runs = counter.runs();
  absl::SleepFor(absl::Milliseconds(20));  // twenty periods
  EXPECT_EQ(counter.runs(), runs);
  // The descriptor outlives the cancel; scheduling again re-arms it.
  const int fd = task->GetFd();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  ASSERT_TRUE(processor->Schedule(task).ok());
  EXPECT_EQ(task->GetFd(), fd);
  EXPECT_TRUE(counter.AwaitRuns(runs + 1));
}

TEST(QelBackgroundProcessor, OneShotTaskRunsOnceAndCanBeScheduledAgain) {
  RunCounter counter;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  auto task = QelBackgroundTask::CreatePeriodicTask(
      [&] { counter.Increment(); }, 1000, /*one_shot=*/true);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(processor->Schedule(task).ok());
    ASSERT_TRUE(counter.AwaitRuns(round));
    // The processor lets go of a one-shot task after its run.
    ASSERT_TRUE(WaitFor(
        [&] {
          return task->GetState() == QelBackgroundTask::kDone &&
                 task.use_count() == 1;
        },
        kDeadline));
    EXPECT_EQ(counter.runs(), round);
  }
  // Not scheduled any more: cancelling changes nothing.
  EXPECT_TRUE(processor->Cancel(task).ok());
  EXPECT_EQ(task->GetState(), QelBackgroundTask::kDone);
}

TEST(QelBackgroundProcessor, SchedulingTwiceFailsAndChangesNothing) {
  RunCounter counter;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  auto task = QelBackgroundTask::CreatePeriodicTask(
      [&] { counter.Increment(); }, kOneDayUs, /*one_shot=*/false);
  ASSERT_TRUE(processor->Schedule(task).ok());
  const int fd = task->GetFd();
  itimerspec before = {};
  ASSERT_EQ(timerfd_gettime(fd, &before), 0);
  // First run a day from now, not at once.
  EXPECT_GT(before.it_value.tv_sec, 86'000);
  // Moved to two days here, so that arming it again would show.
  itimerspec moved = before;
  moved.it_value.tv_sec = 2 * 86'400;
  ASSERT_EQ(timerfd_settime(fd, 0, &moved, nullptr), 0);
  ASSERT_EQ(timerfd_gettime(fd, &before), 0);

  absl::Status status = processor->Schedule(task);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "Task cannot be scheduled. It might be already scheduled or "
            "running.");
  EXPECT_EQ(task->GetState(), QelBackgroundTask::kScheduled);
  EXPECT_EQ(task->GetFd(), fd);
  itimerspec after = {};
  ASSERT_EQ(timerfd_gettime(fd, &after), 0);
  EXPECT_LE(after.it_value.tv_sec, before.it_value.tv_sec);
  EXPECT_GT(after.it_value.tv_sec, 86'400);
  EXPECT_EQ(task.use_count(), 2);

  EXPECT_TRUE(processor->Cancel(task).ok());
  EXPECT_EQ(task.use_count(), 1);
  EXPECT_TRUE(processor->Cancel(task).ok());
  EXPECT_EQ(counter.runs(), 0);
}

TEST(QelBackgroundProcessor, RejectsNullAndImmediateTasks) {
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  const std::shared_ptr<QelBackgroundTask> null_task;
  auto immediate = QelBackgroundTask::CreateTerminatorTask();
  struct Case {
    std::string name;
    absl::Status status;
    const char* message;
  };
  const Case kCases[] = {
      {"schedule null", processor->Schedule(null_task),
       "QelBackgroundProcessor failed to schedule the task. Function "
       "argument task is nullptr."},
      {"cancel null", processor->Cancel(null_task),
       "QelBackgroundProcessor failed to cancel the task. Function argument "
       "task is nullptr."},
      {"cancel immediate", processor->Cancel(immediate),
       "Cannot cancel an immediate task."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(c.status.message(), c.message);
  }
  EXPECT_EQ(immediate->GetFd(), -1);
}

TEST(QelBackgroundProcessor, CancelWaitsForTheRunInProgress) {
  BlockingBody body;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  // Whatever fails below, a held run ends before the processor does.
  absl::Cleanup release_body = [&] { body.Release(); };
  auto task = QelBackgroundTask::CreatePeriodicTask([&] { body(); }, 1000,
                                                    /*one_shot=*/false);
  ASSERT_TRUE(processor->Schedule(task).ok());
  ASSERT_TRUE(body.entered.WaitForNotificationWithTimeout(kDeadline));
  EXPECT_EQ(task->GetState(), QelBackgroundTask::kRunning);
  EXPECT_EQ(processor->Schedule(task).code(),
            absl::StatusCode::kFailedPrecondition);

  absl::Notification cancelled;
  absl::Status status;
  bool finished_when_cancelled = false;
  std::thread canceller([&] {
    status = processor->Cancel(task);
    finished_when_cancelled = body.finished;
    cancelled.Notify();
  });
  EXPECT_FALSE(
      cancelled.WaitForNotificationWithTimeout(absl::Milliseconds(20)));
  body.Release();
  canceller.join();
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_TRUE(finished_when_cancelled);
  EXPECT_EQ(task->GetState(), QelBackgroundTask::kIdle);
  EXPECT_TRUE(WaitFor([&] { return task.use_count() == 1; }, kDeadline));
}

TEST(QelBackgroundProcessor, DestructionLetsTheRunInProgressFinish) {
  BlockingBody body;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  // Whatever fails below, a held run ends before the processor does.
  absl::Cleanup release_body = [&] { body.Release(); };
  auto task = QelBackgroundTask::CreatePeriodicTask([&] { body(); }, 1000,
                                                    /*one_shot=*/false);
  ASSERT_TRUE(processor->Schedule(task).ok());
  ASSERT_TRUE(body.entered.WaitForNotificationWithTimeout(kDeadline));

  absl::Notification destroyed;
  bool finished_when_destroyed = false;
  std::thread destroyer([&] {
    processor.reset();
    finished_when_destroyed = body.finished;
    destroyed.Notify();
  });
  EXPECT_FALSE(
      destroyed.WaitForNotificationWithTimeout(absl::Milliseconds(20)));
  body.Release();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed);
  // The processor's reference is gone; the owner's keeps the descriptor.
  EXPECT_EQ(task.use_count(), 1);
  const int fd = task->GetFd();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  task.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Tasks whose timers fire all the time are cancelled and destroyed while
// their events may still be queued for the thread; under ASan a thread that
// touched a task before finding it among the scheduled ones would fault, and
// a day-long task scheduled next must not run on their stale events.
TEST(QelBackgroundProcessor, CancelledAndDestroyedTaskIsNeverTouched) {
  RunCounter counter;
  RunCounter day_long;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  for (int i = 0; i < 500; ++i) {
    auto task = QelBackgroundTask::CreatePeriodicTask(
        [&] { counter.Increment(); }, 1, /*one_shot=*/i % 2 == 0);
    ASSERT_TRUE(processor->Schedule(task).ok());
    if (i % 50 == 1) {  // periodic: it fires again
      ASSERT_TRUE(counter.AwaitRuns(counter.runs() + 1));
    }
    ASSERT_TRUE(processor->Cancel(task).ok());
    task.reset();
    // Often at the address just freed: a stale event must not run it.
    auto later = QelBackgroundTask::CreatePeriodicTask(
        [&] { day_long.Increment(); }, kOneDayUs, /*one_shot=*/false);
    ASSERT_TRUE(processor->Schedule(later).ok());
    ASSERT_TRUE(processor->Cancel(later).ok());
  }
  EXPECT_GE(counter.runs(), 10);
  EXPECT_EQ(day_long.runs(), 0);
}

// The epoll set refuses to drop a cancelled task: here its descriptor was
// registered under a number that no longer names it. The task stays
// registered, but is silenced instead of waking the thread without end, and
// the processor goes on.
TEST(QelBackgroundProcessor, FailedRemovalSilencesTheCancelledTask) {
  RunCounter counter;
  RunCounter other;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  auto task = QelBackgroundTask::CreatePeriodicTask(
      [&] { counter.Increment(); }, 1000, /*one_shot=*/false);
  ASSERT_TRUE(processor->Schedule(task).ok());
  ASSERT_TRUE(counter.AwaitRuns(1));
  const int registered = task->GetFd();
  const int moved = dup(registered);
  ASSERT_GE(moved, 0);
  task->SetFd(moved);
  ASSERT_EQ(close(registered), 0);

  absl::Status status = processor->Cancel(task);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Failed to cancel task. epoll_ctl failed with errno "
                        "(2)"));
  // Silent: its timer no longer fires.
  EXPECT_FALSE(Readable(moved, 100));
  const int runs = counter.runs();

  auto next = QelBackgroundTask::CreatePeriodicTask([&] { other.Increment(); },
                                                    1000, /*one_shot=*/true);
  ASSERT_TRUE(processor->Schedule(next).ok());
  ASSERT_TRUE(other.AwaitRuns(1));
  EXPECT_EQ(counter.runs(), runs);
  processor.reset();
}

// The thread is held between an event of a task and its lookup while the
// task is cancelled (and, in the later cases, destroyed): it must find the
// task gone without touching it, so the expiration stays unread and freed
// memory stays untouched. In the last case a day-long task is scheduled at
// the freed address (the allocator's usual reuse, made certain by handing
// the event the new address): its timer has not fired, so it must not run.
TEST(QelBackgroundProcessor, EventOfACancelledTaskLeavesTheTaskAlone) {
#ifndef QEL_EPOLL_WAIT_CAN_HOLD
  GTEST_SKIP() << "epoll_wait is the sanitizer's here";
#else
  enum Case { kKept, kDestroyed, kAddressTaken };
  for (const Case c : {kKept, kDestroyed, kAddressTaken}) {
    SCOPED_TRACE(c == kKept        ? "kept"
                 : c == kDestroyed ? "destroyed"
                                   : "address taken");
    RunCounter counter;
    RunCounter day_long;
    auto processor = MakeProcessor();
    ASSERT_NE(processor, nullptr);
    EpollHold hold;
    epoll_hold.store(&hold);
    hold.armed.store(true);
    // Whatever fails below, the thread is let go before the processor ends.
    absl::Cleanup let_go = [&] {
      hold.armed.store(false);
      if (!hold.release.HasBeenNotified()) hold.release.Notify();
      processor.reset();
      epoll_hold.store(nullptr);
    };
    auto task = QelBackgroundTask::CreatePeriodicTask(
        [&] { counter.Increment(); }, 1000, /*one_shot=*/true);
    ASSERT_TRUE(processor->Schedule(task).ok());
    ASSERT_TRUE(hold.held.WaitForNotificationWithTimeout(kDeadline));
    const int calls_while_held = hold.calls.load();
    ASSERT_TRUE(processor->Cancel(task).ok());
    const int fd = task->GetFd();
    pollfd pending = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 1);
    if (c != kKept) task.reset();
    std::shared_ptr<QelBackgroundTask> later;
    if (c == kAddressTaken) {
      later = QelBackgroundTask::CreatePeriodicTask(
          [&] { day_long.Increment(); }, kOneDayUs, /*one_shot=*/false);
      ASSERT_TRUE(processor->Schedule(later).ok());
      hold.readdress.store(later.get());
    }

    hold.release.Notify();
    // Back in epoll_wait: done with the event.
    EXPECT_TRUE(WaitFor([&] { return hold.calls.load() > calls_while_held; },
                        kDeadline));
    if (c == kKept) {
      pending.revents = 0;
      EXPECT_EQ(poll(&pending, 1, 0), 1);
    }
    EXPECT_EQ(counter.runs(), 0);
    EXPECT_EQ(day_long.runs(), 0);
    if (later != nullptr) {
      EXPECT_EQ(later->GetState(), QelBackgroundTask::kScheduled);
      EXPECT_TRUE(processor->Cancel(later).ok());
    }
  }
#endif
}

// Has the calling thread's waits in Abseil's synchronisation counted in
// `waits` while it lives, so that a test can tell the thread is queued on a
// mutex.
class ScopedWaitCounter {
 public:
  explicit ScopedWaitCounter(std::atomic<int>* waits) {
    absl::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(
        waits);
  }
  ~ScopedWaitCounter() {
    absl::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(
        nullptr);
  }
};

bool AwaitQueued(const std::atomic<int>& waits) {
  return WaitFor([&waits] { return waits.load() == 1; }, kDeadline);
}

// A day-long task expires at once, and is cancelled and scheduled again
// before the processor thread takes its run mutex for that expiration: the
// new scheduling must wait its full day. Order made certain by the test
// holding the run mutex while a canceller, then a scheduler (which keeps the
// run mutex through Schedule, so that the thread cannot slip in between),
// then the processor thread queue on it; Abseil's mutex serves them in that
// order.
TEST(QelBackgroundProcessor, ExpirationBeforeARescheduleDoesNotRunIt) {
  for (const bool one_shot : {false, true}) {
    SCOPED_TRACE(one_shot ? "one-shot" : "periodic");
    RunCounter counter;
    RunCounter marker_runs;
    std::atomic<int> processor_waits{0};
    std::atomic<int> canceller_waits{0};
    std::atomic<int> scheduler_waits{0};
    auto processor = MakeProcessor();
    ASSERT_NE(processor, nullptr);
    // Its first run has the processor thread's waits counted, its second
    // stops that.
    bool counting = false;
    auto marker = QelBackgroundTask::CreatePeriodicTask(
        [&] {
          counting = !counting;
          absl::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(
              counting ? &processor_waits : nullptr);
          marker_runs.Increment();
        },
        1, /*one_shot=*/true);
    ASSERT_TRUE(processor->Schedule(marker).ok());
    ASSERT_TRUE(marker_runs.AwaitRuns(1));

    auto task = QelBackgroundTask::CreatePeriodicTask(
        [&] { counter.Increment(); }, kOneDayUs, one_shot);
    ASSERT_TRUE(processor->Schedule(task).ok());
    absl::Status cancelled;
    absl::Status scheduled;
    std::thread canceller;
    std::thread scheduler;
    absl::Cleanup join = [&] {
      if (canceller.joinable()) canceller.join();
      if (scheduler.joinable()) scheduler.join();
    };
    {
      absl::MutexLock hold(task->RunMutex());
      canceller = std::thread([&] {
        ScopedWaitCounter count(&canceller_waits);
        cancelled = processor->Cancel(task);
      });
      ASSERT_TRUE(AwaitQueued(canceller_waits));
      scheduler = std::thread([&] {
        ScopedWaitCounter count(&scheduler_waits);
        absl::MutexLock run_lock(task->RunMutex());
        scheduled = processor->Schedule(task);
      });
      ASSERT_TRUE(AwaitQueued(scheduler_waits));
      // The first scheduling's expiration, now.
      const itimerspec now = {{86'400, 0}, {0, 1}};
      ASSERT_EQ(timerfd_settime(task->GetFd(), 0, &now, nullptr), 0);
      ASSERT_TRUE(AwaitQueued(processor_waits));
    }
    std::move(join).Invoke();
    EXPECT_TRUE(cancelled.ok()) << cancelled;
    EXPECT_TRUE(scheduled.ok()) << scheduled;
    // The thread is done with the expiration once it has run the marker.
    ASSERT_TRUE(processor->Schedule(marker).ok());
    ASSERT_TRUE(marker_runs.AwaitRuns(2));
    EXPECT_EQ(counter.runs(), 0);
    EXPECT_EQ(task->GetState(), QelBackgroundTask::kScheduled);
    EXPECT_EQ(task.use_count(), 2);  // still registered
    itimerspec left = {};
    ASSERT_EQ(timerfd_gettime(task->GetFd(), &left), 0);
    EXPECT_GT(left.it_value.tv_sec, 86'000);
    EXPECT_TRUE(processor->Cancel(task).ok());
  }
}

// A body may schedule and cancel other tasks, and its own schedule fails as
// for any running task; cancelling its own task, which would wait for the
// run in progress for ever, fails instead.
TEST(QelBackgroundProcessor, CallsFromATaskBody) {
  RunCounter other_runs;
  absl::Notification done;
  std::vector<absl::Status> statuses;
  auto processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);
  auto other = QelBackgroundTask::CreatePeriodicTask(
      [&] { other_runs.Increment(); }, kOneDayUs, /*one_shot=*/false);
  std::shared_ptr<QelBackgroundTask> task;
  task = QelBackgroundTask::CreatePeriodicTask(
      [&] {
        statuses.push_back(processor->Cancel(task));
        statuses.push_back(processor->Schedule(task));
        statuses.push_back(processor->Schedule(other));
        statuses.push_back(processor->Cancel(other));
        done.Notify();
      },
      1, /*one_shot=*/true);
  ASSERT_TRUE(processor->Schedule(task).ok());
  const bool returned = done.WaitForNotificationWithTimeout(kDeadline);
  if (!returned) {
    processor.release();  // its thread never ends: leave it be
    FAIL() << "a call from the task body did not return";
  }
  struct Case {
    const char* call;
    absl::StatusCode code;
    const char* message;
  };
  const Case kCases[] = {
      {"cancel itself", absl::StatusCode::kFailedPrecondition,
       "Task cannot be cancelled from its own body."},
      {"schedule itself", absl::StatusCode::kFailedPrecondition,
       "Task cannot be scheduled. It might be already scheduled or running."},
      {"schedule another", absl::StatusCode::kOk, ""},
      {"cancel another", absl::StatusCode::kOk, ""},
  };
  ASSERT_EQ(statuses.size(), std::size(kCases));
  for (size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE(kCases[i].call);
    EXPECT_EQ(statuses[i].code(), kCases[i].code);
    EXPECT_EQ(statuses[i].message(), kCases[i].message);
  }
  EXPECT_EQ(other->GetState(), QelBackgroundTask::kIdle);
  EXPECT_EQ(other.use_count(), 1);
  EXPECT_EQ(other_runs.runs(), 0);
}

// Bodies that cancel one another, in a pair or a ring, each cancelling the
// next and scheduling it again: no body is held up by another, and each
// cancel leaves its task idle. The run count, not the clock, ends it.
TEST(QelBackgroundProcessor, BodiesCancellingOneAnotherInARing) {
  constexpr int kRounds = 10000;
  for (const int size : {2, 3}) {
    SCOPED_TRACE(size);
    struct Member {
      std::shared_ptr<QelBackgroundTask> task;
      std::atomic<int> runs{0};
    };
    std::vector<Member> ring(size);
    std::atomic<int> failures{0};
    auto processor = MakeProcessor();
    ASSERT_NE(processor, nullptr);
    for (int k = 0; k < size; ++k) {
      ring[k].task = QelBackgroundTask::CreatePeriodicTask(
          [&, k] {
            if (ring[k].runs.fetch_add(1) >= kRounds) return;
            const std::shared_ptr<QelBackgroundTask>& next =
                ring[(k + 1) % size].task;
            if (!processor->Cancel(next).ok() ||
                next->GetState() != QelBackgroundTask::kIdle ||
                !processor->Schedule(next).ok()) {
              failures.fetch_add(1);
            }
          },
          50, /*one_shot=*/false);
    }
    for (Member& member : ring) {
      ASSERT_TRUE(processor->Schedule(member.task).ok());
    }
    EXPECT_TRUE(WaitFor(
        [&] {
          return std::all_of(ring.begin(), ring.end(), [](const Member& m) {
            return m.runs.load() >= kRounds;
          });
        },
        absl::Minutes(2)));
    for (Member& member : ring) {
      EXPECT_TRUE(processor->Cancel(member.task).ok());
    }
    processor.reset();
    EXPECT_EQ(failures.load(), 0);
  }
}

// Threads schedule, cancel, reschedule and replace the tasks of a shared
// set while the bodies do the same to other tasks of it. A task whose
// Cancel returned never runs until it is scheduled again; no two bodies
// overlap; a one-shot task that nobody cancels runs.
TEST(QelBackgroundProcessor, StormOfCallsFromThreadsAndBodies) {
  constexpr int kTasks = 12;
  constexpr int kThreads = 6;
  constexpr int kIterations = 1000;
  struct Member {
    // Held by whoever changes the task's scheduling; bodies only try it.
    absl::Mutex mu;
    std::shared_ptr<QelBackgroundTask> task ABSL_GUARDED_BY(mu);
    // Cancel returned and no Schedule since.
    std::atomic<bool> cancelled{true};
    std::atomic<int> runs{0};
  };
  std::vector<Member> members(kTasks);
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> cancelled_runs{0};
  std::atomic<int> failures{0};
  std::atomic<int> lost_runs{0};
  std::atomic<int> body_calls{0};
  // Set before the last cancels: from then on bodies call nothing, so none
  // can schedule a task again while the processor is destroyed.
  std::atomic<bool> stopping{false};
  std::unique_ptr<QelBackgroundProcessor> processor = MakeProcessor();
  ASSERT_NE(processor, nullptr);

  // Both run with the member's mutex held.
  auto cancel = [&](Member& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(m.mu) {
    if (!processor->Cancel(m.task).ok()) failures.fetch_add(1);
    m.cancelled.store(true);
  };
  auto schedule = [&](Member& m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(m.mu) {
    m.cancelled.store(false);
    const absl::Status status = processor->Schedule(m.task);
    // Refused only while scheduled or running, which a holder of the mutex
    // would know: the task then keeps its scheduling.
    if (!status.ok() &&
        status.code() != absl::StatusCode::kFailedPrecondition) {
      failures.fetch_add(1);
    }
  };
  auto make_task = [&](int k, uint64_t period_us, bool one_shot) {
    return QelBackgroundTask::CreatePeriodicTask(
        [&, k] {
          if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
          Member& self = members[k];
          if (self.cancelled.load()) cancelled_runs.fetch_add(1);
          const int runs = self.runs.fetch_add(1);
          Member& other = members[(k + 1 + runs % (kTasks - 1)) % kTasks];
          if (!stopping.load() && other.mu.TryLock()) {
            body_calls.fetch_add(1);
            if (runs % 2 == 0) {
              cancel(other);
            } else {
              schedule(other);
            }
            other.mu.Unlock();
          }
          // A Cancel that returned while this run went on.
          if (self.cancelled.load()) cancelled_runs.fetch_add(1);
          running.fetch_sub(1);
        },
        period_us, one_shot);
  };
  for (int k = 0; k < kTasks; ++k) {
    absl::MutexLock lock(&members[k].mu);
    members[k].task = make_task(k, 20 + 10 * k, k % 3 == 0);
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t + 1);
      for (int i = 0; i < kIterations; ++i) {
        const int k = static_cast<int>(random() % kTasks);
        Member& m = members[k];
        absl::MutexLock lock(&m.mu);
        switch (random() % 5) {
          case 0:
            schedule(m);
            break;
          case 1:
            cancel(m);
            break;
          case 2:  // reschedule
            cancel(m);
            schedule(m);
            break;
          case 3:  // replace: the old task goes with its last reference
            cancel(m);
            m.task = make_task(k, 20 + random() % 200, random() % 2 == 0);
            schedule(m);
            break;
          case 4: {  // a one-shot task that nobody else can cancel runs
            cancel(m);
            m.task = make_task(k, 1 + random() % 100, /*one_shot=*/true);
            const int runs = m.runs.load();
            schedule(m);
            if (!WaitFor([&] { return m.runs.load() > runs; }, kDeadline)) {
              lost_runs.fetch_add(1);
            }
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  stopping.store(true);
  // A body that began before `stopping` ends before its task's cancel here
  // returns; what it scheduled runs a body that calls nothing.
  for (Member& m : members) {
    absl::MutexLock lock(&m.mu);
    cancel(m);
  }
  processor.reset();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(cancelled_runs.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lost_runs.load(), 0);
  EXPECT_GT(body_calls.load(), 0);
}

TEST(QelBackgroundProcessor, CreateAndDestroyWithoutTasks) {
  for (int i = 0; i < 20; ++i) {
    auto processor = MakeProcessor();
    ASSERT_NE(processor, nullptr);
  }
}

// Leaves exactly `free_slots` descriptors below the soft limit for the
// lifetime of the object.
class ScopedDescriptorShortage {
 public:
  explicit ScopedDescriptorShortage(int free_slots) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 32);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // A descriptor of our own to copy: standard input may be closed.
    const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) {
      ADD_FAILURE() << "open /dev/null";
      return;
    }
    fds_.push_back(source);
    for (;;) {
      const int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    for (int i = 0; i < free_slots && !fds_.empty(); ++i) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  ~ScopedDescriptorShortage() {
    for (int fd : fds_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int HighestOpenFd() {
    int highest = 2;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    return highest;
  }

  rlimit saved_;
  std::vector<int> fds_;
};

TEST(QelBackgroundProcessor, CreateFailsWhenDescriptorsRunOut) {
  // One full life first, so that sanitizer runtimes have checked every type
  // involved while they still had descriptors for it.
  ASSERT_NE(MakeProcessor(), nullptr);
  struct Case {
    int free_slots;
    const char* message;
  };
  const Case kCases[] = {
      {0, "epoll_create failed with errno (24)"},
      {1, "eventfd failed with errno (24)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.free_slots);
    absl::StatusOr<std::unique_ptr<QelBackgroundProcessor>> processor;
    {
      ScopedDescriptorShortage shortage(c.free_slots);
      processor = QelBackgroundProcessor::Create();
    }
    ASSERT_FALSE(processor.ok());
    EXPECT_EQ(processor.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(processor.status().message()),
                HasSubstr(c.message));
  }
  // With two descriptors to spare it starts, and stops without needing more.
  absl::StatusOr<std::unique_ptr<QelBackgroundProcessor>> processor;
  {
    ScopedDescriptorShortage shortage(2);
    processor = QelBackgroundProcessor::Create();
    ASSERT_TRUE(processor.ok()) << processor.status();
    processor->reset();
  }
}

// The event descriptors open now, by number.
std::vector<int> OpenEventDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64];
    char target[64] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof(target) - 1) > 0 &&
        std::string(target) == "anon_inode:[eventfd]") {
      fds.push_back(fd);
    }
  }
  return fds;
}

// A terminator that cannot be signalled ends the process with the reason
// instead of leaving the destruction waiting for a thread that never stops.
TEST(QelBackgroundProcessorDeathTest, UnsignalledTerminatorIsFatalNotAHang) {
  EXPECT_DEATH(
      {
        alarm(20);  // a hang dies of the alarm, without the message
        const std::vector<int> before = OpenEventDescriptors();
        auto processor = MakeProcessor();
        for (int fd : OpenEventDescriptors()) {
          if (std::find(before.begin(), before.end(), fd) == before.end()) {
            close(fd);
          }
        }
        processor.reset();
      },
      "Scheduling terminator task failed - INTERNAL: eventfd write failed "
      "with errno \\(9\\)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without address space for a thread stack, Create reports the failure.
TEST(QelBackgroundProcessorDeathTest, CreateFailsWhenTheThreadCannotStart) {
  if (qel_testing::UnderUserModeEmulation()) {
    GTEST_SKIP() << "user-mode emulation: the emulator keeps address-space "
                    "limits to itself";
  }
  EXPECT_EXIT(
      {
        // Warm the allocator so that the status needs no new mapping.
        std::vector<std::unique_ptr<char[]>> warm;
        for (int i = 0; i < 64; ++i) warm.emplace_back(new char[1024]);
        warm.clear();
        // The stack a thread gets by default follows the stack limit; fix
        // it, so that the headroom below stays less than one stack.
        pthread_attr_t defaults;
        if (pthread_getattr_default_np(&defaults) != 0 ||
            pthread_attr_setstacksize(&defaults, size_t{8} << 20) != 0 ||
            pthread_setattr_default_np(&defaults) != 0) {
          _exit(7);
        }
        pthread_attr_destroy(&defaults);
        // Current address-space use plus less than one thread stack.
        long pages = 0;  // NOLINT
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(2);
        fclose(statm);
        rlimit as = {};
        as.rlim_cur = as.rlim_max =
            static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
        auto processor = QelBackgroundProcessor::Create();
        if (processor.ok()) _exit(4);
        if (processor.status().code() != absl::StatusCode::kInternal) _exit(5);
        if (std::string(processor.status().message())
                .find("pthread_create failed with errno (11)") ==
            std::string::npos) {
          _exit(6);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace hardware::vorels::qel::utils
