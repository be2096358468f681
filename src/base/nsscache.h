// --nsscache_timeout: lifetime of name-service cache entries. Read by nobody
// in this library.
#ifndef BASE_NSSCACHE_H_
#define BASE_NSSCACHE_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, nsscache_timeout);

#endif  // BASE_NSSCACHE_H_
