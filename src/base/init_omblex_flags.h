// Registry flags of process start-up: --chroot and --silent_init. Read by
// nobody in this library (it has no start-up sequence).
#ifndef BASE_INIT_OMBLEX_FLAGS_H_
#define BASE_INIT_OMBLEX_FLAGS_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, chroot);
ABSL_DECLARE_FLAG(bool, silent_init);

#endif  // BASE_INIT_OMBLEX_FLAGS_H_
