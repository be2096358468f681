// Storage of the lock-free hash table: a fixed-capacity array of 64-bit slots,
// allocated once and never resized.
//
//   gtl::internal::LockFreeHashTableStorage storage(5);
//   storage.capacity();  // 8
//   storage.mask();      // 7: hash & mask() is a slot index
//
// The process-wide instance, built at load with room for four entries, is
// ProcessWideLockFreeHashTable(). Nothing in this library inserts into it or
// looks anything up.
#ifndef UTIL_GTL_LOCKFREE_HASHTABLE_INTERNAL_H_
#define UTIL_GTL_LOCKFREE_HASHTABLE_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace gtl {
namespace internal {

class LockFreeHashTableStorage {
 public:
  // Room for `requested_size` entries, rounded up to a power of two (0 gives
  // 1): capacity() slots, all 0. A size whose capacity does not fit in memory
  // is a fatal error.
  explicit LockFreeHashTableStorage(size_t requested_size);

  LockFreeHashTableStorage(const LockFreeHashTableStorage&) = delete;
  LockFreeHashTableStorage& operator=(const LockFreeHashTableStorage&) = delete;
  ~LockFreeHashTableStorage();

  uint64_t capacity() const { return array_->capacity; }
  uint64_t mask() const { return array_->mask; }
  // Slot `i`, i < capacity().
  std::atomic<uint64_t>& slot(uint64_t i) { return Slots()[i]; }
  const std::atomic<uint64_t>& slot(uint64_t i) const { return Slots()[i]; }

 private:
  // One heap block: these two words, then `capacity` slots.
  struct Array {
    uint64_t capacity;
    uint64_t mask;
  };
  static_assert(sizeof(Array) == 16, "the slots follow two 64-bit words");

  std::atomic<uint64_t>* Slots() const {
    return reinterpret_cast<std::atomic<uint64_t>*>(array_ + 1);
  }

  // Bookkeeping of the table's operations, zero until they run; none of them
  // is built here.
  [[maybe_unused]] uint64_t size_ = 0;
  [[maybe_unused]] uint64_t tombstones_ = 0;
  Array* array_ = nullptr;
};

// The process-wide table, built by a static initializer of this file with a
// requested size of 4. Never freed.
const LockFreeHashTableStorage& ProcessWideLockFreeHashTable();

}  // namespace internal
}  // namespace gtl

#endif  // UTIL_GTL_LOCKFREE_HASHTABLE_INTERNAL_H_
