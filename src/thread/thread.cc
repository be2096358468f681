/*
 * Turns a Thread object into a running pthread that dumps can find. Start fixes the name, stack
 * size and scheduling, notes the creator's frames and calls CreateThreadWithRetries; the new
 * pthread enters ThreadTrampoline, which registers a LiveThread record and then calls Run. The two
 * sides meet at `tid_set_sem_`, posted once the creator has stored the handle, so the new thread
 * goes no further until it is set. Thread creation, sleeping and the user id check go through a
 * replaceable table of calls. Watcher threads take a shorter path, with small stacks, no Thread
 * object and no registration.
 */
#include "thread/thread.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/thread_annotations.h"
#include "absl/debugging/stacktrace.h"
#include "absl/strings/escaping.h"
#include "absl/time/clock.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "base/process_state.h"
#include "base/signal-handler.h"
#include "base/strerror.h"
#include "thread/live_thread.h"
#include "thread/run_in_thread.h"
#include "thread/stack_dump.h"
#include "thread/watchdog.h"

BASE_DEFINE_V1_FLAG(bool, "bool", watch_pthread_manager, false,
                    "Run exit() deadlock watcher thread");
BASE_DEFINE_V1_FLAG(
    bool, "bool", watch_thread_liveness, false,
    "Enable watchdogs; this flag may be renamed in the future to more "
    "accurately describe what it does, the current name was kept for "
    "historical reasons (when it controlled both watchdogs and the thread "
    "liveness watcher, which has been deleted).");
BASE_DEFINE_V1_FLAG(
    bool, "bool", use_thread_subcontainers, false,
    "Enable CPU subcontainers. Each threadpool will create a CPU "
    "subcontainer, so that threadspools have roughly the same CPU shares, "
    "regardless of the number of threads in each.");

namespace thread {
namespace internal {
namespace {

void RealSleepFor(absl::Duration duration) { absl::SleepFor(duration); }
uid_t RealGeteuid() { return geteuid(); }

// Constant initialization means that threads can be started from static constructors, before
// dynamic initialization has reached this file.
ABSL_CONST_INIT ThreadSystemCalls system_calls = {&pthread_create,
                                                  &RealSleepFor, &RealGeteuid};

ABSL_CONST_INIT absl::base_internal::SpinLock thread_exit_callbacks_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Created by the first addition, never freed.
std::vector<void (*)()>* thread_exit_callbacks
    ABSL_GUARDED_BY(thread_exit_callbacks_lock) = nullptr;

}  // namespace

// Callbacks run in the order they were added. Adding one twice runs it twice, and nothing here
// removes them.
void AddThreadExitCallbackForTesting(void (*callback)()) {
  absl::base_internal::SpinLockHolder hold(&thread_exit_callbacks_lock);
  if (thread_exit_callbacks == nullptr) {
    thread_exit_callbacks = new std::vector<void (*)()>;
  }
  thread_exit_callbacks->push_back(callback);
}

ThreadSystemCalls DefaultThreadSystemCalls() {
  return {&pthread_create, &RealSleepFor, &RealGeteuid};
}

// The table is a plain struct without a lock, so replace it only while no other thread is starting
// threads. Pass the returned value back in to undo the change.
ThreadSystemCalls SetThreadSystemCallsForTesting(
    const ThreadSystemCalls& calls) {
  ThreadSystemCalls previous = system_calls;
  system_calls = calls;
  return previous;
}

}  // namespace internal
}  // namespace thread

namespace {

// 1,998,848 bytes, which is 2 MiB less 96 KiB. This is the usable part; the guard is added on top.
constexpr int64_t kDefaultStackSize = 0x1E8000;
constexpr int64_t kDefaultGuardSize = 1 << 20;
constexpr int64_t kMinStackBytes = 16384;
// Linux limits a thread name to 16 bytes including the terminating NUL, and pthread_setname_np
// fails on anything longer.
constexpr int kOsNameLength = 15;

constexpr int64_t kWatcherStackBytes = 28672;
void* ExitTimeoutWatcherMain(void*) {
  RunExitTimeoutWatcher();
  return nullptr;
}

void* LivenessWatcherMain(void*) {
  RunLivenessWatcher();
  return nullptr;
}

}  // namespace

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool IsThreadNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty prefix is valid, since Start then derives one from the file name. "a1" passes, while
// "1a" and "a.b" do not.
bool IsValidThreadNamePrefix(absl::string_view prefix) {
  for (char c : prefix) {
    if (!IsThreadNameChar(c)) return false;
  }
  return prefix.empty() || !(prefix[0] >= '0' && prefix[0] <= '9');
}

