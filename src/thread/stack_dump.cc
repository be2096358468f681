/*
 * Collects the stacks of registered threads and writes them as text. CollectThreadStacks walks the
 * registry, captures its own thread directly and the others through RunInThread, and hands each
 * result to the callbacks while the visit still lasts. DumpAllThreadsToLog builds on it:
 * FormatThreadStack turns each record into log text as it arrives, and WriteDumpSummary closes the
 * dump. A thread that yields no record is still reported, with its kernel stack if that can be
 * read.
 */
#include "thread/stack_dump.h"

#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"
#include "base/context.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "base/sysinfo.h"
#include "base/tracecontext-ktrace.h"
#include "thread/live_thread.h"
#include "thread/run_in_thread.h"

ABSL_FLAG(bool, stacktrace_skip_waiting_threads, false,
          "Whether to skip printing stacktraces of threads waiting for work.");

// Provided by a host process that runs cooperative threads of its own.
void ProcessInactiveCoThreadTracesImpl(ThreadStackWriter* writer,
                                       bool include_all, bool symbolize)
    __attribute__((weak));

namespace {

// A text buffer over a caller's array whose last byte always holds NUL. An
// append that does not fit fills the buffer; later appends add nothing.
class FixedTextBuffer {
 public:
  // size must be at least 1, since the last byte is reserved for NUL.
  FixedTextBuffer(char* data, size_t size)
      : start_(data), current_(data), end_(data + size - 1) {
    Reset();
    *end_ = '\0';
  }

  void Reset() {
    current_ = start_;
    *current_ = '\0';
  }

  template <typename... Args>
  void Append(const absl::FormatSpec<Args...>& format, const Args&... args) {
    // Counts the bytes left, including the one for NUL. In an array of 8 holding "abcde" the space
    // is 3; appending "xyz" needs 4, so only "xy" is kept, current_ moves to end_ and length()
    // becomes 7.
    const size_t space = static_cast<size_t>(end_ - current_) + 1;
    const int n = absl::SNPrintF(current_, space, format, args...);
    if (n < 0 || static_cast<size_t>(n) >= space) {
      current_ = end_;
      *end_ = '\0';
      return;
    }
    current_ += n;
  }

  const char* data() const { return start_; }
  char* mutable_data() { return start_; }
  int32_t length() const { return static_cast<int32_t>(current_ - start_); }
  size_t capacity() const { return static_cast<size_t>(end_ - start_) + 1; }

 private:
  char* const start_;
  char* current_;
  char* const end_;
};

class LogWarningThreadStackWriter : public ThreadStackWriter {
 public:
  ~LogWarningThreadStackWriter() override {}
  void Write(const char* text, int32_t length) override {
    LOG(WARNING) << absl::string_view(text, static_cast<size_t>(length));
  }
  void WriteBlock(const char* text, int32_t length,
                  const char* annotation) override {
    (void)annotation;
    Write(text, length);
  }
};

// arg must have become a void* from a ThreadStackWriter pointer, not from a pointer to a derived
// writer, because the cast goes back to exactly that type.
void WriteToStackWriter(const char* text, void* arg) {
  static_cast<ThreadStackWriter*>(arg)->Write(
      text, static_cast<int32_t>(strlen(text)));
}

ABSL_CONST_INIT absl::Mutex dump_mutex(absl::kConstInit);
char dump_buffer[ThreadDumpState::kBufferSize] ABSL_GUARDED_BY(dump_mutex);

ABSL_CONST_INIT absl::Mutex foreign_lock_mutex(absl::kConstInit);
thread::internal::ForeignLockProbe foreign_lock_probe
    ABSL_GUARDED_BY(foreign_lock_mutex) = nullptr;

}  // namespace

namespace thread {
namespace internal {

// Returns the old probe so that a caller can put it back; a null probe turns the report off.
ForeignLockProbe SetForeignLockProbeForTesting(ForeignLockProbe probe) {
  absl::MutexLock lock(&foreign_lock_mutex);
  ForeignLockProbe previous = foreign_lock_probe;
  foreign_lock_probe = probe;
  return previous;
}

}  // namespace internal
}  // namespace thread

