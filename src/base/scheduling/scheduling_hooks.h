// What a thread does when an Abseil mutex gives up spinning, when it sleeps,
// and when its per-thread semaphore (under every absl::Mutex and
// absl::CondVar wait) is waited on, posted or poked.
//
// This file defines Abseil's weak hooks for these moments (Abseil calls
// them; nothing else should): AbslInternalMutexYield, AbslInternalSleepFor,
// AbslInternalPerThreadSemPost and AbslInternalPerThreadSemWait, each
// forwarding to the function of the same role below. They take effect only
// where the dynamic linker finds them before Abseil's defaults: the product
// comes before Abseil on every link line, and the shipped library exports
// them. The installed Abseil calls its waiter's Poke directly from the idle
// tick, so SchedulingAwareSemPoke has no caller there.
//
// A thread whose SchedulingState holds a record hands these moments to its
// user-level scheduler (downcalls.h). Every other thread, always the case in
// this library, gets exactly Abseil's default behaviour, plus: sleeps of at
// least 5 microseconds are blocking regions (blocking_region.h), sleeps count
// in the thread's blocked-thread counter, and a wait during which the thread
// was marked idle tells the allocator (MallocExtension_Internal_MarkThreadBusy,
// when the host process provides it) that the thread is busy again.
#ifndef BASE_SCHEDULING_SCHEDULING_HOOKS_H_
#define BASE_SCHEDULING_SCHEDULING_HOOKS_H_

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/time/time.h"

namespace base::scheduling {

// The mutex's yield once its spin limit is reached: sched_yield, unless the
// thread's scheduler may take the processor.
void SchedulingAwareYield();

// Sleeps for `duration` (nothing for zero or less); interrupted sleeps are
// resumed, so a signal never shortens it.
void SchedulingAwareSleepFor(absl::Duration duration);

// Wakes the waiter of `identity` temporarily so that it can become idle.
void SchedulingAwareSemPoke(absl::base_internal::ThreadIdentity* identity);

// Posts the per-thread semaphore of `identity`; runs on the waking thread.
void SchedulingAwareSemPost(absl::base_internal::ThreadIdentity* identity);

// Waits on the calling thread's per-thread semaphore until posted or until
// `timeout`: true when woken, false on timeout. The thread's wait start and
// idle flag are 0 and false afterwards.
bool SchedulingAwareSemWait(
    absl::synchronization_internal::KernelTimeout timeout);

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_SCHEDULING_HOOKS_H_