// Replaces characters one for one, so the length stays the same and the result always passes
// IsValidThreadNamePrefix. For example, "a/b.c" becomes "a_b_c" and "9lives" becomes "_lives".
std::string SanitizeThreadNamePrefix(std::string prefix) {
  for (char& c : prefix) {
    if (!IsThreadNameChar(c)) c = '_';
  }
  if (!prefix.empty() && prefix[0] >= '0' && prefix[0] <= '9') prefix[0] = '_';
  return prefix;
}

int64_t RoundUpToPageSize(int64_t n) {
  const int64_t page = getpagesize();
  const int64_t largest = std::numeric_limits<int64_t>::max() / page * page;
  // Without this cap the addition below could overflow. With 4,096-byte pages, 1 gives 4,096,
  // 4,096 stays as it is and 4,097 gives 8,192.
  if (n > largest) return largest;
  return (n + (page - 1)) / page * page;
}

int64_t ComputeThreadStackSize(int64_t stack_size, int64_t* guard_size) {
  return ComputeThreadStackSize(stack_size, guard_size,
                                base::StackSizeMultiplier());
}

// `guard_size` is read and written: 0 selects the default, and the rounded value goes back to the
// caller. Only the stack is multiplied, and the guard is then added, because glibc takes the guard
// out of the size it is given. With 4,096-byte pages, a 65,536-byte stack, a 4,096-byte guard and
// a multiplier of 2, the result is 131,072 + 4,096 = 135,168.
int64_t ComputeThreadStackSize(int64_t stack_size, int64_t* guard_size,
                               uint64_t multiplier) {
  const int64_t stack = stack_size != 0 ? stack_size : kDefaultStackSize;
  *guard_size =
      RoundUpToPageSize(*guard_size != 0 ? *guard_size : kDefaultGuardSize);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t page = getpagesize();
  const int64_t largest = kMax / page * page;
  int64_t bytes = 0;
  // The multiplier is tested before the cast, which would turn a huge value negative. Any overflow
  // gives the largest page multiple instead of a wrapped, small size.
  if (multiplier > static_cast<uint64_t>(kMax) ||
      __builtin_mul_overflow(stack, static_cast<int64_t>(multiplier), &bytes) ||
      __builtin_add_overflow(bytes, *guard_size, &bytes) || bytes > largest) {
    return largest;
  }
  if (bytes <= kMinStackBytes) bytes = kMinStackBytes;
  return RoundUpToPageSize(bytes);
}

Thread::Thread(const ThreadOptions& options, absl::string_view name_prefix)
    : options_(options), prefix_(name_prefix) {
  // A bad prefix is reported but kept as it is. Only names derived from a file are sanitized.
  if (!IsValidThreadNamePrefix(prefix_)) {
    ABSL_RAW_LOG(ERROR,
                 "Thread name prefix \"%s\" contains a disallowed character: "
                 "names may contain only A-Z, a-z, 0-9, - and _ and may not "
                 "start with a digit.",
                 absl::CEscape(prefix_).c_str());
  }
  CHECK(0 == thread::internal::OsSemaphoreInit(&tid_set_sem_))
      << "errno " << errno;
}

Thread::~Thread() {
  // Start sets this mark and Join clears it, so a thread that was never started, was detached or
  // has been joined gives no message.
  if (joinable_) {
    ABSL_RAW_LOG(ERROR,
                 "Joinable thread was not joined.  This will likely leak "
                 "resources associated with the thread.");
  }
  // The new thread waits on this semaphore and reads other members, so the object has to outlive
  // its use by that thread.
  sem_destroy(&tid_set_sem_);
}

