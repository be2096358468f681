// Running a function on a chosen live thread, inside a signal handler, so
// that stack dumps can capture that thread's own stack.
//
// The handler of kSignal is installed only when the process's signal-handler
// policy allows it, and this library's policy never does: here every request
// fails at once unless a test installs the handler itself.
#ifndef THREAD_RUN_IN_THREAD_H_
#define THREAD_RUN_IN_THREAD_H_

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "absl/base/internal/spinlock.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

class LiveThread;

namespace thread {
namespace internal {

// Initialises an unnamed, process-private semaphore with count 0; returns
// 0 or -1 with errno set, like sem_init. Thread::Start's handshake uses it
// too.
int OsSemaphoreInit(sem_t* sem);

}  // namespace internal
}  // namespace thread

// The process's signal-handler policy, consulted once per handler: whether
// the handler `name` may take over `signal`. This library installs none.
bool ShouldInstallSignalHandler(const char* name, int signal);

// The handler of RunInThread::kSignal: runs the requested function when this
// thread is the target. Async-signal-safe; keeps errno.
void RunInThreadSignalHandler(int signal, siginfo_t* info, void* context);

class RunInThread {
 public:
  // The signal that makes a thread run the requested function.
  static constexpr int kSignal = 30;

  // The function a target thread runs: (argument, signal context, record).
  // It runs in a signal handler and must be async-signal-safe.
  using Function = void (*)(void* argument, void* context, LiveThread* target);

  // The process's instance, created on the first call (the first
  // Thread::Start makes it); installs the signal handler when the policy
  // allows it.
  static RunInThread* Instance();

  // True when the signal handler is in place; without it no request runs.
  bool installed() const { return installed_.load(std::memory_order_acquire); }

  // Makes `target`'s thread call `function(argument, context, target)` and
  // waits for it, at most `timeout_ms` after each wake-up. True when the
  // function ran; false when the handler is not installed, the signal could
  // not be sent, the thread has gone or the time ran out. `target` must stay
  // registered during the call (a registry visit guarantees it). One request
  // runs at a time; Run waits for its turn.
  bool Run(LiveThread* target, Function function, void* argument,
           int32_t timeout_ms) ABSL_LOCKS_EXCLUDED(mutex_);
  // Like Run, but false at once when another request is running.
  bool TryRun(LiveThread* target, Function function, void* argument,
              int32_t timeout_ms) ABSL_LOCKS_EXCLUDED(mutex_);

  // Installs the handler regardless of the policy, as the policy would when
  // it allowed it. For tests only; there is no uninstall.
  void InstallSignalHandlerForTesting();

 private:
  friend void RunInThreadSignalHandler(int signal, siginfo_t* info,
                                       void* context);
  RunInThread();

  bool RunLocked(LiveThread* target, Function function, void* argument,
                 int32_t timeout_ms) ABSL_UNLOCK_FUNCTION(mutex_);
  void InstallSignalHandler();

  sem_t sem_;
  absl::Mutex mutex_;
  Function function_ ABSL_GUARDED_BY(lock_) = nullptr;
  void* argument_ ABSL_GUARDED_BY(lock_) = nullptr;
  LiveThread* target_ ABSL_GUARDED_BY(lock_) = nullptr;
  absl::base_internal::SpinLock lock_{
      absl::base_internal::SCHEDULE_KERNEL_ONLY};
  bool done_ ABSL_GUARDED_BY(lock_) = false;
  std::atomic<bool> installed_{false};
};

#endif  // THREAD_RUN_IN_THREAD_H_
