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
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "base/commandlineflags.h"
#include "base/context.h"
#include "base/examine_stack.h"
#include "thread/live_thread.h"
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

// `n` rounded up to a multiple of the page size.
int64_t RoundUpToPageSize(int64_t n);

// The stack bytes to reserve for a thread: the requested stack (0 selects
// 1,998,848) times the allocator's stack-size multiplier (1 without one),
// plus the guard, at least 16 KiB, rounded up to whole pages. `guard_size`
// is in/out: the requested guard (0 selects 1 MiB), replaced by the guard
// rounded up to whole pages.
// A size that does not fit saturates at the largest whole number of pages,
// which the system then refuses.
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

// Process-level watchers, started by the first Thread::Start that sees
// their flag set (never in this library, whose flags stay false). Each runs
// on a detached helper thread registered as a live thread.

// Starts a detached helper thread running `start_routine` (no argument) on
// a small stack: the default guard plus 28 KiB, at least 16 KiB, in whole
// pages. Failures are fatal.
void StartWatcherThread(void* (*start_routine)(void*));

// With --watch_pthread_manager: "ExitTimeoutWatcher" waits until the
// process is exiting (MarkProcessExiting, registered with atexit), then
// allows the timeout (ExitTimeoutWatcherSeconds) before sending SIGTRAP to
// the process, 15 s more before _exit(2), and a backstop thread ends it 20 s
// after the timeout in any case.
void RunExitTimeoutWatcher();
void ExitTimeoutBackstop(int64_t seconds);
void MarkProcessExiting();

namespace thread {
namespace internal {
// The exit-timeout watcher's timeout: `exit_timeout_seconds`, five times
// longer in a build that sets its build property.
int64_t ExitTimeoutWatcherSeconds(int32_t exit_timeout_seconds,
                                  bool build_property);
}  // namespace internal
}  // namespace thread

// With --watch_thread_liveness: "ThreadLivenessWatcher" ticks every live
// thread's Abseil per-thread semaphore each second (so that long waiters can
// become idle) and scans the watchdogs (thread/watchdog.h) on its first pass
// and every third pass after it. Never returns.
void RunLivenessWatcher();

// The body of the module initializer "malloc_memory_release_thread"
// (registered at load, run by nothing here): starts the detached thread
// "MemoryReleaser" when the host allocator provides
// MallocExtension_Internal_ProcessBackgroundActions.
void MemoryReleaseModuleInit();

namespace thread {
namespace internal {
// One pass of the liveness watcher after its sleep. `*pass` is the
// watcher's counter, 0 before its first pass: the first pass and every third
// after it scan the watchdogs.
void RunLivenessPass(int* pass);
}  // namespace internal
}  // namespace thread

// Stack dumps of live threads.
//
// A dump visits the live-thread registry, captures the calling thread's
// stack directly and every other thread's inside a signal handler on that
// thread (RunInThread, thread/run_in_thread.h), and renders each thread
// through a ThreadStackWriter. A thread whose stack cannot be captured (the
// handler is not installed, which is always the case in this library unless
// a test installs it, or it does not answer in time) is shown with its
// kernel stack from /proc instead. Nothing in this library starts a dump.

// Receives the text of a dump, piece by piece, in order.
class ThreadStackWriter {
 public:
  virtual ~ThreadStackWriter() = default;
  // `length` bytes of `text` (not necessarily NUL-terminated).
  virtual void Write(const char* text, int32_t length) = 0;
  // A block read from elsewhere (a kernel stack); `annotation` is a
  // NUL-terminated label, empty in every call made here.
  virtual void WriteBlock(const char* text, int32_t length,
                          const char* annotation) = 0;
};

// What a capture records for one thread; large, meant for the stack.
struct ThreadStackRecord {
  static constexpr int kMaxFrames = 128;
  static constexpr int kContextBytes = 464;
  static constexpr int kMaxStatusLength = 999;
  static constexpr int kMaxFiberNameLength = 63;
  static constexpr int kStatsBytes = 24;

  void* frames[kMaxFrames];
  int32_t frame_count;
  // The thread's waiting_for_work mark at capture time.
  bool waiting_for_work;
  // In bytes; the capture leaves both 0 (nothing here measures them).
  int64_t stack_size;
  int64_t stack_used;
  // The first bytes of the signal context given to the capture, or zeroes.
  unsigned char context[kContextBytes];
  // The thread's failure-context description, NUL-terminated.
  char status[kMaxStatusLength + 1];
  // Empty: nothing in this library names fibers.
  char fiber_name[kMaxFiberNameLength + 1];
  // The record's notes version at capture time.
  int64_t notes_version;
  // The thread's failure context (none here) and the statistics that the
  // host's export hook fills (zeroes without one); not printed.
  const base::Context* failure_context;
  unsigned char stats[kStatsBytes];
};

