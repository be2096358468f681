/*
 * Checks the slot storage through its public accessors: the rounding of sizes, zeroed slots,
 * independent slots, the shared instance and the fatal size checks. ExpectEmpty serves both fresh
 * tables and the process-wide one, which no test here writes to, so the order of the tests does
 * not matter.
 */
#include "util/gtl/lockfree_hashtable_internal.h"

#include <cstddef>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace gtl {
namespace internal {
namespace {

void ExpectEmpty(const LockFreeHashTableStorage& table) {
  for (uint64_t i = 0; i < table.capacity(); ++i) {
    EXPECT_EQ(table.slot(i).load(), 0u) << "slot " << i;
  }
}

TEST(LockFreeHashTableStorage, RoundsTheSizeUpToAPowerOfTwo) {
  struct Case {
    size_t requested;
    uint64_t capacity;
  };
  // The rows sit on and just beside powers of two. Zero gives one slot, so mask() is 0 and index 0
  // is still valid.
  const Case kCases[] = {
      {0, 1},       {1, 1},       {2, 2},
      {3, 4},       {4, 4},       {5, 8},
      {7, 8},       {8, 8},       {9, 16},
      {1000, 1024}, {1025, 2048}, {(size_t{1} << 20) + 1, size_t{1} << 21},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("requested ", c.requested));
    LockFreeHashTableStorage table(c.requested);
    EXPECT_EQ(table.capacity(), c.capacity);
    EXPECT_EQ(table.mask(), c.capacity - 1);
    ExpectEmpty(table);
  }
}

TEST(LockFreeHashTableStorage, SlotsHoldWhatIsStored) {
  LockFreeHashTableStorage table(8);
  // A full pass of distinct values before any is read back, so that slots sharing storage would
  // show.
  for (uint64_t i = 0; i < table.capacity(); ++i) table.slot(i).store(i + 100);
  for (uint64_t i = 0; i < table.capacity(); ++i) {
    EXPECT_EQ(table.slot(i).load(), i + 100);
  }
}

TEST(LockFreeHashTableStorage, ProcessWideTableHasRoomForFour) {
  const LockFreeHashTableStorage& table = ProcessWideLockFreeHashTable();
  EXPECT_EQ(&table, &ProcessWideLockFreeHashTable());
  EXPECT_EQ(table.capacity(), 4u);
  EXPECT_EQ(table.mask(), 3u);
  ExpectEmpty(table);
}

TEST(LockFreeHashTableStorageDeathTest, SizesBeyondMemoryAreFatal) {
  // The child process starts the test binary afresh instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No power of two above it fits in 64 bits.
  EXPECT_DEATH(LockFreeHashTableStorage((size_t{1} << 63) + 1),
               "Check failed: max_size >= 1u");
  // A power of two whose slots would wrap the byte count.
  EXPECT_DEATH(LockFreeHashTableStorage((size_t{1} << 60) + 1),
               "Check failed: max_size <= ");
}

}  // namespace
}  // namespace internal
}  // namespace gtl
