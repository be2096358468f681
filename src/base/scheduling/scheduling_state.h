// Per-thread scheduling state: what a user-level scheduler stores for a thread
// it manages, read by the scheduling hooks (scheduling_hooks.h) and the
// blocking-region bracket (blocking_region.h).
//
// A thread is managed only once a scheduler attaches a state to it and stores
// its record there:
//
//   SchedulingState* state = AttachSchedulingState();
//   state->scheduling_record.store(record, std::memory_order_release);
//
// Nothing in this library does so: every thread has no state, every hook
// takes its operating-system branch and the bracket does nothing. The types
// below are the contract for a scheduler that this library does not contain.
#ifndef BASE_SCHEDULING_SCHEDULING_STATE_H_
#define BASE_SCHEDULING_SCHEDULING_STATE_H_

#include <atomic>
#include <cstdint>

#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"

namespace base::scheduling {

struct SchedulingRecord;

// The operations of a user-level scheduler that the downcalls
// (downcalls.h) and the blocking-region bracket call. Choosing the record to
// run next is the scheduler's own business.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Called on `current`'s thread, which gives the processor to the
  // scheduler. With `yield` the thread stays runnable; otherwise it waits
  // until woken or until `timeout`. True when woken (or when `current` runs
  // again at once).
  virtual bool Reschedule(
      SchedulingRecord* current, bool yield,
      absl::synchronization_internal::KernelTimeout timeout) = 0;
  // Counts one wake-up on `record` and makes it runnable when that releases
  // its wait. Called on the waking thread, under the woken thread's
  // `slot_lock`.
  virtual void Wake(SchedulingRecord* record) = 0;
  // `record`'s thread is about to make a call that may block.
  virtual void BlockingBegan(SchedulingRecord* record) = 0;
  // `record`'s thread is back from that call.
  virtual void BlockingEnded(SchedulingRecord* record) = 0;
};

// A slot of the scheduler's hierarchy; only its scheduler is used here.
class Slot {
 public:
  virtual ~Slot() = default;
  virtual Scheduler* scheduler() = 0;
  // The end of a record's `managing_slot` chain.
  static SchedulingRecord* NullSlot() { return nullptr; }
};

// The scheduler's record of one thread, as far as this library touches it.
struct SchedulingRecord {
  int32_t state = 0;
  // Negative while the record waits.
  std::atomic<int32_t> wake_count{0};
  // The slot object that manages the record, or null.
  Slot* managing_slot_object = nullptr;
  // The next record of the chain, or null.
  SchedulingRecord* managing_slot = nullptr;
  // The slot object asked for the next runnable record.
  Slot* picking_slot_object = nullptr;
};

// Bit of SchedulingState::downcall_flags: the thread is inside a downcall.
inline constexpr uint32_t kInDowncall = 1u << 0;

// Starts zeroed. Only the owning thread touches it, except `slot_lock` and
// `scheduling_record`, which the post hook reads from the waking thread.
struct SchedulingState {
  // The thread's record; null when no scheduler manages the thread.
  std::atomic<SchedulingRecord*> scheduling_record{nullptr};
  // Held by the post hook while it rereads `scheduling_record` and wakes it.
  absl::base_internal::SpinLock slot_lock{
      absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY};
  // Depth of the rescheduling guard.
  std::atomic<int32_t> rescheduling_disabled{0};
  // Nesting depth of blocking regions, counted while a record is set.
  int32_t blocking_depth = 0;
  uint32_t downcall_flags = 0;
  // The identity of the thread the state is attached to, or null; cleared
  // under `slot_lock` when the thread ends, so the post hook can tell a state
  // that passed to another thread.
  std::atomic<const absl::base_internal::ThreadIdentity*> owner{nullptr};
  // The number of the attachment that holds the state, changed under
  // `slot_lock`: a thread finds its own state only for its own attachment,
  // and a detach leaves a later attachment alone.
  std::atomic<uint64_t> attachment{0};
};

// The calling thread's state, attaching a zeroed one on the first call on
// this thread. It is detached and zeroed again when the thread ends, before
// Abseil can hand the thread's identity to another thread (for a state
// attached from a thread-key destructor, possibly after; it then leaves a
// later attachment alone). Any number of threads may hold one. For a
// scheduler (and tests): the hooks never attach a state.
SchedulingState* AttachSchedulingState();

namespace internal {
extern std::atomic<int> attached_states;
SchedulingState* OwnSchedulingState();
SchedulingState* FindSchedulingState(
    const absl::base_internal::ThreadIdentity* identity);
}  // namespace internal

// The state attached to the thread that holds `identity`, or null when that
// thread has none; for the post hook, which runs on another thread. While no
// thread holds a state (always, in this library) this is one load and a
// test; otherwise a fixed number of loads, whatever the number of threads.
inline SchedulingState* SchedulingStateOf(
    const absl::base_internal::ThreadIdentity* identity) {
  if (internal::attached_states.load(std::memory_order_acquire) == 0 ||
      identity == nullptr) {
    return nullptr;
  }
  return internal::FindSchedulingState(identity);
}

// The calling thread's state, or null: only a state that this thread
// attached, and only while that attachment holds it, whatever identity
// Abseil handed the thread. Creates neither a state nor an identity.
inline SchedulingState* CurrentSchedulingState() {
  if (internal::attached_states.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  return internal::OwnSchedulingState();
}

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_SCHEDULING_STATE_H_
