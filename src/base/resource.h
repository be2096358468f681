// --virtual_memory_limit_mb: the address-space limit of the process. Read by
// nobody in this library.
#ifndef BASE_RESOURCE_H_
#define BASE_RESOURCE_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);

#endif  // BASE_RESOURCE_H_