void Thread::Start(int line, const char* file) {
  (void)line;
  CHECK(!created_)
      << "Thread is not restartable! Do not call Start() more than once.";
  created_ = true;
  // Kept apart from the options because Join clears it.
  joinable_ = options_.joinable;

  // Names the thread after the file that called Start: "src/net/poll.cc" loses its extension and
  // becomes "src_net_poll". A null file leaves the prefix empty.
  if (prefix_.empty()) {
    absl::string_view name(file != nullptr ? file : "");
    const size_t dot = name.rfind('.');
    if (dot != absl::string_view::npos) name = name.substr(0, dot);
    prefix_ = SanitizeThreadNamePrefix(std::string(name));
  }

  // Makes sure that the instance exists before the first thread does; the value itself is not
  // used.
  static RunInThread* const run_in_thread = RunInThread::Instance();
  (void)run_in_thread;

  if (FLAGS_watch_pthread_manager) {
    // The static initializer runs once per process, at the first Start that finds the flag set,
    // however many threads start at the same time.
    static const bool exit_timeout_watcher_started = [] {
      atexit(&MarkProcessExiting);
      StartWatcherThread(&ExitTimeoutWatcherMain);
      return true;
    }();
    (void)exit_timeout_watcher_started;
  }
  if (FLAGS_watch_thread_liveness) {
    static const bool liveness_watcher_started = [] {
      StartWatcherThread(&LivenessWatcherMain);
      return true;
    }();
    (void)liveness_watcher_started;
  }

  pthread_attr_t attr;
  CHECK(pthread_attr_init(&attr) == 0);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  const int detach =
      joinable_ ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED;
  CHECK(pthread_attr_setdetachstate(&attr, detach) == 0);

  const int64_t required_stack =
      options_.stack_size != 0 ? options_.stack_size : kDefaultStackSize;
  // Goes in as the requested guard and comes back rounded to pages. The rounded value is what the
  // guard attribute is set to below.
  int64_t guard = options_.guard_size;
  const int64_t stack_bytes =
      ComputeThreadStackSize(options_.stack_size, &guard);
  if (VLOG_IS_ON(2)) {
    ABSL_RAW_LOG(
        INFO, "Thread stack size: %ld (required: %ld, guard: %ld, TLS: %ld)",
        static_cast<long>(stack_bytes), static_cast<long>(required_stack),
        static_cast<long>(guard), 0L);
  }
  int err = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_bytes));
  if (err != 0) {
    ABSL_RAW_LOG(FATAL,
                 "pthread_attr_setstacksize: (%s) required_stack = %zu, "
                 "PTHREAD_STACK_MIN= %zu",
                 base::StrError(err).c_str(),
                 static_cast<size_t>(required_stack),
                 static_cast<size_t>(kMinStackBytes));
  }
  err = pthread_attr_setguardsize(&attr, static_cast<size_t>(guard));
  if (err != 0) {
    ABSL_RAW_LOG(FATAL, "pthread_attr_setguardsize: (%s)",
                 base::StrError(err).c_str());
  }

  if (options_.priority_class == 3) {
    CHECK(subcontainer_ == nullptr);
    sched_param param;
    pthread_attr_getschedparam(&attr, &param);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    // A negative priority selects one below the maximum, which is 98 on Linux. The policy is set
    // before the priority because glibc checks the priority against the policy already in the
    // attributes, and the default policy accepts only 0.
    param.sched_priority = options_.priority >= 0
                               ? options_.priority
                               : sched_get_priority_max(SCHED_FIFO) - 1;
    pthread_attr_setschedparam(&attr, &param);
    // glibc ignores the attributes' policy unless told not to inherit.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  }

  // Must come before creation, because the new thread copies these frames into its record as it
  // starts.
  creator_frame_count_ =
      absl::GetStackTrace(creator_frames_, kMaxCreatorFrames, 0);

  CreateThreadWithRetries(this, &attr);

  if (pthread_attr_destroy(&attr) != 0) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "pthread_attr_destroy(&attr) == 0",
                 "pthread_attr_destroy failed");
  }
}

