// Named POSIX threads and the registry of live threads.
//
// A `Thread` is a POSIX thread with stack, guard and scheduling options,
// optionally joinable, whose body a subclass supplies in `Run`. `Start`
// creates it (retrying while the system is short of resources), names its
// operating-system thread with the first 15 characters of the name prefix
// and registers it as a `LiveThread` until it ends.
//
//   ThreadOptions options;
//   options.joinable = true;
//   ClosureThread reader(options, "QelLogTraceReader", [this] { Loop(); });
//   reader.Start();
//   ...
//   reader.Join();
//
// The owner of a joinable thread joins it before destroying it; the owner of
// a detached thread keeps the object alive until the body has returned.
#ifndef THREAD_THREAD_H_
#define THREAD_THREAD_H_

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/declare.h"
#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "base/commandlineflags.h"
#include "thread/thread_options.h"

BASE_DECLARE_V1_FLAG(bool, watch_pthread_manager);
BASE_DECLARE_V1_FLAG(bool, watch_thread_liveness);
BASE_DECLARE_V1_FLAG(bool, use_thread_subcontainers);
ABSL_DECLARE_FLAG(bool, stacktrace_skip_waiting_threads);

class Thread;

namespace thread {
namespace internal {

// Initialises an unnamed, process-private semaphore with count 0; returns
// 0 or -1 with errno set, like sem_init.
int OsSemaphoreInit(sem_t* sem);

// The system calls thread creation makes, replaceable so that tests can
// drive its retry paths without waiting for minutes.
struct ThreadSystemCalls {
  int (*create)(pthread_t* handle, const pthread_attr_t* attr,
                void* (*start_routine)(void*), void* arg);
  void (*sleep_for)(absl::Duration duration);
  uid_t (*geteuid)();
};

// The real calls: pthread_create, absl::SleepFor and geteuid.
ThreadSystemCalls DefaultThreadSystemCalls();

// Replaces the calls for every later `Thread::Start`; returns the previous
// set. Not synchronised with concurrent starts: for tests only.
ThreadSystemCalls SetThreadSystemCallsForTesting(
    const ThreadSystemCalls& calls);

}  // namespace internal
}  // namespace thread

// A CPU subcontainer; nothing in this library creates one.
class ThreadSubcontainer;

// True for ASCII letters, digits, '-' and '_'.
bool IsThreadNameChar(char c);

// True when every character passes IsThreadNameChar and the prefix is empty
// or does not start with a digit.
bool IsValidThreadNamePrefix(absl::string_view prefix);

// Replaces every disallowed character by '_', then a leading digit by '_'.
std::string SanitizeThreadNamePrefix(std::string prefix);

// `n` rounded up to a multiple of the page size.
int64_t RoundUpToPageSize(int64_t n);

// The stack bytes to reserve for a thread: the requested stack (0 selects
// 1,998,848) times the allocator's stack-size multiplier (1 without one),
// plus the guard, at least 16 KiB, rounded up to whole pages. `guard_size`
// is in/out: the requested guard (0 selects 1 MiB), replaced by the guard
// rounded up to whole pages.
int64_t ComputeThreadStackSize(int64_t stack_size, int64_t* guard_size);

// The base class of the library's threads. Construction starts nothing.
class Thread {
 public:
  // An invalid prefix (see IsValidThreadNamePrefix) is logged at ERROR and
  // kept as it is. An empty prefix is replaced by Start.
  Thread(const ThreadOptions& options, absl::string_view name_prefix);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Neither stops nor joins the thread. Logs an ERROR when a started
  // joinable thread was never joined.
  virtual ~Thread();

  // Creates the thread; `line` and `file` are the caller's (the defaults
  // take them from the call site). An empty prefix becomes `file` without
  // its last extension, sanitised. Calling Start twice is a fatal error, as
  // is a thread that cannot be created after bounded retries.
  void Start(int line = __builtin_LINE(), const char* file = __builtin_FILE());

  // Waits until the body has returned. Only for a started joinable thread,
  // once, from another thread: anything else is a fatal error.
  void Join();

  // True once Start has been called.
  bool started() const { return created_; }
  // True from the Start of a joinable thread until its Join.
  bool joinable() const { return joinable_; }
  const std::string& name_prefix() const { return prefix_; }
  const ThreadOptions& options() const { return options_; }

 protected:
  // The body, called once on the new thread.
  virtual void Run() = 0;

 private:
  friend void* ThreadTrampoline(void* arg);
  friend void CreateThreadWithRetries(Thread* thread, pthread_attr_t* attr);

  static constexpr int kMaxCreatorFrames = 32;

  const ThreadOptions options_;
  pthread_t handle_{};
  sem_t tid_set_sem_;
  void* creator_frames_[kMaxCreatorFrames] = {};
  ThreadSubcontainer* subcontainer_ = nullptr;
  std::string prefix_;
  bool created_ = false;
  bool joinable_ = false;
  int32_t creator_frame_count_ = 0;
};

// A Thread whose body is a stored callable, invoked once.
class ClosureThread : public Thread {
 public:
  ClosureThread(const ThreadOptions& options, absl::string_view name_prefix,
                absl::AnyInvocable<void()> closure)
      : Thread(options, name_prefix), closure_(std::move(closure)) {}
  ~ClosureThread() override = default;

 protected:
  void Run() override;

 private:
  absl::AnyInvocable<void()> closure_;
};

// The start routine of every Thread.
void* ThreadTrampoline(void* arg);

// Creates `thread` with `attr`: falls back to ordinary scheduling when a
// real-time thread is not permitted to a non-root process, retries EAGAIN 20
// times with growing sleeps; any other failure is fatal.
void CreateThreadWithRetries(Thread* thread, pthread_attr_t* attr);

// Cleanup handler of a thread whose body called pthread_exit: reports the
// thread's stack on standard error and in the log.
void ThreadExitDumpHandler(void* unused);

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

 private:
  friend class LiveThreadRegistry;
  friend void RegisterLiveThread(LiveThread* record);

  int32_t thread_id_;
  absl::base_internal::SpinLock notes_lock_;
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

#endif  // THREAD_THREAD_H_
