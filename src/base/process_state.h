// Process-level crash-handling flags and small process facts.
//
// The flags (--infinite_loop_on_signal, --suppress_failure_output,
// --stacktrace_timeout, --test_indicate_sighandler_done, and the retired
// --debugger_command) are registered for the flag registry only: this
// library installs no crash handler and reads none of them.
#ifndef BASE_PROCESS_STATE_H_
#define BASE_PROCESS_STATE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, infinite_loop_on_signal);
ABSL_DECLARE_FLAG(bool, suppress_failure_output);
ABSL_DECLARE_FLAG(int32_t, stacktrace_timeout);
ABSL_DECLARE_FLAG(bool, test_indicate_sighandler_done);

namespace base {

// The operating system's id of this process.
pid_t GetProcessId();

// The kernel's id of the calling thread. Async-signal-safe.
pid_t GetTid();

// The host allocator's "dynamic_tool.stack_size_multiplier", or 1 when the
// allocator or the property is absent. Asks the allocator on every call.
size_t StackSizeMultiplier();

// Bytes of an alternate signal stack: 64 KiB rounded up to whole pages,
// times the host allocator's "dynamic_tool.stack_size_multiplier" (1 when the
// allocator or the property is absent; read once per process). Computed in
// 32 bits.
uint32_t AlternateSignalStackSize();

// The computation behind AlternateSignalStackSize for a given page size and
// multiplier: ((page_size + 65535) rounded down to a multiple of page_size)
// x multiplier, in 32 bits. `page_size` must be a power of two.
uint32_t ComputeAlternateSignalStackSize(uint32_t page_size,
                                         uint32_t multiplier);

}  // namespace base

#endif  // BASE_PROCESS_STATE_H_