void Thread::Join() {
  // Checked first because `handle_` has no value until the thread has been started.
  CHECK(created_) << "Join() of a thread that was never started";
  CHECK(joinable_) << "Join() of a thread that is detached or already joined";
  CHECK(!pthread_equal(handle_, pthread_self()))
      << "Join() of a thread by itself";
  const int err = pthread_join(handle_, nullptr);
  CHECK_EQ(err, 0) << base::StrError(err);
  // Makes a second Join fail its check and keeps the destructor quiet.
  joinable_ = false;
}

void ClosureThread::Run() { closure_(); }

// Returns only when a thread exists; every other outcome ends the process. The table of calls is
// copied once, so all attempts use the same functions.
void CreateThreadWithRetries(Thread* thread, pthread_attr_t* attr) {
  const thread::internal::ThreadSystemCalls calls =
      thread::internal::system_calls;
  auto attempt = [&] {
    return calls.create(&thread->handle_, attr, &ThreadTrampoline, thread);
  };
  int err = attempt();
  // Real-time scheduling needs privileges. A caller that is not root gets one more attempt as an
  // ordinary thread, while the same error for root falls through to the fatal check below.
  if (err == EPERM && thread->options_.priority_class == 3 &&
      calls.geteuid() != 0) {
    ABSL_RAW_LOG(INFO,
                 "###### Warning: not running as root -- can't use "
                 "high-priority threads");
    sched_param param;
    pthread_attr_getschedparam(attr, &param);
    param.sched_priority = 0;
    // The policy changes before the priority, since 0 is out of range for SCHED_FIFO.
    pthread_attr_setschedpolicy(attr, SCHED_OTHER);
    pthread_attr_setschedparam(attr, &param);
    err = attempt();
  }
  // Retries only a shortage of resources. The first retry is immediate; after each failed one the
  // wait is 0.1 s plus `i` seconds, so 0.1 s, 1.1 s and so on up to 19.1 s. After 20 failed
  // retries, about 192 s of waiting, the process ends.
  for (int i = 0; err == EAGAIN; ++i) {
    if (i == 20) {
      ABSL_RAW_LOG(FATAL,
                   "pthread_create failed due to being unable to allocate "
                   "resources (e.g. memory, tid) to construct the thread. This "
                   "generally indicates that you are trying to create too "
                   "many threads; either by implementation error (leaking "
                   "threads, unbounded thread creation) or specification "
                   "error (memory or address space limits).");
    }
    err = attempt();
    if (err == EAGAIN) {
      ABSL_RAW_LOG(INFO, "pthread_create returned EAGAIN, trying again.");
      calls.sleep_for(absl::Milliseconds(100) + absl::Seconds(i));
    }
  }
  if (err != 0) {
    ABSL_RAW_LOG(FATAL, "pthread_create: %s", base::StrError(err).c_str());
  }
  // The new thread may already be running before pthread_create has stored the handle here, so it
  // waits for this post.
  sem_post(&thread->tid_set_sem_);
}

// Runs when a thread leaves by pthread_exit or cancellation instead of returning from Run. The
// reports go to stderr first, so they are already out if building the strings or logging them
// fails.
void ThreadExitDumpHandler(void*) {
  WriteStackTrace(1, &WriteToStderr, nullptr);
  DumpAddressMap(&WriteToStderr, nullptr);
  DumpForeignLockHolder(&WriteToStderr, nullptr);
  std::string stack;
  WriteStackTrace(1, &AppendToStringWriter, &stack);
  LOG(ERROR) << stack;
  std::string address_map;
  DumpAddressMap(&AppendToStringWriter, &address_map);
  LOG(ERROR) << address_map;
  std::string foreign_lock;
  DumpForeignLockHolder(&AppendToStringWriter, &foreign_lock);
  LOG(ERROR) << foreign_lock;
  using thread::internal::thread_exit_callbacks;
  // The lock is held while the callbacks run, so a callback must not add another one: the spin
  // lock is not reentrant and the thread would wait for itself.
  absl::base_internal::SpinLockHolder hold(
      &thread::internal::thread_exit_callbacks_lock);
  if (thread_exit_callbacks == nullptr) return;
  for (void (*callback)() : *thread_exit_callbacks) callback();
}

