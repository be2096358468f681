// Stack dumps of live threads.
//
// A dump visits the live-thread registry, captures the calling thread's
// stack directly and every other thread's inside a signal handler on that
// thread (RunInThread, thread/run_in_thread.h), and renders each thread
// through a ThreadStackWriter. A thread whose stack cannot be captured (the
// handler is not installed, which is always the case in this library unless
// a test installs it, or it does not answer in time) is shown with its
// kernel stack from /proc instead. Nothing in this library starts a dump.
//
//   RecordingWriter writer;  // a ThreadStackWriter
//   ThreadDumpState state;
//   state.writer = &writer;
//   state.buffer = buffer;  // ThreadDumpState::kBufferSize bytes
//   ThreadVisitOptions options;
//   options.per_thread = ...;  // calls FormatThreadStack(&state, ...)
//   WriteDumpSummary(state, CollectThreadStacks(options, nullptr), &writer,
//                    false);
#ifndef THREAD_STACK_DUMP_H_
#define THREAD_STACK_DUMP_H_

#include <cstdint>

#include "absl/flags/declare.h"
#include "absl/strings/str_format.h"
#include "base/context.h"
#include "base/examine_stack.h"
#include "thread/live_thread.h"

ABSL_DECLARE_FLAG(bool, stacktrace_skip_waiting_threads);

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

#endif  // THREAD_STACK_DUMP_H_
