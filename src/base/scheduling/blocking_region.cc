/*
 * Counts region depth in the thread's SchedulingState and acts only on the change between 0 and 1.
 * That change either reaches the record's scheduler or, under a rescheduling guard, moves the
 * guard count.
 */
#include "base/scheduling/blocking_region.h"

#include <atomic>

#include "absl/base/internal/errno_saver.h"
#include "base/scheduling/scheduling_state.h"

namespace base::scheduling {

void EnterBlockingRegion() {
  SchedulingState* state = CurrentSchedulingState();
  if (state == nullptr) return;
  SchedulingRecord* record =
      state->scheduling_record.load(std::memory_order_relaxed);
  if (record == nullptr) return;
  if (++state->blocking_depth != 1) return;
  if (state->rescheduling_disabled.load(std::memory_order_acquire) >= 1) {
    // Rescheduling is off anyway: the region counts as one more guard level.
    state->rescheduling_disabled.fetch_add(1, std::memory_order_relaxed);
  } else {
    record->managing_slot_object->scheduler()->BlockingBegan(record);
  }
}

void ExitBlockingRegion() {
  SchedulingState* state = CurrentSchedulingState();
  if (state == nullptr) return;
  SchedulingRecord* record =
      state->scheduling_record.load(std::memory_order_relaxed);
  if (record == nullptr) return;
  if (--state->blocking_depth != 0) return;
  // A guard held at entry made the count go from 1 to 2, so 2 here means the region's own level is
  // taken back, leaving 1.
  if (state->rescheduling_disabled.load(std::memory_order_acquire) >= 2) {
    state->rescheduling_disabled.fetch_sub(1, std::memory_order_relaxed);
  } else {
    // BlockingEnded may overwrite errno, which the caller still needs from its blocking call.
    absl::base_internal::ErrnoSaver errno_saver;
    record->managing_slot_object->scheduler()->BlockingEnded(record);
  }
}

}  // namespace base::scheduling
