#include "base/scheduling/scheduling_hooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/per_thread.h"
#include "base/scheduling/blocking_region.h"
#include "base/scheduling/scheduling_state.h"
#include "gtest/gtest.h"

#define HOOK_NAME_STRING(x) #x
#define HOOK_NAME_EXPANDED(x) HOOK_NAME_STRING(x)
// The symbol of one of Abseil's hooks, with its inline-namespace suffix.
#define HOOK_NAME(x) HOOK_NAME_EXPANDED(ABSL_INTERNAL_C_SYMBOL(x))

namespace {

std::atomic<int> mark_busy_calls{0};

}  // namespace

// The allocator hook that the wait hook calls when the host provides it.
extern "C" void MallocExtension_Internal_MarkThreadBusy() {
  mark_busy_calls.fetch_add(1, std::memory_order_relaxed);
}

namespace base::scheduling {
namespace {

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::GetOrCreateCurrentThreadIdentity;
using absl::synchronization_internal::KernelTimeout;
using absl::synchronization_internal::PerThreadSem;

// Spins (yielding) until `done` holds; fails the test after a generous
// deadline.
template <typename Predicate>
bool AwaitCondition(Predicate done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Abseil's own libraries call the hooks through their symbol tables; the
// dynamic linker must bind those calls to this file's definitions, not to
// Abseil's weak defaults.
TEST(SchedulingHooks, AbseilBindsItsHooksToOurs) {
  struct Case {
    const char* name;
    void* ours;
    void* in_abseil_library;  // Any function of the library with the default.
  };
  const Case kCases[] = {
      {HOOK_NAME(AbslInternalMutexYield),
       reinterpret_cast<void*>(&ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)),
       reinterpret_cast<void*>(&PerThreadSem::SetThreadBlockedCounter)},
      {HOOK_NAME(AbslInternalPerThreadSemPost),
       reinterpret_cast<void*>(
           &ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)),
       reinterpret_cast<void*>(&PerThreadSem::SetThreadBlockedCounter)},
      {HOOK_NAME(AbslInternalPerThreadSemWait),
       reinterpret_cast<void*>(
           &ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)),
       reinterpret_cast<void*>(&PerThreadSem::SetThreadBlockedCounter)},
      {HOOK_NAME(AbslInternalSleepFor),
       reinterpret_cast<void*>(&ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)),
       reinterpret_cast<void*>(&absl::GetCurrentTimeNanos)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, c.name), c.ours);
    // The library keeps its default; only the binding makes ours win.
    Dl_info info;
    ASSERT_NE(dladdr(c.in_abseil_library, &info), 0);
    void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << info.dli_fname;
    void* in_library = dlsym(library, c.name);
    EXPECT_NE(in_library, nullptr) << info.dli_fname;
    EXPECT_NE(in_library, c.ours) << info.dli_fname;
    dlclose(library);
  }
}

// A waiter that the idle tick marked idle during an absl::Notification wait
// (Abseil's mutex under it, so Abseil calls the wait hook) tells the
// allocator that it is busy again once woken; Abseil's default never does.
TEST(SchedulingHooks, WaitMarkedIdleThroughAbseilMutexMarksThreadBusy) {
  for (bool mark_idle : {true, false}) {
    SCOPED_TRACE(mark_idle ? "marked idle" : "not marked idle");
    mark_busy_calls.store(0);
    std::atomic<int> blocked{0};
    std::atomic<ThreadIdentity*> waiter_identity{nullptr};
    absl::Notification notification;
    std::thread waiter([&] {
      PerThreadSem::SetThreadBlockedCounter(&blocked);
      waiter_identity.store(GetOrCreateCurrentThreadIdentity());
      notification.WaitForNotification();
      EXPECT_EQ(waiter_identity.load()->wait_start.load(), 0);
      EXPECT_FALSE(waiter_identity.load()->is_idle.load());
    });
    // The blocked count rises after the hook has cleared the idle flag.
    ASSERT_TRUE(AwaitCondition([&] { return blocked.load() == 1; }));
    ThreadIdentity* identity = waiter_identity.load();
    EXPECT_NE(identity->wait_start.load(), 0);
    if (mark_idle) identity->is_idle.store(true);
    notification.Notify();
    waiter.join();
    EXPECT_EQ(blocked.load(), 0);
    EXPECT_EQ(mark_busy_calls.load(), mark_idle ? 1 : 0);
  }
}

