/*
 * Defines the `mlock_style` string flag, empty unless set; its help text lists the styles.
 */
#include "base/mlock_flags.h"

#include <string>

#include "absl/flags/flag.h"

ABSL_FLAG(std::string, mlock_style, "",
          "How to lock memory: \"none\", \"startup\" (memory in use at "
          "start-up), \"all\" (all current and future memory), or file-backed "
          "pages (\"executable-all\", \"executable-hot\", \"executable\").");
