/*
 * Defines the two flags that give a thread its default stack and guard bytes, and copies their
 * values at construction into a new options object. A flag of 0 is passed on as it is, not
 * resolved here.
 */
#include "thread/thread_options.h"

#include <cstdint>

#include "base/commandlineflags.h"

BASE_DEFINE_V1_FLAG(int32_t, "int32", default_thread_stack_size, 0,
                    "Set the size of the stack for any thread that doesn't "
                    "explicitly specify a stack size using SetStackSize()");
BASE_DEFINE_V1_FLAG(
    int32_t, "int32", default_thread_stack_guard, 0,
    "Bytes to use for the stack guard.  If you suspect stack overflow, you "
    "may catch the problem earlier by setting a large value, such as "
    "1048576.  Defaults to zero, which uses 1MByte in 64-bit binaries and "
    "16kBytes in 32-bit binaries.");

ThreadOptions::ThreadOptions()
    : stack_size(FLAGS_default_thread_stack_size),
      guard_size(FLAGS_default_thread_stack_guard) {}
