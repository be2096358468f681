/*
 * Defines and registers the timeout flag, five minutes by default.
 */
#include "base/coredump_flags.h"

#include <cstdint>

#include "absl/flags/flag.h"

ABSL_FLAG(int32_t, coredump_timeout, 300,
          "Seconds allowed for writing a core dump.");
