// Calls from the scheduling hooks into the user-level scheduler of the
// calling thread. Reached only when the thread's SchedulingState holds a
// record, which nothing in this library stores.
#ifndef BASE_SCHEDULING_DOWNCALLS_H_
#define BASE_SCHEDULING_DOWNCALLS_H_

#include "absl/synchronization/internal/kernel_timeout.h"
#include "base/scheduling/scheduling_state.h"

namespace base::scheduling {

// Gives the processor to the scheduler of the calling thread's record, with
// rescheduling disabled meanwhile (Scheduler::Reschedule). Requires a record
// with a managing slot object: without one the process dies with "Attempt to
// reschedule without a slot (inside PBR?).".
bool Reschedule(bool yield,
                absl::synchronization_internal::KernelTimeout timeout);

// Hands one wake-up of `record` to its scheduler (Scheduler::Wake). Requires
// a managing slot object.
void Wake(SchedulingRecord* record);

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_DOWNCALLS_H_
