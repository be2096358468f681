// The current failure context of a thread: what the thread was doing, for
// crash and stack-dump reports.
//
// A thread's current context lives in a per-thread slot that a context
// provider would register; this library has none, so every thread's current
// context is none.
//
//   if (const char* what = base::CurrentContextDescription()) ...
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <cstdint>
#include <limits>

#include "absl/flags/declare.h"

// --harden_with_context. Read by nobody in this library.
ABSL_DECLARE_FLAG(bool, harden_with_context);

namespace base {

struct Context {
  static constexpr int kDescriptionSize = 128;

  uint64_t trace_id = 0;
  // Largest value: no deadline.
  uint64_t deadline_ns = std::numeric_limits<uint64_t>::max();
  // -1: not bound to a thread.
  int32_t thread_id = -1;
  // What the thread is doing; NUL-terminated.
  char description[kDescriptionSize] = {};
};

// The context a thread has before any is set: all zeros except the deadline
// (largest value) and the thread id (-1).
const Context& DefaultContext();

// The calling thread's current context, or null when it has none (always, in
// this library). Async-signal-safe; allocates nothing.
const Context* CurrentContext();

// The current context's description (NUL-terminated), or null when the
// thread has no current context. Async-signal-safe; allocates nothing.
const char* CurrentContextDescription();

}  // namespace base

#endif  // BASE_CONTEXT_H_
