/*
 * Defines the `nsscache_timeout` flag, in whole seconds, with default 2.
 */
#include "base/nsscache.h"

#include <cstdint>

#include "absl/flags/flag.h"

ABSL_FLAG(int32_t, nsscache_timeout, 2,
          "Seconds that name-service cache entries live; below 0 means no "
          "limit.");
