/*
 * Decides whether a signal's handler belongs on the alternate stack, and keeps the process-wide
 * exiting mark. The stack choice goes through a weak symbol, a flag and a signal bitmask, in that
 * order.
 */
#include "base/signal-handler.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/base/attributes.h"
#include "absl/flags/flag.h"
#include "base/examine_stack.h"
#include "base/process_state.h"

ABSL_FLAG(bool, install_signal_handlers, false,
          "Install the crash signal handlers.");
ABSL_FLAG(std::string, install_named_signal_handlers,
          "failure,profiling,stackdump",
          "Comma-separated signal numbers or groups whose handlers to "
          "install; a leading '-' negates an item, and the last match "
          "applies.");
ABSL_FLAG(bool, use_alternate_stack_for_signal_handlers, true,
          "Run signal handlers on a separate stack.");
ABSL_FLAG(bool, alarm_on_failure, true,
          "Set an alarm in the crash handler against endless loops.");

// Defined only when a foreign runtime shares the process.
extern "C" void x_cgo_init() __attribute__((weak));

namespace base {
namespace {

// SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGTERM.
constexpr uint32_t kAlternateStackSignals = 0x89F0;

ABSL_CONST_INIT std::atomic<bool> process_exiting{false};

}  // namespace

bool UseAlternateStackForSignal(int signal) {
  // An undefined weak symbol has a null address, so this detects the runtime without calling it,
  // and the flag cannot override it.
  if (&x_cgo_init != nullptr) return true;
  if (!absl::GetFlag(FLAGS_use_alternate_stack_for_signal_handlers)) {
    return false;
  }
  // The range test comes first because a negative or too large shift count is undefined. For
  // SIGSEGV (11), 0x89F0 >> 11 is 0x11, low bit set; for SIGINT (2) it is 0x227C, low bit clear.
  return signal >= 0 && signal <= 15 &&
         ((kAlternateStackSignals >> signal) & 1) != 0;
}

bool IsFailureThread() {
  return failure_handling_thread_id.load(std::memory_order_acquire) ==
         static_cast<int32_t>(base::GetTid());
}

bool IsProcessExiting() {
  return process_exiting.load(std::memory_order_acquire);
}

void SetProcessExiting() {
  process_exiting.store(true, std::memory_order_release);
}

}  // namespace base
