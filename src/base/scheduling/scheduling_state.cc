#include "base/scheduling/scheduling_state.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "absl/base/attributes.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "base/per_thread.h"

namespace base::scheduling {
namespace internal {

ABSL_CONST_INIT std::atomic<int> attached_states{0};

}  // namespace internal

namespace {

using absl::base_internal::PerThreadSynch;
using absl::base_internal::ThreadIdentity;

// Abseil never frees a thread identity (it recycles them) and aligns each to
// PerThreadSynch::kAlignment, so the address bits above the alignment index a
// radix tree whose nodes and states, once published, stay for good: a lookup
// is a fixed number of loads however many threads there are, and a post hook
// that found a state never touches freed memory. A state made for an identity
// serves every thread that later gets that identity.
constexpr int LowZeroBits(uintptr_t alignment) {
  int bits = 0;
  while (alignment > 1) {
    alignment >>= 1;
    ++bits;
  }
  return bits;
}
constexpr int kAlignmentBits = LowZeroBits(PerThreadSynch::kAlignment);
constexpr int kKeyBits = 8 * sizeof(uintptr_t) - kAlignmentBits;
constexpr int kLevelBits = 8;
constexpr int kLevels = (kKeyBits + kLevelBits - 1) / kLevelBits;
constexpr size_t kFanout = size_t{1} << kLevelBits;

// Inner levels hold Node pointers, the last level SchedulingState pointers.
struct Node {
  std::atomic<void*> children[kFanout] = {};
};

Node root;
ABSL_CONST_INIT PerThread::Key attached_key{0};

size_t IndexAt(uintptr_t key, int level) {
  return static_cast<size_t>(key >> (kLevelBits * (kLevels - 1 - level))) &
         (kFanout - 1);
}

uintptr_t KeyOf(const ThreadIdentity* identity) {
  return reinterpret_cast<uintptr_t>(identity) >> kAlignmentBits;
}

// The value stored in `slot`, publishing a new T first when there is none.
template <typename T>
T* GetOrPublish(std::atomic<void*>* slot) {
  void* value = slot->load(std::memory_order_acquire);
  if (value != nullptr) return static_cast<T*>(value);
  T* fresh = new T();
  if (slot->compare_exchange_strong(value, fresh, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;
  return static_cast<T*>(value);
}

SchedulingState* GetOrCreateState(const ThreadIdentity* identity) {
  const uintptr_t key = KeyOf(identity);
  Node* node = &root;
  for (int level = 0; level + 1 < kLevels; ++level) {
    node = GetOrPublish<Node>(&node->children[IndexAt(key, level)]);
  }
  return GetOrPublish<SchedulingState>(
      &node->children[IndexAt(key, kLevels - 1)]);
}

// One thread's attachment of a state, kept in that thread's slot.
struct Attachment {
  SchedulingState* state;
  uint64_t number;
};

void Reset(SchedulingState* state) {
  state->scheduling_record.store(nullptr, std::memory_order_relaxed);
  state->rescheduling_disabled.store(0, std::memory_order_relaxed);
  state->blocking_depth = 0;
  state->downcall_flags = 0;
}

void Detach(void* value) {
  Attachment* attachment = static_cast<Attachment*>(value);
  SchedulingState* state = attachment->state;
  {
    absl::base_internal::SpinLockHolder lock(&state->slot_lock);
    // A state attached late in the thread's exit is detached by the slot's
    // destructor, which may run after Abseil has recycled the identity: a
    // new thread may own the state already.
    if (state->attachment.load(std::memory_order_relaxed) ==
        attachment->number) {
      Reset(state);
      state->owner.store(nullptr, std::memory_order_release);
    }
  }
  delete attachment;
  internal::attached_states.fetch_sub(1, std::memory_order_acq_rel);
}

// Detaches the calling thread's state, if any, when the thread ends. C++
// thread-exit destructors run before those of thread keys, among them the
// one with which Abseil recycles the identity, so the state is detached
// while the identity is still this thread's: no thread that gets it next
// can find the state through it. (In Abseil's mode without thread keys, its
// own thread-exit destructor was registered before this one, so runs after.)
struct DetachAtThreadExit {
  ~DetachAtThreadExit() {
    void** slot = PerThread::GetSlot(attached_key);
    void* const attachment = *slot;
    *slot = nullptr;
    if (attachment != nullptr) Detach(attachment);
  }
};

}  // namespace

SchedulingState* internal::OwnSchedulingState() {
  const Attachment* attachment =
      static_cast<const Attachment*>(PerThread::Get(attached_key));
  if (attachment == nullptr) return nullptr;
  SchedulingState* state = attachment->state;
  // Still this attachment, and the identity still this thread's.
  if (state->attachment.load(std::memory_order_acquire) != attachment->number ||
      state->owner.load(std::memory_order_acquire) !=
          absl::base_internal::CurrentThreadIdentityIfPresent()) {
    return nullptr;
  }
  return state;
}

SchedulingState* internal::FindSchedulingState(const ThreadIdentity* identity) {
  if (identity == nullptr) return nullptr;
  const uintptr_t key = KeyOf(identity);
  const Node* node = &root;
  for (int level = 0; level + 1 < kLevels; ++level) {
    node = static_cast<const Node*>(
        node->children[IndexAt(key, level)].load(std::memory_order_acquire));
    if (node == nullptr) return nullptr;
  }
  SchedulingState* state = static_cast<SchedulingState*>(
      node->children[IndexAt(key, kLevels - 1)].load(
          std::memory_order_acquire));
  if (state == nullptr ||
      state->owner.load(std::memory_order_acquire) != identity) {
    return nullptr;
  }
  return state;
}

SchedulingState* AttachSchedulingState() {
  const ThreadIdentity* identity =
      absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
  if (attached_key.load(std::memory_order_acquire) == 0) {
    PerThread::RegisterKey(&attached_key, &Detach);
  }
  void** slot = PerThread::GetSlot(attached_key);
  if (*slot != nullptr) return static_cast<Attachment*>(*slot)->state;
  SchedulingState* state = GetOrCreateState(identity);
  Attachment* attachment = PerThread::IgnoreLeak(new Attachment{state, 0});
  {
    absl::base_internal::SpinLockHolder lock(&state->slot_lock);
    // The thread that had the identity before may not have detached yet;
    // the state starts zeroed all the same.
    Reset(state);
    attachment->number = state->attachment.load(std::memory_order_relaxed) + 1;
    state->attachment.store(attachment->number, std::memory_order_release);
    state->owner.store(identity, std::memory_order_release);
  }
  internal::attached_states.fetch_add(1, std::memory_order_acq_rel);
  *slot = attachment;
  thread_local DetachAtThreadExit detach_at_thread_exit;
  return state;
}

}  // namespace base::scheduling