TEST(SchedulingHooks, SemWaitReturnsWhetherPostedAndClearsWaitState) {
  ThreadIdentity* identity = GetOrCreateCurrentThreadIdentity();
  for (bool posted : {true, false}) {
    SCOPED_TRACE(posted ? "posted" : "timed out");
    identity->is_idle.store(true);
    if (posted) SchedulingAwareSemPost(identity);
    EXPECT_EQ(SchedulingAwareSemWait(
                  KernelTimeout(absl::Now() + absl::Milliseconds(1))),
              posted);
    EXPECT_EQ(identity->wait_start.load(), 0);
    EXPECT_FALSE(identity->is_idle.load());
  }
}

TEST(SchedulingHooks, PokeWakesTheWaiterWithoutPostingIt) {
  ThreadIdentity* identity = GetOrCreateCurrentThreadIdentity();
  SchedulingAwareSemPoke(identity);
  EXPECT_FALSE(SchedulingAwareSemWait(
      KernelTimeout(absl::Now() + absl::Milliseconds(1))));
}

void IgnoreSignal(int) {}

// Sleeps count in the blocked-thread counter, and signals that interrupt
// them do not shorten them.
TEST(SchedulingHooks, SleepIsCountedAsBlockedAndResumedAfterSignals) {
  struct sigaction action = {};
  action.sa_handler = &IgnoreSignal;  // No SA_RESTART: nanosleep sees EINTR.
  struct sigaction old_action;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);

  constexpr absl::Duration kSleep = absl::Milliseconds(100);
  std::atomic<int> blocked{0};
  std::atomic<bool> done{false};
  absl::Duration slept;
  std::thread sleeper([&] {
    PerThreadSem::SetThreadBlockedCounter(&blocked);
    const absl::Time start = absl::Now();
    absl::SleepFor(kSleep);
    slept = absl::Now() - start;
    done.store(true);
  });
  ASSERT_TRUE(AwaitCondition([&] { return blocked.load() == 1 || done; }));
  EXPECT_EQ(blocked.load(), 1);
  for (int i = 0; i < 5 && !done.load(); ++i) {
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sleeper.join();
  EXPECT_GE(slept, kSleep);
  EXPECT_EQ(blocked.load(), 0);
  sigaction(SIGUSR1, &old_action, nullptr);
}

TEST(SchedulingHooks, SleepOfZeroOrLessReturnsAndBalancesTheCounter) {
  std::atomic<int> blocked{0};
  PerThreadSem::SetThreadBlockedCounter(&blocked);
  SchedulingAwareSleepFor(absl::ZeroDuration());
  SchedulingAwareSleepFor(-absl::Seconds(1));
  SchedulingAwareSleepFor(-absl::InfiniteDuration());
  PerThreadSem::SetThreadBlockedCounter(nullptr);
  EXPECT_EQ(blocked.load(), 0);
}

// Without a user-level scheduler the bracket touches nothing.
TEST(BlockingRegion, WithoutSchedulerChangesNothing) {
  errno = EDOM;
  EnterBlockingRegion();
  EnterBlockingRegion();
  ExitBlockingRegion();
  ExitBlockingRegion();
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(CurrentSchedulingState(), nullptr);
  SchedulingAwareYield();
}

// A scheduler that records what the hooks hand it.
class RecordingScheduler : public Scheduler, public Slot {
 public:
  bool Reschedule(SchedulingRecord* current, bool yield,
                  KernelTimeout timeout) override {
    EXPECT_EQ(current, &record);
    ++reschedules;
    last_yield = yield;
    last_timeout_set = timeout.has_timeout();
    ThreadIdentity* identity =
        absl::base_internal::CurrentThreadIdentityIfPresent();
    wait_start_seen = identity == nullptr ? 0 : identity->wait_start.load();
    return reschedule_result;
  }
  void Wake(SchedulingRecord* woken) override {
    EXPECT_EQ(woken, &record);
    lock_held_in_wake =
        woken_state != nullptr && woken_state->slot_lock.IsHeld();
    wakes.fetch_add(1);
  }
  void BlockingBegan(SchedulingRecord* current) override {
    EXPECT_EQ(current, &record);
    ++began;
  }
  void BlockingEnded(SchedulingRecord* current) override {
    EXPECT_EQ(current, &record);
    ++ended;
    errno = EIO;
  }
  Scheduler* scheduler() override { return this; }

