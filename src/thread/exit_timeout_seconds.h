// The time that exit() may take before the exit-timeout watcher ends the
// process: "OMBLEX_EXIT_TIMEOUT_SECONDS" from the environment, else 180 when
// "VORN_TASK_HANDLE" is set and 30 otherwise. Read at load; an unparsable
// value ends the load with exit status 1.
#ifndef THREAD_EXIT_TIMEOUT_SECONDS_H_
#define THREAD_EXIT_TIMEOUT_SECONDS_H_

#include <cstdint>

#include "base/commandlineflags.h"

BASE_DECLARE_V1_FLAG(int32_t, exit_timeout_seconds);

#endif  // THREAD_EXIT_TIMEOUT_SECONDS_H_
