// Options of a `Thread`: stack and guard sizes, scheduling and joinability.
#ifndef THREAD_THREAD_OPTIONS_H_
#define THREAD_THREAD_OPTIONS_H_

#include <cstdint>

#include "base/commandlineflags.h"

BASE_DECLARE_V1_FLAG(int32_t, default_thread_stack_size);
BASE_DECLARE_V1_FLAG(int32_t, default_thread_stack_guard);

// A plain copyable value. Set the fields before handing the options to a
// thread; later changes do not reach a thread already constructed.
class ThreadOptions {
 public:
  // Stack and guard sizes take the current values of the flags
  // `default_thread_stack_size` and `default_thread_stack_guard`.
  ThreadOptions();

  void SetStackSize(int64_t stack_size) { this->stack_size = stack_size; }

  // Requested stack bytes; 0 selects 1,998,848 (2 MiB less 96 KiB).
  int64_t stack_size;
  // Guard-area bytes, rounded up to whole pages; 0 selects 1 MiB.
  int64_t guard_size;
  // 3 selects real-time FIFO scheduling (falling back to ordinary scheduling
  // when the process may not use it); any other value leaves scheduling as
  // inherited.
  int32_t priority_class = 1;
  // FIFO priority for class 3; negative selects the maximum FIFO priority
  // minus 1.
  int32_t priority = -1;
  // Added to the new thread's nice value before its body runs.
  int32_t nice_increment = 0;
  // Created joinable (and must then be joined) rather than detached.
  bool joinable = false;
};

#endif  // THREAD_THREAD_OPTIONS_H_