  SchedulingRecord parent;
  SchedulingRecord record;
  SchedulingState* woken_state = nullptr;
  int reschedules = 0;
  bool last_yield = false;
  bool last_timeout_set = false;
  bool reschedule_result = true;
  int wait_start_seen = 0;
  bool lock_held_in_wake = false;
  std::atomic<int> wakes{0};
  int began = 0;
  int ended = 0;
};

// Runs `body` on a new thread whose state holds `scheduler`'s record; the
// state is detached when the thread ends.
template <typename Body>
void RunManaged(RecordingScheduler* scheduler, Body body) {
  std::thread thread([&] {
    SchedulingState* state = AttachSchedulingState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(CurrentSchedulingState(), state);
    EXPECT_EQ(AttachSchedulingState(), state);
    scheduler->record.managing_slot_object = scheduler;
    scheduler->record.managing_slot = &scheduler->parent;
    state->scheduling_record.store(&scheduler->record);
    body(state);
    state->scheduling_record.store(nullptr);
  });
  thread.join();
}

TEST(BlockingRegion, NestedRegionsNotifyOnlyTheOutermost) {
  RecordingScheduler scheduler;
  RunManaged(&scheduler, [&](SchedulingState* state) {
    errno = EDOM;
    EnterBlockingRegion();
    EnterBlockingRegion();
    EXPECT_EQ(state->blocking_depth, 2);
    ExitBlockingRegion();
    EXPECT_EQ(scheduler.ended, 0);
    ExitBlockingRegion();
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(state->blocking_depth, 0);
  });
  EXPECT_EQ(scheduler.began, 1);
  EXPECT_EQ(scheduler.ended, 1);
}

TEST(BlockingRegion, WithReschedulingDisabledCountsAsOneMoreGuardLevel) {
  RecordingScheduler scheduler;
  RunManaged(&scheduler, [&](SchedulingState* state) {
    state->rescheduling_disabled.store(1);
    EnterBlockingRegion();
    EXPECT_EQ(state->rescheduling_disabled.load(), 2);
    ExitBlockingRegion();
    EXPECT_EQ(state->rescheduling_disabled.load(), 1);
    state->rescheduling_disabled.store(0);
  });
  EXPECT_EQ(scheduler.began, 0);
  EXPECT_EQ(scheduler.ended, 0);
}

TEST(SchedulingHooks, SleepsFromFiveMicrosecondsAreBlockingRegions) {
  struct Case {
    absl::Duration sleep;
    int regions;
  };
  const Case kCases[] = {
      {absl::Microseconds(5), 1},
      {absl::Nanoseconds(4999), 0},
      {absl::ZeroDuration(), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::FormatDuration(c.sleep));
    RecordingScheduler scheduler;
    RunManaged(&scheduler,
               [&](SchedulingState*) { SchedulingAwareSleepFor(c.sleep); });
    EXPECT_EQ(scheduler.began, c.regions);
    EXPECT_EQ(scheduler.ended, c.regions);
  }
}

TEST(SchedulingHooks, ManagedThreadHandsYieldAndWaitToItsScheduler) {
  RecordingScheduler scheduler;
  RunManaged(&scheduler, [&](SchedulingState* state) {
    SchedulingAwareYield();
    EXPECT_EQ(scheduler.reschedules, 1);
    EXPECT_TRUE(scheduler.last_yield);
    EXPECT_FALSE(scheduler.last_timeout_set);

    state->rescheduling_disabled.store(1);
    SchedulingAwareYield();  // sched_yield instead.
    EXPECT_EQ(scheduler.reschedules, 1);
    state->rescheduling_disabled.store(0);

    for (bool woken : {true, false}) {
      scheduler.reschedule_result = woken;
      EXPECT_EQ(SchedulingAwareSemWait(
                    KernelTimeout(absl::Now() + absl::Milliseconds(1))),
                woken);
      EXPECT_FALSE(scheduler.last_yield);
      EXPECT_TRUE(scheduler.last_timeout_set);
      EXPECT_NE(scheduler.wait_start_seen, 0);
      EXPECT_EQ(absl::base_internal::CurrentThreadIdentityIfPresent()
                    ->wait_start.load(),
                0);
    }
    EXPECT_EQ(scheduler.reschedules, 3);
    // Rescheduling is disabled only for the downcall itself.
    EXPECT_EQ(state->rescheduling_disabled.load(), 0);
  });
}

