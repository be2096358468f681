// Running a function on a chosen live thread, inside a signal handler, so
// that stack dumps can capture that thread's own stack.
#ifndef THREAD_RUN_IN_THREAD_H_
#define THREAD_RUN_IN_THREAD_H_

#include <semaphore.h>

#include "absl/base/internal/spinlock.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

class LiveThread;

// The process's signal-handler policy, consulted once per handler: whether
// the handler `name` may take over `signal`. This library installs none.
bool ShouldInstallSignalHandler(const char* name, int signal);

class RunInThread {
 public:
  // The signal that makes a thread run the requested function.
  static constexpr int kSignal = 30;

  // The function a target thread runs: (argument, signal context, record).
  using Function = void (*)(void* argument, void* context, LiveThread* target);

  // The process's instance, created on the first call (the first
  // Thread::Start makes it); installs the signal handler when the policy
  // allows it.
  static RunInThread* Instance();

  // True when the signal handler is in place; without it no request runs.
  bool installed() const { return installed_; }

 private:
  RunInThread() = default;

  sem_t sem_;
  absl::Mutex mutex_;
  Function function_ ABSL_GUARDED_BY(lock_) = nullptr;
  void* argument_ ABSL_GUARDED_BY(lock_) = nullptr;
  LiveThread* target_ ABSL_GUARDED_BY(lock_) = nullptr;
  absl::base_internal::SpinLock lock_;
  bool done_ ABSL_GUARDED_BY(lock_) = false;
  bool installed_ = false;
};

#endif  // THREAD_RUN_IN_THREAD_H_
