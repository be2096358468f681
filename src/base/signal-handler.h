// Signal-handler policy flags and the process's failure marks.
//
// The flags (--install_signal_handlers, --install_named_signal_handlers,
// --use_alternate_stack_for_signal_handlers, --alarm_on_failure) are
// registered for the flag registry; of them only
// --use_alternate_stack_for_signal_handlers is read, by
// UseAlternateStackForSignal. This library installs no crash handler.
#ifndef BASE_SIGNAL_HANDLER_H_
#define BASE_SIGNAL_HANDLER_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, install_signal_handlers);
ABSL_DECLARE_FLAG(std::string, install_named_signal_handlers);
ABSL_DECLARE_FLAG(bool, use_alternate_stack_for_signal_handlers);
ABSL_DECLARE_FLAG(bool, alarm_on_failure);

namespace base {

// Whether a handler of `signal` should run on the alternate signal stack:
// always when the process hosts a foreign runtime (it defines x_cgo_init);
// otherwise only with --use_alternate_stack_for_signal_handlers and for
// SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV and SIGTERM.
bool UseAlternateStackForSignal(int signal);

// Whether the calling thread is the one recorded as handling a process
// failure (failure_handling_thread_id of base/examine_stack.h). Nothing in
// this library records one, so false on every thread.
bool IsFailureThread();

// The process-wide exiting mark: set (release) by the failure recorder and
// by exit handlers, read (acquire) by watchers. Async-signal-safe. Never
// cleared.
bool IsProcessExiting();
void SetProcessExiting();

}  // namespace base

#endif  // BASE_SIGNAL_HANDLER_H_