TEST(SchedulingHooks, PostToManagedThreadWakesItsRecordUnderItsSlotLock) {
  RecordingScheduler scheduler;
  std::atomic<ThreadIdentity*> managed{nullptr};
  std::atomic<bool> posted{false};
  RunManaged(&scheduler, [&](SchedulingState* state) {
    scheduler.woken_state = state;
    managed.store(absl::base_internal::CurrentThreadIdentityIfPresent());
    std::thread waker([&] {
      SchedulingAwareSemPost(managed.load());
      posted.store(true);
    });
    waker.join();
  });
  EXPECT_TRUE(posted.load());
  EXPECT_EQ(scheduler.wakes.load(), 1);
  EXPECT_TRUE(scheduler.lock_held_in_wake);
  // The thread has ended: its state is detached and nothing is managed.
  EXPECT_EQ(SchedulingStateOf(managed.load()), nullptr);
}

TEST(SchedulingHooksDeathTest, RescheduleOfARecordWithoutASlotIsFatal) {
  EXPECT_DEATH(
      {
        RecordingScheduler scheduler;
        RunManaged(&scheduler, [&](SchedulingState*) {
          scheduler.record.managing_slot = Slot::NullSlot();
          SchedulingAwareYield();
        });
      },
      "Check failed: prev->managing_slot != Slot::NullSlot\\(\\) Attempt to "
      "reschedule without a slot \\(inside PBR\\?\\)\\.");
}

TEST(SchedulingState, AnyNumberOfThreadsHoldTheirOwnState) {
  constexpr int kThreads = 300;
  struct Held {
    const ThreadIdentity* identity = nullptr;
    SchedulingState* state = nullptr;
  };
  std::vector<Held> held(kThreads);
  absl::BlockingCounter attached(kThreads);
  absl::Notification checked;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      held[i].state = AttachSchedulingState();
      held[i].identity = GetOrCreateCurrentThreadIdentity();
      attached.DecrementCount();
      checked.WaitForNotification();
    });
  }
  attached.Wait();
  for (const Held& h : held) {
    ASSERT_NE(h.state, nullptr);
    EXPECT_EQ(SchedulingStateOf(h.identity), h.state);
  }
  checked.Notify();
  for (std::thread& thread : threads) thread.join();
  for (const Held& h : held) EXPECT_EQ(SchedulingStateOf(h.identity), nullptr);
}

// The window in which Abseil has taken back the identity of a thread that is
// ending, and may hand it to a new thread, while the ending thread still runs
// its thread-exit destructors. A thread started there gets the same identity
// (Abseil reuses the identity it took back last). Only std synchronisation is
// used in the window: an Abseil wait would take an identity itself.
class ReuseWindow {
 public:
  // Ends a thread that attached a state holding `scheduler`'s record; in the
  // window, starts a thread that runs `next_body`, waits until that calls
  // Open(), then runs `in_window` on the ending thread. Returns once the
  // ending thread has ended; the next thread may still run.
  void Run(RecordingScheduler* scheduler,
           std::function<void(ReuseWindow*)> next_body,
           std::function<void()> in_window) {
    next_body_ = std::move(next_body);
    in_window_ = std::move(in_window);
    LateKey();  // made here: the window has no identity to make it with
    std::thread ending([this, scheduler] {
      SchedulingState* state = AttachSchedulingState();
      ending_identity_ = absl::base_internal::CurrentThreadIdentityIfPresent();
      scheduler->record.managing_slot_object = scheduler;
      scheduler->record.managing_slot = &scheduler->parent;
      state->scheduling_record.store(&scheduler->record);
      *PerThread::GetSlot(slot_key) = this;
    });
    ending.join();
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }
  void JoinNext() {
    if (next_.joinable()) next_.join();
  }
  const ThreadIdentity* ending_identity() const { return ending_identity_; }

 private:
  // Opens the window once Abseil has taken the identity back. A slot
  // destructor runs before the state's own cleanup in the slot array's
  // destructor; where Abseil's thread-key destructor has not run yet, a
  // thread key of the test's own asks for one more pass until it has.
  static void OpenOnceRecycled(void* value) {
    if (absl::base_internal::CurrentThreadIdentityIfPresent() == nullptr) {
      static_cast<ReuseWindow*>(value)->InWindow();
    } else {
      pthread_setspecific(LateKey(), value);
    }
  }
  static pthread_key_t LateKey() {
    static const pthread_key_t key = [] {
      GetOrCreateCurrentThreadIdentity();  // Abseil's key exists
      pthread_key_t late;
      EXPECT_EQ(pthread_key_create(&late, &OpenOnceRecycled), 0);
      return late;
    }();
    return key;
  }

