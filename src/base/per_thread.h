// Process-wide per-thread slots without thread-local variables.
//
// Every thread gets a private array of kPerThreadSlots pointer-sized slots;
// a component reserves one slot number for itself, process-wide, with an
// optional destructor that runs when a thread that stored a value there
// exits. Usable on any thread and from static initializers (including those
// that run before this file's own).
//
//   ABSL_CONST_INIT PerThread::Key my_key{0};
//   if (my_key.load(std::memory_order_acquire) == 0) {
//     PerThread::RegisterKey(&my_key, &DestroyMine);
//   }
//   void** slot = PerThread::GetSlot(my_key);
//   if (*slot == nullptr) *slot = PerThread::IgnoreLeak(new Mine);
//
// Lookups take no lock and make no system call in the common case: a
// process-wide cache maps the page of the current stack to its thread's
// array. Slot arrays come from Abseil's low-level allocator.
#ifndef BASE_PER_THREAD_H_
#define BASE_PER_THREAD_H_

#include <atomic>
#include <cstdint>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"

class PerThread {
 public:
  // 512 slots of 8 bytes: one 4,096-byte array per thread. Slot 0 is never
  // handed out, so at most 511 keys exist.
  static constexpr int kPerThreadSlots = 512;

  // A key: 0 while unassigned, else the byte offset of its slot in the array.
  // Owned by the component; zero-initialise it (ABSL_CONST_INIT).
  using Key = std::atomic<int32_t>;

  // Runs at the exit of a thread whose slot holds a non-null value, with
  // that value; the slot is already cleared.
  using Destructor = void (*)(void* value);

  // Assigns a slot to `key` if it has none (rechecked under a lock, so
  // concurrent callers get one slot). `destructor` may be null. A 512th
  // distinct key is a fatal error.
  static void RegisterKey(Key* key, Destructor destructor);

  // The calling thread's slot for `key`, creating the thread's (zeroed)
  // array when it has none: never null. `key` must be registered.
  static void** GetSlot(const Key& key) {
    return reinterpret_cast<void**>(
        reinterpret_cast<char*>(LookUp(/*create=*/true)) +
        key.load(std::memory_order_relaxed));
  }

  // The value in the calling thread's slot for `key`, or null when the
  // thread has no array yet. Creates nothing.
  static void* Get(const Key& key) {
    void** array = LookUp(/*create=*/false);
    if (array == nullptr) return nullptr;
    return *reinterpret_cast<void**>(reinterpret_cast<char*>(array) +
                                     key.load(std::memory_order_relaxed));
  }

  // Hides `object` from leak checkers and returns it: per-thread objects are
  // reachable only from slot arrays, which leak checkers do not scan.
  template <typename T>
  static T* IgnoreLeak(T* object) {
    IgnoreLeakImpl(object);
    return object;
  }

  // One entry of the stack-page cache. `page` is 0 (free), 1 (being written
  // or released) or the number of a stack page (address >> 12) owned by the
  // thread whose slot array is `array`.
  struct CacheEntry {
    std::atomic<int64_t> page;
    std::atomic<void**> array;
  };
  static constexpr int kCacheBuckets = 1024;
  static constexpr int kCacheWays = 4;
  struct CacheBucket {
    CacheEntry entries[kCacheWays];
  };

  // The lookup after the two inline probes of `bucket` missed: probes the
  // entries from `first_entry`, then falls back to the thread key and caches
  // the answer when a free entry is left. Null only when `create` is false
  // and the thread has no array.
  static void** LookUpSlowPath(bool create, int first_entry, int64_t page,
                               CacheBucket* bucket);

  // Creates the process's thread key if it does not exist yet.
  static void CreateKey();

  // The thread key's destructor: runs the slot destructors of an exiting
  // thread (at most four passes) and releases its array.
  static void KeyDest(void** array);

 private:
  static void IgnoreLeakImpl(const void* object);
  static void ClearCacheInChild();

  ABSL_ATTRIBUTE_ALWAYS_INLINE static void** LookUp(bool create) {
    const uintptr_t address =
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const int64_t page = static_cast<int64_t>(address >> 12);
    const uint32_t index =
        ((static_cast<uint32_t>(page) + static_cast<uint32_t>(address >> 17)) >>
         6) %
        kCacheBuckets;
    CacheBucket* bucket = &cache_[index];
    if (ABSL_PREDICT_TRUE(
            bucket->entries[0].page.load(std::memory_order_acquire) == page)) {
      return bucket->entries[0].array.load(std::memory_order_relaxed);
    }
    if (bucket->entries[1].page.load(std::memory_order_acquire) == page) {
      return bucket->entries[1].array.load(std::memory_order_relaxed);
    }
    return LookUpSlowPath(create, 2, page, bucket);
  }

  static CacheBucket cache_[kCacheBuckets];
};

#endif  // BASE_PER_THREAD_H_
