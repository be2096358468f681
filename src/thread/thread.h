// Named POSIX threads.
//
// A `Thread` is a POSIX thread with stack, guard and scheduling options,
// optionally joinable, whose body a subclass supplies in `Run`. `Start`
// creates it (retrying while the system is short of resources), names its
// operating-system thread with the first 15 characters of the name prefix
// and registers it as a `LiveThread` (thread/live_thread.h) until it ends.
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

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "absl/functional/any_invocable.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "thread/thread_options.h"

BASE_DECLARE_V1_FLAG(bool, watch_pthread_manager);
BASE_DECLARE_V1_FLAG(bool, watch_thread_liveness);
BASE_DECLARE_V1_FLAG(bool, use_thread_subcontainers);

class Thread;

namespace thread {
namespace internal {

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

// Appends to the list that a thread ending through pthread_exit runs, in
// order, after its report. Nothing in the library adds to it.
void AddThreadExitCallbackForTesting(void (*callback)());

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

// `n` rounded up to a multiple of the page size; beyond the largest such
// multiple, that multiple.
int64_t RoundUpToPageSize(int64_t n);

// The stack bytes to reserve for a thread: the requested stack (0 selects
// 1,998,848) times the allocator's stack-size multiplier (1 without one),
// plus the guard, at least 16 KiB, rounded up to whole pages. `guard_size`
// is in/out: the requested guard (0 selects 1 MiB), replaced by the guard
// rounded up to whole pages.
// A size (or guard) that does not fit saturates at the largest whole number
// of pages, which the system then refuses.
int64_t ComputeThreadStackSize(int64_t stack_size, int64_t* guard_size);
// The same with the given multiplier in place of the allocator's.
int64_t ComputeThreadStackSize(int64_t stack_size, int64_t* guard_size,
                               uint64_t multiplier);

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

// Starts a detached helper thread for a process-level watcher
// (thread/watchdog.h) running `start_routine` (no argument) on
// a small stack: the default guard plus 28 KiB, at least 16 KiB, in whole
// pages. Failures are fatal.
void StartWatcherThread(void* (*start_routine)(void*));

#endif  // THREAD_THREAD_H_