// One thread as handed to a record callback.
struct ThreadSummary {
  LiveThread* thread;
  // Null when no stack was captured.
  const char* fiber_name;
  const char* status;
  const ThreadStackRecord* record;
  // The creator's frames (zeroed context, empty status), or null when the
  // thread has none.
  const ThreadStackRecord* creator_record;
};

// The collector's parameters; a null callback or filter is not called.
struct ThreadVisitOptions {
  // `record` is null when the thread's stack could not be captured.
  void (*per_thread)(void* arg, LiveThread* thread,
                     const ThreadStackRecord* record) = nullptr;
  void* per_thread_arg = nullptr;
  void (*record_callback)(void* arg, const ThreadSummary& summary) = nullptr;
  void* record_callback_arg = nullptr;
  // False leaves the thread out.
  bool (*filter)(void* arg, LiveThread* thread) = nullptr;
  void* filter_arg = nullptr;
  // How long each other thread has to capture its stack.
  int32_t timeout_ms = 0;
  // Try-lock mode: give up at once when the registry or another capture is
  // busy, rather than wait.
  bool try_lock = false;
};

// What the formatter keeps across the threads of one dump.
struct ThreadDumpState {
  static constexpr int kBufferSize = 2048;
  ThreadStackWriter* writer = nullptr;
  // Frames as bare addresses rather than symbolized lines.
  bool raw_addresses = false;
  // Threads waiting for work are counted, not printed.
  bool skip_waiting_threads = false;
  // kBufferSize bytes of text space.
  char* buffer = nullptr;
  int32_t processed = 0;
  int32_t skipped = 0;
};

// Visits the live threads, captures the stack of each one that passes the
// filter and hands it to the callbacks. `context` is the calling thread's
// own signal context, or null. Returns -1 when try-lock mode found the
// registry busy (nothing visited), else the number of threads whose stack
// was not captured.
int32_t CollectThreadStacks(const ThreadVisitOptions& options,
                            const void* context);

// Fills `record` for the calling thread: frames from `context` (a signal
// context that interrupted this thread, with its program counter first) or,
// without one, from the caller of CaptureThreadState after `skip` more
// frames; status, fiber name, notes version and waiting mark from the
// thread's own state. Async-signal-safe.
void CaptureThreadState(ThreadStackRecord* record, const void* context,
                        int skip);
// Records the failure context and the host's statistics. Async-signal-safe.
void CaptureContextInfo(ThreadStackRecord* record);
// What the target thread of a capture runs in its signal handler; `arg` is
// the ThreadStackRecord to fill.
void CaptureInSignal(void* arg, void* context, LiveThread* thread);

// The per-thread callback of a full dump: renders one thread through
// `state`'s writer. `record` is null when no stack was captured.
void FormatThreadStack(ThreadDumpState* state, LiveThread* thread,
                       const ThreadStackRecord* record);

// The dump's closing lines: counts, then (unless the visit found the
// registry busy) the memory map unless `skip_address_map`, and the holder of
// a foreign runtime's global lock when a probe for it is set.
void WriteDumpSummary(const ThreadDumpState& state, int32_t result,
                      ThreadStackWriter* writer, bool skip_address_map);

// Dumps every live thread to the log, one WARNING record per piece. Returns
// at once when another such dump is running. `context` is the caller's
// signal context, or null.
void DumpAllThreadsToLog(const void* context);

// Writes "--- Python GIL held by thread <id> ---" when a probe for the lock
// of a foreign runtime is set and names a holder; nothing otherwise.
void DumpForeignLockHolder(OutputWriter* writer, void* writer_arg);

namespace thread {
namespace internal {
// Sets the probe DumpForeignLockHolder asks (null: none); returns the old
// one. The probe answers the holder's thread id, or -1 for none.
using ForeignLockProbe = int64_t (*)();
ForeignLockProbe SetForeignLockProbeForTesting(ForeignLockProbe probe);
}  // namespace internal
}  // namespace thread

// Formats into a 100-byte buffer (longer text is cut) and writes it.
template <typename... Args>
void FormatToWriter(ThreadStackWriter* writer,
                    const absl::FormatSpec<Args...>& format,
                    const Args&... args) {
  char text[100];
  int n = absl::SNPrintF(text, sizeof(text), format, args...);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof(text))) n = sizeof(text) - 1;
  writer->Write(text, n);
}

#endif  // THREAD_THREAD_H_