ABSL_ATTRIBUTE_NOINLINE void CaptureThreadState(ThreadStackRecord* record,
                                                const void* context, int skip) {
  if (context != nullptr) {
    // A non-null context must have at least kContextBytes readable bytes.
    memcpy(record->context, context, ThreadStackRecord::kContextBytes);
  } else {
    memset(record->context, 0, ThreadStackRecord::kContextBytes);
  }
  int count = 0;
  void* const pc = ContextProgramCounter(context);
  // A program counter from the context takes slot 0; the stack walk then fills the slots after it
  // and gets one slot less.
  if (pc != nullptr) record->frames[count++] = pc;
  count += CaptureStackFrames(record->frames + count,
                              ThreadStackRecord::kMaxFrames - count, skip + 1,
                              context);
  // The walk may start with the address already taken from the context. Frames A, A, B with count
  // 3 become A, B with count 2; for A, A nothing is moved and the count drops to 1.
  if (count >= 2 && record->frames[1] == record->frames[0]) {
    memmove(&record->frames[1], &record->frames[2],
            static_cast<size_t>(count - 2) * sizeof(record->frames[0]));
    --count;
  }
  record->frame_count = count;
  // Stack sizes and the fiber name are not measured here, only cleared, so FormatThreadStack
  // leaves out their lines.
  record->stack_size = 0;
  record->stack_used = 0;
  record->status[0] = '\0';
  if (const char* description = base::CurrentContextDescription()) {
    // strncat adds up to kMaxStatusLength characters and then a NUL, so the status array needs one
    // byte more than that limit.
    strncat(record->status, description, ThreadStackRecord::kMaxStatusLength);
  }
  record->fiber_name[0] = '\0';
  LiveThread* const self = CurrentLiveThread();
  // Kept so that FormatThreadStack can tell whether the notes have changed since the capture.
  record->notes_version = self != nullptr ? self->notes_version() : 0;
  record->waiting_for_work = self != nullptr && self->waiting_for_work();
}

void CaptureContextInfo(ThreadStackRecord* record) {
  if (!base::ExportStatsSignalSafe(record->stats)) {
    // The collector reuses one record for many threads, so without this a failed export would
    // leave another thread's values in place.
    memset(record->stats, 0, sizeof(record->stats));
  }
  record->failure_context = base::CurrentContext();
}

// Runs in the target thread's signal handler, so whatever it calls must be async-signal-safe. arg
// is the collector's record, which the collector reads only after the request has reported
// success.
void CaptureInSignal(void* arg, void* context, LiveThread* thread) {
  (void)thread;
  auto* record = static_cast<ThreadStackRecord*>(arg);
  CaptureThreadState(record, context, 3);
  CaptureContextInfo(record);
}

// Returns the number of threads for which no stack could be taken, or -1 when try_lock is set and
// the registry was busy; in that case no callback has run.
ABSL_ATTRIBUTE_NOINLINE int32_t
CollectThreadStacks(const ThreadVisitOptions& options, const void* context) {
  RunInThread* const run_in_thread = RunInThread::Instance();
  LiveThread* const self = CurrentLiveThread();
  // The own stack is taken here, where the frames to leave out are known:
  // the caller's frames come first.
  ThreadStackRecord self_record;
  if (self != nullptr) {
    CaptureThreadState(&self_record, context, 1);
    CaptureContextInfo(&self_record);
  }
  // These two records are overwritten from thread to thread, so a callback must copy whatever it
  // wants to keep.
  ThreadStackRecord record;
  ThreadStackRecord creator_record;
  int32_t without_stack = 0;
  auto visit = [&](LiveThread* thread) {
    if (options.filter != nullptr &&
        !options.filter(options.filter_arg, thread)) {
      return;
    }
    // Without a callback nobody would receive the stack, so the thread is not signalled at all.
    if (options.per_thread == nullptr && options.record_callback == nullptr) {
      return;
    }
    const ThreadStackRecord* captured = nullptr;
    if (thread == self) {
      captured = &self_record;
    } else {
      // With try_lock set, a request does not queue behind another one either: TryRun fails and
      // the thread is counted as having no stack.
      const bool ran = options.try_lock
                           ? run_in_thread->TryRun(thread, &CaptureInSignal,
                                                   &record, options.timeout_ms)
                           : run_in_thread->Run(thread, &CaptureInSignal,
                                                &record, options.timeout_ms);
      if (ran) {
        captured = &record;
      } else {
        ++without_stack;
      }
    }
    if (options.per_thread != nullptr) {
      options.per_thread(options.per_thread_arg, thread, captured);
    }
    if (options.record_callback != nullptr) {
      ThreadSummary summary{thread, nullptr, nullptr, nullptr, nullptr};
      if (captured != nullptr) {
        summary.fiber_name = captured->fiber_name;
        summary.status = captured->status;
        summary.record = captured;
      }
      const absl::Span<void* const> creator = thread->creator_frames();
      if (!creator.empty()) {
        memset(&creator_record, 0, sizeof(creator_record));
        // Creator frames beyond kMaxFrames are cut off, as the record has no room for them.
        const size_t count =
            std::min<size_t>(creator.size(), ThreadStackRecord::kMaxFrames);
        for (size_t i = 0; i < count; ++i)
          creator_record.frames[i] = creator[i];
        creator_record.frame_count = static_cast<int32_t>(count);
        summary.creator_record = &creator_record;
      }
      options.record_callback(options.record_callback_arg, summary);
    }
  };
  LiveThreadRegistry& registry = LiveThreadRegistry::Instance();
  if (options.try_lock) {
    if (!registry.VisitTryLock(visit)) return -1;
  } else {
    registry.VisitBlocking(visit);
  }
  return without_stack;
}

