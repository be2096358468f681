// --lock_buildid: lock in memory the parts of the program image needed to
// read its build id. Read by nobody in this library.
#ifndef THIRD_PARTY_PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_
#define THIRD_PARTY_PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, lock_buildid);

#endif  // THIRD_PARTY_PROGRAM_IMAGE_REMAPPER_CLASSIFIED_SECTIONS_H_
