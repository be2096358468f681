#include "base/scheduling/scheduling_state.h"

#include <atomic>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "base/per_thread.h"

namespace base::scheduling {
namespace internal {

ABSL_CONST_INIT std::atomic<int> attached_states{0};

}  // namespace internal

namespace {

using absl::base_internal::ThreadIdentity;

// Static storage, so that a post hook that found a state never touches freed
// memory, however late it runs.
ABSL_CONST_INIT SchedulingState states[kMaxManagedThreads];
ABSL_CONST_INIT PerThread::Key attached_key{0};

void Detach(void* value) {
  SchedulingState* state = static_cast<SchedulingState*>(value);
  {
    absl::base_internal::SpinLockHolder lock(&state->slot_lock);
    state->scheduling_record.store(nullptr, std::memory_order_relaxed);
    state->rescheduling_disabled.store(0, std::memory_order_relaxed);
    state->blocking_depth = 0;
    state->downcall_flags = 0;
    state->owner.store(nullptr, std::memory_order_release);
  }
  internal::attached_states.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

SchedulingState* internal::FindSchedulingState(const ThreadIdentity* identity) {
  if (identity == nullptr) return nullptr;
  for (SchedulingState& state : states) {
    if (state.owner.load(std::memory_order_acquire) == identity) return &state;
  }
  return nullptr;
}

SchedulingState* AttachSchedulingState() {
  const ThreadIdentity* identity =
      absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  if (attached_key.load(std::memory_order_acquire) == 0) {
    PerThread::RegisterKey(&attached_key, &Detach);
  }
  void** slot = PerThread::GetSlot(attached_key);
  if (*slot != nullptr) return static_cast<SchedulingState*>(*slot);
  for (SchedulingState& state : states) {
    const ThreadIdentity* expected = nullptr;
    if (state.owner.compare_exchange_strong(expected, identity,
                                            std::memory_order_acq_rel)) {
      internal::attached_states.fetch_add(1, std::memory_order_acq_rel);
      *slot = &state;
      return &state;
    }
  }
  ABSL_RAW_LOG(FATAL, "more than %d threads under a user-level scheduler",
               kMaxManagedThreads);
  return nullptr;
}

}  // namespace base::scheduling
