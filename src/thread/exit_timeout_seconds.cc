/*
 * Computes the default of --exit_timeout_seconds from the environment while the program loads.
 */
#include "thread/exit_timeout_seconds.h"

#include <cstdint>
#include <cstdlib>

#include "base/commandlineflags.h"

namespace {

int32_t ExitTimeoutFromEnvironment() {
  // Only the variable's presence counts, so an empty value also selects 180.
  const int32_t fallback = getenv("VORN_TASK_HANDLE") != nullptr ? 180 : 30;
  return base::GetInt32FromEnv("OMBLEX_EXIT_TIMEOUT_SECONDS", fallback);
}

// Must stay above the flag: initializers in one file run in order, and the flag's default reads
// this value.
const int32_t exit_timeout_at_load = ExitTimeoutFromEnvironment();

}  // namespace

BASE_DEFINE_V1_FLAG(int32_t, "int32", exit_timeout_seconds,
                    exit_timeout_at_load,
                    "Send a `SIGTRAP` to the main thread if `exit()` takes "
                    "longer than this duration in seconds.");