void FormatThreadStack(ThreadDumpState* state, LiveThread* thread,
                       const ThreadStackRecord* record) {
  // Counted before the skip, so the processed total includes skipped threads. A thread without a
  // record is never skipped, as its waiting state is unknown.
  ++state->processed;
  if (record != nullptr && state->skip_waiting_threads &&
      record->waiting_for_work) {
    ++state->skipped;
    return;
  }
  ThreadStackWriter* const writer = state->writer;
  FixedTextBuffer buffer(state->buffer, ThreadDumpState::kBufferSize);
  buffer.Append("--- Thread %lx (name: %s) stack: ---\n",
                static_cast<unsigned long>(thread->pthread()), thread->name());
  // Sizes below 1 KiB are treated as unknown. With 1048576 bytes of stack and 5000 used, the line
  // says 4 KiB of 1024 KiB; with 0 used it shows a question mark.
  if (record != nullptr && record->stack_size >= 1024) {
    const int size_kib = static_cast<int>(record->stack_size / 1024);
    if (record->stack_used >= 1024) {
      buffer.Append("stack used: %d KiB of %d KiB\n",
                    static_cast<int>(record->stack_used / 1024), size_kib);
    } else {
      buffer.Append("stack used: ? of %d KiB\n", size_kib);
    }
  }
  if (record != nullptr && record->fiber_name[0] != '\0') {
    buffer.Append("fiber_name: %s\n", record->fiber_name);
  }
  const char* const status =
      record != nullptr ? record->status
                        : "could not fetch userspace stack trace, showing "
                          "kernel stack instead.";
  if (status[0] != '\0') buffer.Append("status: %s\n", status);
  if (record != nullptr && record->notes_version != thread->notes_version()) {
    buffer.Append(
        "(WARNING: Thread notes may be out of date with stack trace.)\n");
  }
  thread->ForEachNote(
      [&](const char* note) { buffer.Append("note: %s\n", note); });

  const absl::Span<void* const> creator = thread->creator_frames();
  if (record != nullptr && state->raw_addresses) {
    constexpr int kIndent = 5;
    constexpr int kLineLimit = 80;
    buffer.Append("%*s", kIndent, "");
    int line_length = kIndent;
    for (int i = 0; i < record->frame_count; ++i) {
      char piece[32];
      const int n =
          absl::SNPrintF(piece, sizeof(piece), " %p", record->frames[i]);
      // An address of 12 hex digits takes 15 characters with its space and 0x. After the indent of
      // 5, four of them reach column 65; a fifth would make 80, so it starts a new line.
      if (line_length + n >= kLineLimit) {
        buffer.Append("\n%*s", kIndent, "");
        line_length = kIndent;
      }
      buffer.Append("%s", piece);
      line_length += n;
    }
    buffer.Append("\n");
    if (!creator.empty()) {
      buffer.Append("%*screator:", kIndent + 1, "");
      for (void* frame : creator) buffer.Append(" %p", frame);
      buffer.Append("\n");
    }
    // Raw mode sends everything in one write, so text that does not fit the buffer is cut.
    writer->Write(buffer.data(), buffer.length());
  } else if (record != nullptr) {
    // The header goes out first because DumpStackFrames sends its lines straight to the writer;
    // the buffer is then free for the creator line.
    writer->Write(buffer.data(), buffer.length());
    DumpStackFrames(nullptr, record->frames, record->frame_count,
                    &WriteToStackWriter, writer);
    if (!creator.empty()) {
      buffer.Reset();
      buffer.Append("creator:");
      for (void* frame : creator) buffer.Append(" %p", frame);
      buffer.Append("\n");
      writer->Write(buffer.data(), buffer.length());
    }
  } else {
    writer->Write(buffer.data(), buffer.length());
    char path[256];
    // The path needs the kernel's thread id, not the pthread handle printed in the header.
    snprintf(path, sizeof(path), "/proc/self/task/%d/stack",
             static_cast<int>(thread->thread_id()));
    buffer.Reset();
    const ssize_t n =
        ReadProcFileToBuffer(path, 0, buffer.capacity(), buffer.mutable_data());
    if (n >= 0) {
      // The file was read straight into the array, which length() does not reflect, so n gives the
      // size.
      writer->WriteBlock(buffer.data(), static_cast<int32_t>(n), "");
    } else {
      buffer.Append(
          "ERROR: Failed to read kernel stack from %s. Reading it needs "
          "CAP_SYS_ADMIN, which normal users lack by default.\n",
          path);
      writer->Write(buffer.data(), buffer.length());
    }
  }
}

