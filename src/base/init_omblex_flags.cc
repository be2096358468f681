/*
 * Defines two start-up flags and registers them with Abseil's flag registry.
 */
#include "base/init_omblex_flags.h"

#include <string>

#include "absl/flags/flag.h"

ABSL_FLAG(std::string, chroot, "",
          "When running as root, change root to this directory at start-up.");
ABSL_FLAG(bool, silent_init, true, "Log no message at initialisation.");
