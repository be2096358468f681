/*
 * Keeps a record of each registered thread and lets callers visit the records while threads come
 * and go. RegisterLiveThread pushes a record onto a lock-free stack and stores it in a per-thread
 * slot; DrainPending, run under the registry's mutex by visits and by the destructor, moves the
 * stack into a circular list. Two fields tie visits to destruction: generation_ decides whether
 * VisitBlocking takes a record, and busy_ holds its destructor back.
 */
#include "thread/live_thread.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>

#include "absl/base/internal/spinlock.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "base/logging.h"
#include "base/per_thread.h"
#include "base/process_state.h"

namespace {

// Constant-initialized, so it is valid even before this file's dynamic initializers have run.
ABSL_CONST_INIT std::atomic<LiveThread*> pending_live_threads{nullptr};
// Zero stands for a key that is not registered yet.
ABSL_CONST_INIT PerThread::Key live_thread_holder_key{0};

using LiveThreadHolder = std::unique_ptr<LiveThread>;

void DestroyLiveThreadHolder(void* value) {
  delete static_cast<LiveThreadHolder*>(value);
}

}  // namespace

LiveThread::LiveThread(absl::string_view prefix)
    : thread_id_(base::GetTid()),
      pthread_(pthread_self()),
      identity_(
          absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()) {
  const std::string prefix_to_use =
      prefix.empty() ? std::string("unnamed") : std::string(prefix);
  // strdup and asprintf allocate with malloc, hence free() in the destructor. With prefix "main"
  // and id 4321 the name becomes "main/4321".
  name_prefix_ = strdup(prefix_to_use.c_str());
  CHECK(static_cast<char*>(nullptr) != name_prefix_);
  CHECK(-1 != asprintf(&name_, "%s/%lld", prefix_to_use.c_str(),
                       static_cast<long long>(thread_id_)));
}

LiveThread::~LiveThread() {
  LiveThreadRegistry& registry = LiveThreadRegistry::Instance();
  {
    absl::MutexLock lock(&registry.mutex_);
    // The record may still be on the pending stack. Draining links it so that it can be unlinked
    // below; otherwise the stack would keep a dangling pointer. The drain also writes generation_,
    // so the maximum has to be set afterwards.
    registry.DrainPending();
    generation_ = std::numeric_limits<int64_t>::max();
    // Await gives up the mutex while it waits, which lets VisitBlocking lock it again and lower
    // busy_.
    registry.mutex_.Await(absl::Condition(
        +[](int64_t* busy) { return *busy == 0; }, &busy_));
    // Null links mean that the record was never registered.
    if (next_ != nullptr) {
      next_->prev_ = prev_;
      prev_->next_ = next_;
      next_ = nullptr;
      prev_ = nullptr;
    }
  }
  free(name_prefix_);
  free(name_);
  absl::base_internal::SpinLockHolder notes_lock(&notes_lock_);
  notes_.clear();
}

void LiveThread::SetCreatorFrames(void* const* frames, int count) {
  // Counts out of range are clamped: -1 stores nothing and 200 keeps the first 128 frames.
  if (count < 0) count = 0;
  if (count > kMaxCreatorFrames) count = kMaxCreatorFrames;
  for (int i = 0; i < count; ++i) creator_frames_[i] = frames[i];
  creator_frame_count_ = count;
}

void RegisterLiveThread(LiveThread* record) {
  LiveThread* head = pending_live_threads.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so the link is set again on each try. Release order on
    // success makes the record's fields visible to the acquiring exchange in DrainPending.
    record->pending_next_ = head;
  } while (!pending_live_threads.compare_exchange_weak(
      head, record, std::memory_order_release, std::memory_order_relaxed));

  if (live_thread_holder_key.load(std::memory_order_acquire) == 0) {
    PerThread::RegisterKey(&live_thread_holder_key, &DestroyLiveThreadHolder);
  }
  void** slot = PerThread::GetSlot(live_thread_holder_key);
  if (*slot == nullptr) {
    *slot = PerThread::IgnoreLeak(new LiveThreadHolder());
  }
  auto* live_thread_holder = static_cast<LiveThreadHolder*>(*slot);
  CHECK(static_cast<LiveThread*>(nullptr) == live_thread_holder->get());
  live_thread_holder->reset(record);
}