void WriteDumpSummary(const ThreadDumpState& state, int32_t result,
                      ThreadStackWriter* writer, bool skip_address_map) {
  FormatToWriter(writer, "---- Processed %d threads ----\n", state.processed);
  if (state.skipped > 0) {
    FormatToWriter(writer,
                   "---- Skipped printing %d uninteresting threads waiting "
                   "for work ----\n",
                   state.skipped);
  }
  // After -1 the registry was not visited, so the address map and the lock holder are left out
  // too.
  if (result == -1) return;
  if (result > 0) {
    FormatToWriter(writer, "---- No stack trace for %d threads ----\n", result);
  }
  if (!skip_address_map) DumpAddressMap(&WriteToStackWriter, writer);
  DumpForeignLockHolder(&WriteToStackWriter, writer);
}

void DumpAllThreadsToLog(const void* context) {
  // A dump that finds another one collecting gives up instead of waiting, since both would write
  // to dump_buffer.
  if (!dump_mutex.TryLock()) return;
  LogWarningThreadStackWriter writer;
  ThreadDumpState state;
  state.writer = &writer;
  state.raw_addresses = !absl::GetFlag(FLAGS_symbolize_stacktrace);
  state.skip_waiting_threads =
      absl::GetFlag(FLAGS_stacktrace_skip_waiting_threads);
  state.buffer = dump_buffer;
  ThreadVisitOptions options;
  options.per_thread = [](void* arg, LiveThread* thread,
                          const ThreadStackRecord* record) {
    FormatThreadStack(static_cast<ThreadDumpState*>(arg), thread, record);
  };
  options.per_thread_arg = &state;
  // The short timeout applies to each wait for a thread, and try_lock avoids waiting for the
  // registry or for another request.
  options.timeout_ms = 10;
  options.try_lock = true;
  const int32_t result = CollectThreadStacks(options, context);
  // The shared buffer is not used past this point; the summary needs only the counters in state.
  dump_mutex.Unlock();
  // A weak function that nothing defines has a null address, so the call is made only when the
  // host provides it.
  if (&ProcessInactiveCoThreadTracesImpl != nullptr) {
    ProcessInactiveCoThreadTracesImpl(&writer, true, !state.raw_addresses);
  }
  WriteDumpSummary(state, result, &writer,
                   absl::GetFlag(FLAGS_skip_address_map));
}

void DumpForeignLockHolder(OutputWriter* writer, void* writer_arg) {
  // Held while the probe and the writer run, so neither may call SetForeignLockProbeForTesting,
  // which takes the same mutex.
  absl::MutexLock lock(&foreign_lock_mutex);
  if (foreign_lock_probe == nullptr) return;
  const int64_t holder = foreign_lock_probe();
  if (holder == -1) return;
  // The longest line has 30 characters before the number, 16 hex digits and 5 characters after it:
  // 52 bytes with the NUL.
  char line[64];
  snprintf(line, sizeof(line), "--- Python GIL held by thread %llx ---\n",
           static_cast<unsigned long long>(holder));
  writer(line, writer_arg);
}
