/*
 * Defines the boolean flag --lock_buildid, which is on unless --nolock_buildid is given.
 */
#include "third_party/program_image_remapper/classified_sections.h"

#include "absl/flags/flag.h"

ABSL_FLAG(bool, lock_buildid, true,
          "Lock in memory the parts of the program image needed to read its "
          "build id.");