void* ThreadTrampoline(void* arg) {
  Thread* const thread = static_cast<Thread*>(arg);
  // Push and pop are macros that must pair up in the same block, so this function must not return
  // between them.
  pthread_cleanup_push(&ThreadExitDumpHandler, nullptr);

  auto* record = new LiveThread(thread->prefix_);
  // Filled in before registration, so a dump never finds the record without its creator frames.
  record->SetCreatorFrames(thread->creator_frames_,
                           thread->creator_frame_count_);

  // A signal can interrupt the wait, and giving up then would let the thread go on before
  // `handle_` is set.
  while (sem_wait(&thread->tid_set_sem_) != 0 && errno == EINTR) {
  }

  char os_name[kOsNameLength + 1];
  // Cuts the name to 15 characters, so "src_thread_foo_bar" shows up as "src_thread_foo_". The
  // record keeps the full prefix.
  snprintf(os_name, sizeof(os_name), "%s", record->name_prefix());
  const int name_err = pthread_setname_np(pthread_self(), os_name);
  if (name_err != 0) {
    static std::atomic<bool> reported{false};
    // Only the first failure in the process is logged. Relaxed order is enough because the flag
    // protects no other data.
    if (!reported.exchange(true, std::memory_order_relaxed)) {
      LOG(INFO) << "Can't set pthread names: name: \"" << record->name_prefix()
                << "\"; error: " << name_err;
    }
  }

  // Comes before Run, so the thread's own code can already find its record and dumps include it
  // from the start.
  RegisterLiveThread(record);

  const int nice_increment = thread->options_.nice_increment;
  if (nice_increment != 0) {
    // -1 is also a valid new nice level, so only a changed errno tells failure apart. A failure is
    // logged and the thread runs on at its old level.
    errno = 0;
    if (nice(nice_increment) == -1 && errno != 0) {
      LOG(ERROR) << "Error : " << base::StrError(errno) << "\n"
                 << "Could not change the nice priority level by "
                 << nice_increment;
    } else {
      LOG(INFO) << "Changed the nice priority level by " << nice_increment;
    }
  }

  thread->Run();

  // Removes the exit handler without running it, so a normal return from Run prints nothing.
  pthread_cleanup_pop(0);
  return nullptr;
}

// Watchers.

void StartWatcherThread(void* (*start_routine)(void*)) {
  pthread_attr_t attr;
  CHECK(pthread_attr_init(&attr) == 0);
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  CHECK(err == 0) << ": pthread_attr_setdetachstate " << base::StrError(err);
  // Reads the platform's default guard, which is added to the stack below because glibc counts it
  // as part of the stack size.
  size_t guard = 0;
  err = pthread_attr_getguardsize(&attr, &guard);
  CHECK(err == 0) << ": pthread_attr_getguardsize " << base::StrError(err);
  // Bionic's minimum is 16 KiB; glibc's on 64-bit Arm is 128 KiB and refuses
  // anything smaller.
  const int64_t minimum = std::max<int64_t>(
      kMinStackBytes, static_cast<int64_t>(PTHREAD_STACK_MIN));
  // With a 4,096-byte guard and a 16 KiB minimum this gives 4,096 + 28,672 = 32,768 bytes. Where
  // the minimum is 128 KiB, the minimum wins.
  const int64_t stack = RoundUpToPageSize(std::max<int64_t>(
      minimum, static_cast<int64_t>(guard) + kWatcherStackBytes));
  err = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack));
  CHECK(err == 0) << ": pthread_attr_setstacksize " << base::StrError(err);
  pthread_t handle;
  // Created directly, without the trampoline, so watchers have no live-thread record and do not
  // appear in dumps. There is no retry: any failure ends the process.
  err = pthread_create(&handle, &attr, start_routine, nullptr);
  CHECK(err == 0) << ": can't start helper thread: " << base::StrError(err);
  pthread_attr_destroy(&attr);
}
