#include "base/examine_stack.h"

#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "base/proc_maps.h"
#include "base/process_state.h"

ABSL_FLAG(bool, symbolize_stacktrace, true,
          "Symbolize the stack trace in the tombstone (and any stack trace "
          "dumped with various Dump*StackTrace() functions)")
    .OnUpdate(OnSymbolizeStacktraceUpdate);
ABSL_FLAG(int32_t, dump_stack_frames_limit, 128,
          "Maximum number of stack frames to print. Caution: increasing the "
          "default may cause timeout during stack printing. You may need to "
          "adjust --stacktrace_timeout and/or set --alarm_on_failure=no.")
    .OnUpdate(OnDumpStackFramesLimitUpdate);
ABSL_FLAG(bool, dump_all_maps_on_failure, false,
          "Include all mappings (rather than just code files) from"
          "/proc/self/maps in a failure dump");
ABSL_FLAG(bool, skip_address_map, false,
          "Skip the address map in the tombstone");

std::atomic<int32_t> failure_handling_thread_id{-1};

namespace {

constexpr int kFrameLineSize = 1024;
constexpr int kAddressWidth = 18;
constexpr int kMapLineSize = 4346;
constexpr int kDefaultFramesLimit = 128;

// Read on every stack dump; written by the flag's update callback only.
std::atomic<bool> symbolize_stacktrace_cached{true};

// Finds a symbol for a return address: the call instruction lies before it.
const char* SymbolFor(void* pc, char* out, int size) {
  if (absl::Symbolize(static_cast<char*>(pc) - 1, out, size)) return out;
  if (absl::Symbolize(pc, out, size)) return out;
  return "(unknown)";
}

void WriteFrame(void* pc, bool symbolize, OutputWriter* writer, void* arg) {
  char line[kFrameLineSize];
  if (symbolize) {
    char symbol[kFrameLineSize];
    snprintf(line, sizeof(line), "    @ %*p  %s\n", kAddressWidth, pc,
             SymbolFor(pc, symbol, sizeof(symbol)));
  } else {
    snprintf(line, sizeof(line), "    @ %*p\n", kAddressWidth, pc);
  }
  writer(line, arg);
}

// Lines longer than the line buffer are cut, as intended.
#pragma GCC diagnostic push
#if !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
// `last_build` holds the build directory announced last, so that each one is
// announced once per run of mappings under it.
void WriteMapLine(uint64_t start, uint64_t end, uint64_t offset,
                  const char* name, char* line, char* last_build,
                  OutputWriter* writer, void* arg) {
  const char* marker = strstr(name, "-dbg/");
  if (marker == nullptr) marker = strstr(name, "-opt/");
  if (marker != nullptr) {
    const char* slash = marker + 4;
    const size_t prefix_length = static_cast<size_t>(slash - name);
    if (prefix_length >= kMapLineSize) {
      marker = nullptr;  // longer than any path the kernel shows
    } else if (strncmp(last_build, name, prefix_length) != 0 ||
               last_build[prefix_length] != '\0') {
      memcpy(last_build, name, prefix_length);
      last_build[prefix_length] = '\0';
      snprintf(line, kMapLineSize, "  build=%s\n", last_build);
      writer(line, arg);
    }
    if (marker != nullptr) name = slash;
  }
  int n = snprintf(line, kMapLineSize, "  %08llx-%08llx: %s%s",
                   static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(end),
                   marker != nullptr ? "$build" : "", name);
  if (n < 0) return;
  if (n >= kMapLineSize) n = kMapLineSize - 1;
  if (offset != 0) {
    snprintf(line + n, static_cast<size_t>(kMapLineSize - n), " (@%llx)\n",
             static_cast<unsigned long long>(offset));
  } else {
    snprintf(line + n, static_cast<size_t>(kMapLineSize - n), "\n");
  }
  writer(line, arg);
}
#pragma GCC diagnostic pop

// Walks the frame-pointer chain from its own frame. Done here rather than by
// Abseil's unwinder: the packaged unwinder is built without frame pointers
// and may start from a frame that has none, yielding no frames or garbage,
// while this file keeps them. The walk ends at the first frame that does not
// look like one (a code path built without frame pointers).
ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_NO_SANITIZE_ADDRESS
    ABSL_ATTRIBUTE_NO_SANITIZE_MEMORY int
    CaptureFrames(void** frames, int max_frames, int skip_count) {
  constexpr uintptr_t kMaxFrameBytes = 100000;
  void* const* fp = static_cast<void* const*>(__builtin_frame_address(0));
  int depth = 0;
  while (fp != nullptr && depth < max_frames) {
    void* const return_address = fp[1];
    if (reinterpret_cast<uintptr_t>(return_address) < 4096) break;
    if (skip_count > 0) {
      --skip_count;
    } else {
      frames[depth++] = return_address;
    }
    void* const* next = static_cast<void* const*>(fp[0]);
    const uintptr_t here = reinterpret_cast<uintptr_t>(fp);
    const uintptr_t there = reinterpret_cast<uintptr_t>(next);
    if (there <= here || there - here > kMaxFrameBytes ||
        there % sizeof(void*) != 0) {
      break;
    }
    fp = next;
  }
  return depth;
}

struct UnwindState {
  void** frames;
  int max_frames;
  int depth;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  if (state->depth >= state->max_frames) return _URC_END_OF_STACK;
  int before_instruction = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  state->frames[state->depth++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// In a signal handler the interrupted code may keep no frame pointer (libc's
// system-call wrappers use the register freely), so the walk goes by the
// unwind tables instead, which also lead through the signal frame. The
// interrupted frames start after the frame that equals the context's program
// counter; when it is not on the chain (a runtime that calls handlers later,
// from a point of its own) the handler's frames are skipped instead.
ABSL_ATTRIBUTE_NOINLINE int CaptureFramesThroughSignalFrame(
    void** frames, int max_frames, int skip_count, const void* signal_context) {
  constexpr int kMaxWalk = 192;
  void* walk[kMaxWalk];
  UnwindState state{walk, kMaxWalk, 0};
  _Unwind_Backtrace(&CollectFrame, &state);
  const uintptr_t pc =
      reinterpret_cast<uintptr_t>(ContextProgramCounter(signal_context));
  int first = -1;
  for (int i = 0; pc != 0 && i < state.depth; ++i) {
    if (reinterpret_cast<uintptr_t>(walk[i]) == pc) {
      first = i + 1;
      break;
    }
  }
  // Frames of this file: the collector's own and CaptureStackFrames.
  if (first < 0) first = 2 + (skip_count > 0 ? skip_count : 0);
  int depth = 0;
  for (int i = first; i < state.depth && depth < max_frames; ++i) {
    frames[depth++] = walk[i];
  }
  return depth;
}

}  // namespace

ABSL_ATTRIBUTE_NOINLINE int CaptureStackFrames(void** frames, int max_frames,
                                               int skip_count,
                                               const void* signal_context) {
  if (max_frames <= 0) return 0;
  if (signal_context != nullptr) {
    return CaptureFramesThroughSignalFrame(frames, max_frames, skip_count,
                                           signal_context);
  }
  return CaptureFrames(frames, max_frames,
                       1 + (skip_count > 0 ? skip_count : 0));
}

void AppendToStringWriter(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

void AppendToStreamWriter(const char* text, void* arg) {
  *static_cast<std::ostream*>(arg) << text;
}

void WriteToStderr(const char* text, void*) {
  const int saved_errno = errno;
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}

void OnSymbolizeStacktraceUpdate() {
  symbolize_stacktrace_cached.store(absl::GetFlag(FLAGS_symbolize_stacktrace),
                                    std::memory_order_relaxed);
}

// The logging front end writes no stack trace with its fatal records, so the
// limit has no other consumer than WriteStackTrace, which reads the flag.
void OnDumpStackFramesLimitUpdate() {}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackTrace() {
  std::string trace = "Stack trace:\n";
  WriteStackTrace(1, AppendToStringWriter, &trace);
  return trace;
}

ABSL_ATTRIBUTE_NOINLINE void WriteStackTrace(int skip_count,
                                             OutputWriter* writer,
                                             void* writer_arg) {
  const int limit = absl::GetFlag(FLAGS_dump_stack_frames_limit);
  if (limit <= 0) return;
  const bool symbolize =
      symbolize_stacktrace_cached.load(std::memory_order_relaxed);
  // Fatal paths run this: a limit above the fixed buffer is served by walking
  // the stack again for each further chunk rather than by allocating.
  void* frames[kDefaultFramesLimit];
  const int skip = 1 + (skip_count > 0 ? skip_count : 0);
  for (int written = 0; written < limit;) {
    const int wanted = std::min(limit - written, kDefaultFramesLimit);
    const int depth = CaptureFrames(frames, wanted, skip + written);
    for (int i = 0; i < depth; ++i) {
      WriteFrame(frames[i], symbolize, writer, writer_arg);
    }
    if (depth < wanted) return;
    written += depth;
  }
}

void DumpStackFrames(void* first_address, void* const frames[], int count,
                     OutputWriter* writer, void* writer_arg) {
  if (first_address != nullptr) {
    WriteFrame(first_address, absl::GetFlag(FLAGS_symbolize_stacktrace), writer,
               writer_arg);
  }
  for (int i = 0; i < count; ++i) {
    WriteFrame(frames[i], absl::GetFlag(FLAGS_symbolize_stacktrace), writer,
               writer_arg);
  }
}

void DumpAddressMap(OutputWriter* writer, void* writer_arg) {
  static ProcMapsIterator::Buffer static_map_buffer;
  static char static_line[kMapLineSize];
  static char static_build[kMapLineSize];

  const bool on_failure_thread =
      static_cast<int32_t>(base::GetTid()) ==
      failure_handling_thread_id.load(std::memory_order_relaxed);
  std::unique_ptr<char[]> line_storage;
  std::unique_ptr<char[]> build_storage;
  char* line = static_line;
  char* last_build = static_build;
  if (!on_failure_thread) {
    line_storage.reset(new char[kMapLineSize]);
    build_storage.reset(new char[kMapLineSize]);
    line = line_storage.get();
    last_build = build_storage.get();
  }
  last_build[0] = '\0';

  ProcMapsIterator it(0, on_failure_thread ? &static_map_buffer : nullptr);
  if (!it.Valid()) return;
  writer("--- Memory map: ---\n", writer_arg);
  const bool all_maps = absl::GetFlag(FLAGS_dump_all_maps_on_failure);
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  char* flags = nullptr;
  char* name = nullptr;
  while (it.Next(&start, &end, &flags, &offset, nullptr, nullptr, &name)) {
    if (!all_maps && (flags[0] == '\0' || flags[1] == '\0' || flags[2] != 'x' ||
                      name[0] == '\0')) {
      continue;
    }
    WriteMapLine(start, end, offset, name, line, last_build, writer,
                 writer_arg);
  }
}

void* ContextProgramCounter(const void* signal_context) {
  if (signal_context == nullptr) return nullptr;
  const auto* uc = static_cast<const ucontext_t*>(signal_context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}