LiveThread* CurrentLiveThread() {
  if (live_thread_holder_key.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  auto* holder =
      static_cast<LiveThreadHolder*>(PerThread::Get(live_thread_holder_key));
  return holder == nullptr ? nullptr : holder->get();
}

void EnsureLiveThread(absl::string_view name) {
  // The slot belongs to the calling thread, so no other thread can register between the test and
  // the call.
  if (CurrentLiveThread() == nullptr) RegisterLiveThread(new LiveThread(name));
}

LiveThreadRegistry::LiveThreadRegistry() {
  // An empty list is a sentinel that points to itself, so linking and unlinking need no special
  // case for the ends.
  list_.next_ = &list_;
  list_.prev_ = &list_;
}

LiveThreadRegistry& LiveThreadRegistry::Instance() {
  // Never deleted, so a thread that ends late in process exit can still lock the registry.
  static LiveThreadRegistry* const registry = new LiveThreadRegistry;
  return *registry;
}

void LiveThreadRegistry::DrainPending() {
  LiveThread* batch =
      pending_live_threads.exchange(nullptr, std::memory_order_acquire);
  if (batch == nullptr) return;
  // The whole batch shares one generation. It comes off a stack, so records pushed as A, B, C are
  // linked as C, B, A.
  ++generation_counter_;
  for (LiveThread* record = batch; record != nullptr;) {
    LiveThread* next = record->pending_next_;
    record->pending_next_ = nullptr;
    record->generation_ = generation_counter_;
    record->next_ = &list_;
    record->prev_ = list_.prev_;
    list_.prev_->next_ = record;
    list_.prev_ = record;
    record = next;
  }
}

void LiveThreadRegistry::VisitBlocking(
    absl::FunctionRef<void(LiveThread*)> visitor) {
  absl::MutexLock lock(&mutex_);
  DrainPending();
  // Records drained by others while the mutex is released get a higher generation: if this is 3,
  // they carry 4 or more and are skipped, as is a leaving record with the maximum.
  const int64_t generation = generation_counter_;
  for (LiveThreadLink* link = list_.next_; link != &list_;) {
    auto* record = static_cast<LiveThread*>(link);
    if (record->generation_ <= generation) {
      // Raised before the mutex is released, so a destructor that starts during the visit waits
      // until the record is let go.
      ++record->busy_;
      mutex_.Unlock();
      visitor(record);
      mutex_.Lock();
      --record->busy_;
    }
    // The record stays linked while busy_ was raised, so its link is valid.
    link = record->next_;
  }
}

bool LiveThreadRegistry::VisitTryLock(
    absl::FunctionRef<void(LiveThread*)> visitor) {
  if (!mutex_.TryLock()) return false;
  DrainPending();
  for (LiveThreadLink* link = list_.next_; link != &list_; link = link->next_) {
    // The visitor runs under the mutex, so it must not call VisitBlocking or destroy a record,
    // both of which lock it again.
    visitor(static_cast<LiveThread*>(link));
  }
  mutex_.Unlock();
  return true;
}

namespace {

// The loading thread is the live thread "main".
[[maybe_unused]] const bool main_thread_registered = [] {
  LiveThreadRegistry::Instance();
  RegisterLiveThread(new LiveThread("main"));
  return true;
}();

}  // namespace

void LiveThread::ForEachNote(
    absl::FunctionRef<void(const char*)> visitor) const {
  // The spin lock is not reentrant, so the visitor must not ask for the same record's notes, and
  // it should be brief.
  absl::base_internal::SpinLockHolder hold(&notes_lock_);
  for (const char* note : notes_) visitor(note);
}

WaitingForWorkScope::WaitingForWorkScope() : thread_(CurrentLiveThread()) {
  if (thread_ != nullptr) {
    // Scopes nest: the outer one saves false and the inner one true, so the mark clears only when
    // the outer one ends.
    previous_ =
        thread_->waiting_for_work_.exchange(true, std::memory_order_relaxed);
  }
}

WaitingForWorkScope::~WaitingForWorkScope() {
  if (thread_ != nullptr) {
    thread_->waiting_for_work_.store(previous_, std::memory_order_relaxed);
  }
}
