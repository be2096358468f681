/*
 * Makes a chosen thread run a function by sending it a signal and waiting for the handler to
 * report back. Two locks guard a request: mutex_ admits one requester at a time, and the spinlock
 * lock_ protects the fields shared with the handler. The semaphore only wakes the requester; done_
 * tells whether the function ran.
 */
#include "thread/run_in_thread.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "base/logging.h"
#include "base/signal-handler.h"
#include "base/strerror.h"
#include "thread/live_thread.h"

namespace {

// Published before the handler is installed, so the handler always finds it.
std::atomic<RunInThread*> published_instance{nullptr};

// Keeps kSignal away from this thread while it holds the request lock: a
// late signal of an earlier request would otherwise spin on the lock that
// its own thread holds.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, RunInThread::kSignal);
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
  }
  ~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

bool ShouldInstallSignalHandler(const char* name, int signal) {
  (void)name;
  (void)signal;
  return false;
}

namespace thread {
namespace internal {

int OsSemaphoreInit(sem_t* sem) { return sem_init(sem, 0, 0); }

}  // namespace internal
}  // namespace thread

RunInThread::RunInThread() {
  CHECK(0 == thread::internal::OsSemaphoreInit(&sem_)) << "errno " << errno;
}

RunInThread* RunInThread::Instance() {
  // The instance is never deleted, so a handler that runs late in the process's life still finds
  // valid state.
  static RunInThread* const instance = [] {
    auto* state = new RunInThread;
    published_instance.store(state, std::memory_order_release);
    if (ShouldInstallSignalHandler("stackdump", kSignal)) {
      state->InstallSignalHandler();
    }
    return state;
  }();
  return instance;
}

void RunInThread::InstallSignalHandlerForTesting() {
  if (!installed()) InstallSignalHandler();
}

void RunInThread::InstallSignalHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = &RunInThreadSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (base::UseAlternateStackForSignal(kSignal)) action.sa_flags |= SA_ONSTACK;
  // Other signals are held back while the handler runs, except those listed below: a fault inside
  // the requested function is still delivered, for instance.
  sigfillset(&action.sa_mask);
  for (int kept :
       {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGPROF, SIGTRAP}) {
    sigdelset(&action.sa_mask, kept);
  }
  CHECK_EQ(sigaction(kSignal, &action, nullptr), 0) << base::StrError(errno);
  installed_.store(true, std::memory_order_release);
}

bool RunInThread::Run(LiveThread* target, Function function, void* argument,
                      int32_t timeout_ms) {
  mutex_.Lock();
  return RunLocked(target, function, argument, timeout_ms);
}

bool RunInThread::TryRun(LiveThread* target, Function function, void* argument,
                         int32_t timeout_ms) {
  if (!mutex_.TryLock()) return false;
  return RunLocked(target, function, argument, timeout_ms);
}

// Entered with mutex_ held by Run or TryRun, and releases it on both ways out.
bool RunInThread::RunLocked(LiveThread* target, Function function,
                            void* argument, int32_t timeout_ms) {
  if (!installed()) {
    mutex_.Unlock();
    return false;
  }
  {
    ScopedSignalBlock block;
    absl::base_internal::SpinLockHolder hold(&lock_);
    function_ = function;
    argument_ = argument;
    target_ = target;
    done_ = false;
  }
  if (pthread_kill(target->pthread(), kSignal) == 0) {
    // Signal 0 sends nothing and only tests that the thread can still be signalled. done_ is
    // tested before each wait, because a post left over from an earlier request can end a wait
    // early; the loop then waits again with a fresh deadline.
    while (pthread_kill(target->pthread(), 0) == 0) {
      {
        ScopedSignalBlock block;
        absl::base_internal::SpinLockHolder hold(&lock_);
        if (done_) break;
      }
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      const int64_t timeout = timeout_ms > 0 ? timeout_ms : 0;
      deadline.tv_sec += static_cast<time_t>(timeout / 1000);
      deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
      // Carries excess nanoseconds: with 1500 ms and a clock at 10 s and 700000000 ns, the sums
      // are 11 s and 1200000000 ns, which become 12 s and 200000000 ns.
      if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
      }
      if (sem_timedwait(&sem_, &deadline) != 0 && errno == ETIMEDOUT) break;
    }
  }
  bool result;
  {
    ScopedSignalBlock block;
    absl::base_internal::SpinLockHolder hold(&lock_);
    // Read again under the lock, so a function that finished just after the timeout still counts
    // as run.
    result = done_;
    // From here on a late signal finds no function, so it cannot write to an argument whose owner
    // has returned. The handler holds lock_ during the call, so a function already running
    // finishes first.
    function_ = nullptr;
  }
  mutex_.Unlock();
  return result;
}

void RunInThreadSignalHandler(int signal, siginfo_t* info, void* context) {
  (void)signal;
  (void)info;
  const int saved_errno = errno;
  RunInThread* const state = published_instance.load(std::memory_order_acquire);
  if (state != nullptr) {
    LiveThread* const self = CurrentLiveThread();
    if (self != nullptr) {
      absl::base_internal::SpinLockHolder hold(&state->lock_);
      // The target check keeps a leftover signal from running a new request's function on the
      // wrong thread.
      if (state->function_ != nullptr && state->target_ == self) {
        state->function_(state->argument_, context, self);
        state->done_ = true;
      }
    }
    // Posted even when nothing ran; the requester checks done_ for itself.
    sem_post(&state->sem_);
  }
  errno = saved_errno;
}
