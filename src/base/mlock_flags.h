// --mlock_style: how the process locks its memory. Read by nobody in this
// library.
#ifndef BASE_MLOCK_FLAGS_H_
#define BASE_MLOCK_FLAGS_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, mlock_style);

#endif  // BASE_MLOCK_FLAGS_H_
