// The registry of live threads: one record for every thread that the thread
// library knows to be alive, with its name, kernel thread id, POSIX handle,
// Abseil identity and its creator's stack.
//
// A thread registers itself without taking the registry's lock; the next
// visit of the registry links it in. Its record leaves when the thread ends,
// through the destructor of a per-thread slot.
//
//   EnsureLiveThread("ExitTimeoutWatcher");
//   LiveThreadRegistry::Instance().VisitBlocking([](LiveThread* record) {
//     ... record->name() ...
//   });
#ifndef THREAD_LIVE_THREAD_H_
#define THREAD_LIVE_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"

// Links of the registry's circular list.
struct LiveThreadLink {
  LiveThreadLink* next_ = nullptr;
  LiveThreadLink* prev_ = nullptr;
};

// The registry's record of one live thread, created on that thread and
// destroyed when it exits (through its per-thread slot).
class LiveThread : private LiveThreadLink {
 public:
  static constexpr int kMaxCreatorFrames = 128;

  // Runs on the thread it describes. An empty prefix becomes "unnamed".
  explicit LiveThread(absl::string_view prefix);
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
  // Leaves the registry, waiting for visits of this record to end.
  ~LiveThread();

  // Kernel thread id.
  int32_t thread_id() const { return thread_id_; }
  // "<prefix>/<tid>", e.g. "QelLogTraceReader/4321".
  const char* name() const { return name_; }
  const char* name_prefix() const { return name_prefix_; }
  pthread_t pthread() const { return pthread_; }
  absl::base_internal::ThreadIdentity* identity() const { return identity_; }
  int64_t notes_version() const {
    return notes_version_.load(std::memory_order_acquire);
  }
  // The creator's stack as recorded at Thread::Start.
  absl::Span<void* const> creator_frames() const {
    return absl::MakeConstSpan(creator_frames_, creator_frame_count_);
  }
  // Copies up to kMaxCreatorFrames frames. Before registration only.
  void SetCreatorFrames(void* const* frames, int count);

  // Calls `visitor` with each note, oldest first, under the notes' lock.
  void ForEachNote(absl::FunctionRef<void(const char*)> visitor) const;

  // Set while the thread waits for work (WaitingForWorkScope); stack dumps
  // may leave such threads out. Written by the thread itself only.
  bool waiting_for_work() const {
    return waiting_for_work_.load(std::memory_order_relaxed);
  }

 private:
  friend class LiveThreadRegistry;
  friend class WaitingForWorkScope;
  friend void RegisterLiveThread(LiveThread* record);

  int32_t thread_id_;
  mutable absl::base_internal::SpinLock notes_lock_;
  std::atomic<int64_t> notes_version_{0};
  int64_t generation_ = 0;
  int32_t creator_frame_count_ = 0;
  LiveThread* pending_next_ = nullptr;
  char* name_ = nullptr;
  pthread_t pthread_;
  absl::base_internal::ThreadIdentity* identity_;
  char* name_prefix_ = nullptr;
  int64_t busy_ = 0;
  std::vector<const char*> notes_ ABSL_GUARDED_BY(notes_lock_);
  void* creator_frames_[kMaxCreatorFrames] = {};
  std::atomic<bool> waiting_for_work_{false};
};

// Marks the calling thread as waiting for work for the scope's lifetime,
// then restores the previous mark. Only a thread with a live-thread record
// has the mark; elsewhere the scope does nothing.
class WaitingForWorkScope {
 public:
  WaitingForWorkScope();
  ~WaitingForWorkScope();
  WaitingForWorkScope(const WaitingForWorkScope&) = delete;
  WaitingForWorkScope& operator=(const WaitingForWorkScope&) = delete;

 private:
  LiveThread* const thread_;
  bool previous_ = false;
};

// Publishes `record` (describing the calling thread) without taking the
// registry's lock and makes it the calling thread's record. A thread that
// already has a record is a fatal error.
void RegisterLiveThread(LiveThread* record);

// The calling thread's record, or null. Creates nothing.
LiveThread* CurrentLiveThread();

// Registers a record named `name` for the calling thread unless it has one.
void EnsureLiveThread(absl::string_view name);

// The process's registry of live threads. Created at load, never destroyed.
class LiveThreadRegistry {
 public:
  static LiveThreadRegistry& Instance();

  // Visits the records registered so far, oldest first, without holding the
  // registry's lock during each visit; records that are leaving are
  // skipped, and a record cannot go while it is being visited.
  void VisitBlocking(absl::FunctionRef<void(LiveThread*)> visitor)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Visits every record with the registry's lock held; false, without
  // visiting, when the lock is taken.
  bool VisitTryLock(absl::FunctionRef<void(LiveThread*)> visitor)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Moves the records registered since the last drain into the list.
  void DrainPending() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

 private:
  friend class LiveThread;
  LiveThreadRegistry();

  absl::Mutex mutex_;
  LiveThreadLink list_ ABSL_GUARDED_BY(mutex_);
  int64_t generation_counter_ ABSL_GUARDED_BY(mutex_) = 0;
};

#endif  // THREAD_LIVE_THREAD_H_
