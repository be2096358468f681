// Rendering of stack traces and of the process's memory map as text.
//
//   LOG(INFO) << CurrentStackTrace();
//   WriteStackTrace(0, AppendToStreamWriter, &std::cerr);
//
// Output goes to a writer callback, called once per rendered piece (one frame
// line, one map line), in order. Frame lines read "    @ <address>  <symbol>"
// (address right-aligned in 18 characters; symbol "(unknown)" when none is
// found) or, with --symbolize_stacktrace=false, only the address.
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);
ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(bool, skip_address_map);

// Receives one rendered piece (NUL-terminated) and the writer argument.
using OutputWriter = void(const char* text, void* arg);

// `arg` is a std::string*; appends the text.
void AppendToStringWriter(const char* text, void* arg);
// `arg` is a std::ostream*; writes the text.
void AppendToStreamWriter(const char* text, void* arg);
// `arg` is unused; writes the text to standard error with write(2), retrying
// interrupted and partial writes, and keeps errno. Async-signal-safe, and
// takes no stdio lock, so it also serves a process stuck in exit().
void WriteToStderr(const char* text, void* arg);

// Update callbacks of --symbolize_stacktrace and --dump_stack_frames_limit;
// each runs once when its flag is registered.
void OnSymbolizeStacktraceUpdate();
void OnDumpStackFramesLimitUpdate();

// Kernel thread id of the thread that handles a process failure, -1 when
// none. On that thread DumpAddressMap uses static storage instead of
// allocating.
extern std::atomic<int32_t> failure_handling_thread_id;

// "Stack trace:\n" followed by the frames of the caller's stack (the caller
// first), at most --dump_stack_frames_limit of them. Frames are found by frame
// pointer: the walk ends at the first frame built without one.
std::string CurrentStackTrace();

// Writes the frames of the current stack, skipping the frame of
// WriteStackTrace and `skip_count` frames above it, at most
// --dump_stack_frames_limit frames, symbolized when the cached
// --symbolize_stacktrace says so. Allocates nothing for limits up to 128.
void WriteStackTrace(int skip_count, OutputWriter* writer, void* writer_arg);

// The program counter saved in `signal_context` (a ucontext_t), or null
// for a null context or an architecture this does not know.
// Async-signal-safe.
void* ContextProgramCounter(const void* signal_context);

// Fills `frames` with at most `max_frames` code addresses of the calling
// thread's stack, found by frame pointer, and returns their count. Without
// `signal_context` the first one lies in the caller of CaptureStackFrames,
// after `skip_count` more frames are skipped. With the context (a ucontext_t)
// of the signal whose handler is running on this thread, the frames are
// those of the interrupted code, from the caller of the interrupted frame
// (whose program counter is not included); `skip_count` then counts the
// handler's frames to leave out should the interrupted frame not be found on
// the stack. Callable in a signal handler; allocates nothing.
int CaptureStackFrames(void** frames, int max_frames, int skip_count,
                       const void* signal_context);

// Writes `first_address` (unless null), then the `count` addresses of
// `frames` (none when count is negative), one line each, symbolized by the
// current value of --symbolize_stacktrace (the symbol of address - 1, else of
// the address, else "(unknown)").
void DumpStackFrames(void* first_address, void* const frames[], int count,
                     OutputWriter* writer, void* writer_arg);

// Writes "--- Memory map: ---\n" and one line per mapping of the own process
// ("  %08llx-%08llx: name", then " (@offset)" when the offset is not zero),
// only executable file mappings unless --dump_all_maps_on_failure. Names
// under a "-dbg/" or "-opt/" build directory are shown as "$build/..." after a
// "  build=<dir>\n" line whenever the directory changes. Writes nothing when
// the map cannot be read.
void DumpAddressMap(OutputWriter* writer, void* writer_arg);

#endif  // BASE_EXAMINE_STACK_H_