  void InWindow() {
    next_ = std::thread([this] { next_body_(this); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return opened_; });
    }
    in_window_();
  }

  static PerThread::Key slot_key;
  static const bool registered;

  std::function<void(ReuseWindow*)> next_body_;
  std::function<void()> in_window_;
  const ThreadIdentity* ending_identity_ = nullptr;
  std::thread next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
};

// Registered before any state is attached: a lower slot than the state's.
ABSL_CONST_INIT PerThread::Key ReuseWindow::slot_key{0};
const bool ReuseWindow::registered = [] {
  PerThread::RegisterKey(&slot_key, &ReuseWindow::OpenOnceRecycled);
  return true;
}();

constexpr int kWindowTrials = 50;

// A thread on a recycled identity that never attached finds no state, so a
// plain sleep does not enter the old owner's blocking region, its wait is
// its own waiter's, and a post to it wakes that waiter rather than the old
// owner's record.
TEST(SchedulingState, ThreadOnARecycledIdentityFindsNoState) {
  int reused = 0;
  for (int trial = 0; trial < kWindowTrials; ++trial) {
    SCOPED_TRACE(trial);
    RecordingScheduler scheduler;
    ReuseWindow window;
    std::atomic<const ThreadIdentity*> identity{nullptr};
    SchedulingState* current = nullptr;
    SchedulingState* of_identity = nullptr;
    bool slept = false;
    bool woken = false;
    window.Run(
        &scheduler,
        [&](ReuseWindow* open) {
          absl::SleepFor(absl::Microseconds(50));  // takes the identity
          slept = true;
          current = CurrentSchedulingState();
          identity.store(absl::base_internal::CurrentThreadIdentityIfPresent());
          of_identity = SchedulingStateOf(identity.load());
          open->Open();
          woken = SchedulingAwareSemWait(
              KernelTimeout(absl::Now() + absl::Seconds(20)));
        },
        [&] {
          SchedulingAwareSemPost(const_cast<ThreadIdentity*>(identity.load()));
        });
    window.JoinNext();
    if (identity.load() == window.ending_identity()) ++reused;
    EXPECT_TRUE(slept);
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(of_identity, nullptr);
    EXPECT_TRUE(woken);
    EXPECT_EQ(scheduler.began, 0);
    EXPECT_EQ(scheduler.reschedules, 0);
    EXPECT_EQ(scheduler.wakes.load(), 0);
    if (HasFailure()) break;  // a lost post costs a whole wait
  }
  if (!HasFailure()) {
    EXPECT_EQ(reused, kWindowTrials);
  }
}

// A thread on a recycled identity that attaches gets the state zeroed, and
// keeps it after the old owner is gone.
TEST(SchedulingState, DetachLeavesTheNextOwnerOfTheIdentityAlone) {
  int reused = 0;
  for (int trial = 0; trial < kWindowTrials; ++trial) {
    SCOPED_TRACE(trial);
    const int attached_before = internal::attached_states.load();
    RecordingScheduler scheduler;
    SchedulingRecord next_record;
    ReuseWindow window;
    std::mutex mu;
    std::condition_variable cv;
    bool checked = false;
    const ThreadIdentity* identity = nullptr;
    SchedulingState* state = nullptr;
    SchedulingRecord* record_at_attach = nullptr;
    window.Run(
        &scheduler,
        [&](ReuseWindow* open) {
          SchedulingState* attached = AttachSchedulingState();
          identity = absl::base_internal::CurrentThreadIdentityIfPresent();
          state = attached;
          record_at_attach = attached->scheduling_record.load();
          attached->scheduling_record.store(&next_record);
          open->Open();
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return checked; });
          attached->scheduling_record.store(nullptr);
        },
        [] {});
    // The ending thread is gone, its cleanup included.
    if (identity == window.ending_identity()) ++reused;
    EXPECT_EQ(record_at_attach, nullptr);
    EXPECT_EQ(SchedulingStateOf(identity), state);
    EXPECT_EQ(state->scheduling_record.load(), &next_record);
    EXPECT_EQ(internal::attached_states.load(), attached_before + 1);
    {
      std::lock_guard<std::mutex> lock(mu);
      checked = true;
      cv.notify_all();
    }
    window.JoinNext();
    EXPECT_EQ(internal::attached_states.load(), attached_before);
    EXPECT_EQ(SchedulingStateOf(identity), nullptr);
    if (HasFailure()) break;
  }
  if (!HasFailure()) {
    EXPECT_EQ(reused, kWindowTrials);
  }
}

}  // namespace
}  // namespace base::scheduling
