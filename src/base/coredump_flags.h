// --coredump_timeout: seconds allowed for writing a core dump. Read by nobody
// in this library.
#ifndef BASE_COREDUMP_FLAGS_H_
#define BASE_COREDUMP_FLAGS_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, coredump_timeout);

#endif  // BASE_COREDUMP_FLAGS_H_
