/*
 * Passes a thread's yield, wait or wake-up to the scheduler found through the record's managing
 * slot object. Both calls hold a DowncallScope on the calling thread until the scheduler returns,
 * so a yield made meanwhile sees rescheduling disabled and does not re-enter the scheduler.
 */
#include "base/scheduling/downcalls.h"

#include <atomic>

#include "absl/base/internal/raw_logging.h"
#include "base/logging.h"
#include "base/scheduling/scheduling_state.h"

namespace base::scheduling {
namespace {

// Marks the calling thread as inside a downcall with rescheduling disabled,
// when it has a state (a waking thread need not).
class DowncallScope {
 public:
  DowncallScope() : state_(CurrentSchedulingState()) {
    if (state_ == nullptr) return;
    state_->rescheduling_disabled.fetch_add(1, std::memory_order_relaxed);
    // The old flags are saved whole, so that a nested scope leaves kInDowncall set for the outer
    // one.
    saved_flags_ = state_->downcall_flags;
    state_->downcall_flags |= kInDowncall;
  }
  ~DowncallScope() {
    if (state_ == nullptr) return;
    // Undone in reverse order: the flags are back before rescheduling can be enabled again.
    state_->downcall_flags = saved_flags_;
    state_->rescheduling_disabled.fetch_sub(1, std::memory_order_relaxed);
  }
  DowncallScope(const DowncallScope&) = delete;
  DowncallScope& operator=(const DowncallScope&) = delete;

  SchedulingState* state() const { return state_; }

 private:
  SchedulingState* const state_;
  uint32_t saved_flags_ = 0;
};

}  // namespace

bool Reschedule(bool yield,
                absl::synchronization_internal::KernelTimeout timeout) {
  DowncallScope scope;
  SchedulingRecord* prev =
      scope.state() == nullptr
          ? nullptr
          : scope.state()->scheduling_record.load(std::memory_order_relaxed);
  ABSL_RAW_CHECK(prev != nullptr, "Reschedule of a thread without a record");
  // Checked before the slot object is used, so a record parked on the null slot dies with this
  // message.
  CHECK(prev->managing_slot != Slot::NullSlot())
      << "Attempt to reschedule without a slot (inside PBR?).";
  ABSL_RAW_CHECK(prev->managing_slot_object != nullptr,
                 "Reschedule of a record without a slot object");
  return prev->managing_slot_object->scheduler()->Reschedule(prev, yield,
                                                             timeout);
}

void Wake(SchedulingRecord* record) {
  // Guards the waking thread, which need not be the one that owns `record`.
  DowncallScope scope;
  ABSL_RAW_CHECK(record->managing_slot_object != nullptr,
                 "Wake of a record without a slot");
  record->managing_slot_object->scheduler()->Wake(record);
}

}  // namespace base::scheduling
