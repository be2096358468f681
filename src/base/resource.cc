/*
 * Gives the address-space flag its storage and its default, unlimited.
 */
#include "base/resource.h"

#include <cstdint>

#include "absl/flags/flag.h"

ABSL_FLAG(int32_t, virtual_memory_limit_mb, 0,
          "Limit of the process's address space in MB; 0 or less means "
          "unlimited.");
