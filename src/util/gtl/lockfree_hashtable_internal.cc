#include "util/gtl/lockfree_hashtable_internal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "absl/numeric/bits.h"
#include "base/logging.h"

namespace gtl {
namespace internal {
namespace {

// 0 for sizes whose power of two does not fit in 64 bits, so the check on
// the capacity catches them.
uint64_t RoundUpToPowerOfTwo(uint64_t n) {
  if (n <= 1) return 1;
  if (absl::has_single_bit(n)) return n;
  if (n > (uint64_t{1} << 63)) return 0;
  return absl::bit_ceil(n);
}

}  // namespace

LockFreeHashTableStorage::LockFreeHashTableStorage(size_t requested_size) {
  const uint64_t max_size = RoundUpToPowerOfTwo(requested_size);
  CHECK_GE(max_size, 1u);
  CHECK_EQ((max_size - 1) & max_size, 0u);
  // The byte count below must not wrap.
  CHECK_LE(max_size, (std::numeric_limits<size_t>::max() - sizeof(Array)) /
                         sizeof(std::atomic<uint64_t>));
  void* block =
      ::operator new(sizeof(Array) + max_size * sizeof(std::atomic<uint64_t>));
  array_ = new (block) Array{max_size, max_size - 1};
  std::atomic<uint64_t>* slots = Slots();
  for (uint64_t i = 0; i < max_size; ++i) {
    new (&slots[i]) std::atomic<uint64_t>(0);
  }
}

LockFreeHashTableStorage::~LockFreeHashTableStorage() {
  // Array and the atomics are trivially destructible.
  ::operator delete(array_);
}

namespace {
// The word kept beside the process-wide table; cleared before it is built.
uint64_t process_wide_table_word = 0;
}  // namespace

const LockFreeHashTableStorage& ProcessWideLockFreeHashTable() {
  static const LockFreeHashTableStorage* const table = [] {
    process_wide_table_word = 0;
    return new LockFreeHashTableStorage(4);
  }();
  return *table;
}

namespace {
// Builds the table at load.
[[maybe_unused]] const LockFreeHashTableStorage& built_at_load =
    ProcessWideLockFreeHashTable();
}  // namespace

}  // namespace internal
}  // namespace gtl
