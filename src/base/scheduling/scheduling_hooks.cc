/*
 * Routes yields, sleeps and semaphore operations either to the thread's user-level scheduler or to
 * the kernel and Abseil's Waiter. The choice rests on whether the thread's SchedulingState holds a
 * record, and it is made anew on each yield, wait and post. Wait and post must agree on the route:
 * a thread waiting in Reschedule is woken through Wake, one waiting on its Waiter through Post.
 * The extern "C" functions at the end are the entry points for Abseil.
 */
#include "base/scheduling/scheduling_hooks.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "absl/base/attributes.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/internal/waiter.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/blocking_region.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/scheduling_state.h"

// The allocator's hook, when the host process has one.
extern "C" ABSL_ATTRIBUTE_WEAK void MallocExtension_Internal_MarkThreadBusy();

namespace base::scheduling {
namespace {

using absl::base_internal::ThreadIdentity;
using absl::synchronization_internal::KernelTimeout;
using absl::synchronization_internal::Waiter;

constexpr absl::Duration kMinBlockingSleep = absl::Microseconds(5);

class BlockingRegionScope {
 public:
  // The decision is kept in entered_, so enter and exit stay paired although the sleep loop counts
  // `duration` down.
  explicit BlockingRegionScope(bool enter) : entered_(enter) {
    if (entered_) EnterBlockingRegion();
  }
  ~BlockingRegionScope() {
    if (entered_) ExitBlockingRegion();
  }
  BlockingRegionScope(const BlockingRegionScope&) = delete;
  BlockingRegionScope& operator=(const BlockingRegionScope&) = delete;

 private:
  const bool entered_;
};

void SleepOnce(absl::Duration duration) {
  timespec remaining = absl::ToTimespec(duration);
  // nanosleep stores the unslept time back into `remaining`, so a retry after a signal sleeps only
  // the rest. Any other error ends the loop.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

void SchedulingAwareYield() {
  SchedulingState* state = CurrentSchedulingState();
  if (state != nullptr &&
      state->scheduling_record.load(std::memory_order_relaxed) != nullptr &&
      state->rescheduling_disabled.load(std::memory_order_relaxed) == 0) {
    Reschedule(/*yield=*/true, KernelTimeout::Never());
    return;
  }
  sched_yield();
}

void SchedulingAwareSleepFor(absl::Duration duration) {
  ThreadIdentity* identity =
      absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  // Read once, so that the increment and the decrement hit the same counter.
  std::atomic<int>* blocked = identity->blocked_count_ptr;
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  {
    BlockingRegionScope region(duration >= kMinBlockingSleep);
    // A timespec holds its seconds in a time_t, so longer durations are slept in chunks. An
    // infinite duration stays infinite after each subtraction and never ends the loop.
    const absl::Duration max_sleep =
        absl::Seconds(std::numeric_limits<time_t>::max());
    while (duration > absl::ZeroDuration()) {
      const absl::Duration chunk = std::min(duration, max_sleep);
      SleepOnce(chunk);
      duration -= chunk;
    }
  }
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
}

void SchedulingAwareSemPoke(ThreadIdentity* identity) {
  Waiter::GetWaiter(identity)->Poke();
}

void SchedulingAwareSemPost(ThreadIdentity* identity) {
  SchedulingState* state = SchedulingStateOf(identity);
  // A first look without the lock keeps posts to unmanaged threads cheap. The record is loaded
  // again under slot_lock because it may have changed in between.
  if (state != nullptr &&
      state->scheduling_record.load(std::memory_order_acquire) != nullptr) {
    absl::base_internal::SpinLockHolder lock(&state->slot_lock);
    SchedulingRecord* record =
        state->scheduling_record.load(std::memory_order_acquire);
    // Identities are recycled, so the state may belong to another thread by now. The post then
    // falls through to the waiter, after the lock is released.
    if (record != nullptr &&
        state->owner.load(std::memory_order_relaxed) == identity) {
      Wake(record);
      return;
    }
  }
  Waiter::GetWaiter(identity)->Post();
}

bool SchedulingAwareSemWait(KernelTimeout timeout) {
  ThreadIdentity* identity =
      absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  const int ticker = identity->ticker.load(std::memory_order_relaxed);
  // 0 stands for "not waiting", so a ticker of 0 is stored as 1, while 7 stays 7.
  identity->wait_start.store(ticker != 0 ? ticker : 1,
                             std::memory_order_relaxed);
  // Cleared before the wait, so a true value afterwards means that the thread was marked idle
  // during it.
  identity->is_idle.store(false, std::memory_order_relaxed);
  std::atomic<int>* blocked = identity->blocked_count_ptr;
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);

  bool woken;
  SchedulingState* state = CurrentSchedulingState();
  if (state != nullptr &&
      state->scheduling_record.load(std::memory_order_relaxed) != nullptr) {
    woken = Reschedule(/*yield=*/false, timeout);
  } else {
    woken = Waiter::GetWaiter(identity)->Wait(timeout);
  }

  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
  // The allocator's hook is a weak symbol: its address is null when the process defines none, and
  // calling it then would crash.
  if (identity->is_idle.load(std::memory_order_relaxed) &&
      &MallocExtension_Internal_MarkThreadBusy != nullptr) {
    MallocExtension_Internal_MarkThreadBusy();
  }
  identity->is_idle.store(false, std::memory_order_relaxed);
  identity->wait_start.store(0, std::memory_order_relaxed);
  return woken;
}

}  // namespace base::scheduling

extern "C" {

// The macro appends the suffix of Abseil's inline namespace, if it has one. Under a plain name the
// function would not replace Abseil's default.
void ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)() {
  base::scheduling::SchedulingAwareYield();
}

void ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)(absl::Duration duration) {
  base::scheduling::SchedulingAwareSleepFor(duration);
}

void ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)(
    absl::base_internal::ThreadIdentity* identity) {
  base::scheduling::SchedulingAwareSemPost(identity);
}

// The result goes back to Abseil's waiting code, which takes false as a timeout.
bool ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(
    absl::synchronization_internal::KernelTimeout timeout) {
  return base::scheduling::SchedulingAwareSemWait(timeout);
}

}  // extern "C"
