// Tuning flags of memory blocks; registered for command-line compatibility.
#include <cstdint>

#include "absl/flags/flag.h"

// Abseil's parser rejects undefined flags, so without this definition a command line that sets it
// would fail.
ABSL_FLAG(uint64_t, mmappedmemblock_munmap_pages_per_call, 0,
          "Number of pages to pass to each call of munmap when destroying an "
          "MMappedMemBlock. Set to 0 to pass the whole region to munmap in one "
          "call (default behaviour).");
// The unsigned type makes Abseil refuse a negative count at parsing.
ABSL_FLAG(uint64_t, mmappedmemblock_madvdontneed_pages_per_call, 0,
          "Number of pages to pass to each call of madvise when releasing the "
          "memory held by MMappedMemBlock. Set to 0 to pass the whole region "
          "tomadvise in one call (default behaviour).");
