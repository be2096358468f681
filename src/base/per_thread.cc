#include "base/per_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/base/config.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/low_level_alloc.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/debugging/leak_check.h"

#if defined(ABSL_HAVE_LEAK_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr size_t kArrayBytes = PerThread::kPerThreadSlots * sizeof(void*);
static_assert(kArrayBytes == 4096, "a slot array is one 4 KiB block");
static_assert(sizeof(PerThread::CacheBucket) * PerThread::kCacheBuckets ==
                  64 * 1024,
              "the stack-page cache is 64 KiB");

// Everything here is constant-initialised: lookups may run before this
// file's dynamic initialisation.
ABSL_CONST_INIT absl::base_internal::SpinLock key_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
ABSL_CONST_INIT int32_t next_free_key = 1;
ABSL_CONST_INIT PerThread::Destructor destructors[PerThread::kPerThreadSlots] =
    {};

// The thread key plus one: 0 means that no key exists yet, whatever value
// the platform hands out.
ABSL_CONST_INIT std::atomic<uint64_t> per_thread_key{0};

pthread_key_t ThreadKey() {
  return static_cast<pthread_key_t>(
      per_thread_key.load(std::memory_order_acquire) - 1);
}

bool SetSlowPathTLS(void** data) {
  return pthread_setspecific(ThreadKey(), data) == 0;
}

}  // namespace

PerThread::CacheBucket PerThread::cache_[PerThread::kCacheBuckets];

// The forking thread is the only one left in a child; the other threads'
// entries would hand their arrays to new threads that reuse their stacks.
// The forking thread finds its own array again through the thread key.
void PerThread::ClearCacheInChild() {
  for (CacheBucket& bucket : cache_) {
    for (CacheEntry& entry : bucket.entries) {
      entry.array.store(nullptr, std::memory_order_relaxed);
      entry.page.store(0, std::memory_order_release);
    }
  }
}

void PerThread::RegisterKey(Key* key, Destructor destructor) {
  absl::base_internal::SpinLockHolder lock(&key_lock);
  if (key->load(std::memory_order_relaxed) != 0) return;
  if (next_free_key >= kPerThreadSlots) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "next_free_key < kPerThreadSlots",
                 "too many PerThread keys in use");
  }
  destructors[next_free_key] = destructor;
  key->store(next_free_key * static_cast<int32_t>(sizeof(void*)),
             std::memory_order_release);
  ++next_free_key;
}

void PerThread::CreateKey() {
  while (per_thread_key.load(std::memory_order_acquire) == 0) {
    pthread_key_t key;
    if (pthread_key_create(&key, [](void* v) {
          PerThread::KeyDest(reinterpret_cast<void**>(v));
        }) != 0) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                   "pthread_key_create(&per_thread_key, [](void *v) { "
                   "PerThread::KeyDest(reinterpret_cast<void **>(v)); }) == 0",
                   "");
    }
    uint64_t expected = 0;
    if (per_thread_key.compare_exchange_strong(
            expected, static_cast<uint64_t>(key) + 1, std::memory_order_acq_rel,
            std::memory_order_acquire)) {
      pthread_atfork(nullptr, nullptr, &PerThread::ClearCacheInChild);
    } else {
      pthread_key_delete(key);
    }
  }
}

void** PerThread::LookUpSlowPath(bool create, int first_entry, int64_t page,
                                 CacheBucket* bucket) {
  for (int i = first_entry; i < kCacheWays; ++i) {
    if (bucket->entries[i].page.load(std::memory_order_acquire) == page) {
      return bucket->entries[i].array.load(std::memory_order_relaxed);
    }
  }
  CreateKey();
  CacheEntry* free_entry = nullptr;
  for (CacheEntry& entry : bucket->entries) {
    if (entry.page.load(std::memory_order_relaxed) == 0) {
      free_entry = &entry;
      break;
    }
  }
  void** data = static_cast<void**>(pthread_getspecific(ThreadKey()));
  if (data == nullptr && create) {
    data = static_cast<void**>(
        absl::base_internal::LowLevelAlloc::Alloc(kArrayBytes));
    memset(data, 0, kArrayBytes);
    if (!SetSlowPathTLS(data)) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "SetSlowPathTLS(data)", "");
    }
  }
  if (page == 1) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "sp != 1",
                 "PerThread can't tolerate using page frame 1 in a stack");
  }
  if (data != nullptr && free_entry != nullptr) {
    int64_t expected = 0;
    if (free_entry->page.compare_exchange_strong(expected, 1,
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
      free_entry->array.store(data, std::memory_order_relaxed);
      free_entry->page.store(page, std::memory_order_release);
    }
  }
  return data;
}

void PerThread::KeyDest(void** array) {
  if (array == nullptr) return;
  Destructor local[kPerThreadSlots];
  {
    absl::base_internal::SpinLockHolder lock(&key_lock);
    memcpy(local, destructors, sizeof(local));
  }
  // Destructors that use PerThread must still find this array.
  SetSlowPathTLS(array);
  for (int pass = 0; pass < 4; ++pass) {
    bool called = false;
    for (int i = 0; i < kPerThreadSlots; ++i) {
      if (local[i] == nullptr || array[i] == nullptr) continue;
      void* value = array[i];
      array[i] = nullptr;
      local[i](value);
      called = true;
    }
    if (!called) break;
  }
  SetSlowPathTLS(nullptr);
  // A later thread on the same stack pages must never find this array.
  for (CacheBucket& bucket : cache_) {
    for (CacheEntry& entry : bucket.entries) {
      if (entry.array.load(std::memory_order_relaxed) != array) continue;
      entry.page.store(1, std::memory_order_relaxed);
      entry.array.store(nullptr, std::memory_order_relaxed);
      entry.page.store(0, std::memory_order_release);
    }
  }
  absl::base_internal::LowLevelAlloc::Free(array);
}

void PerThread::IgnoreLeakImpl(const void* object) {
  absl::IgnoreLeak(object);
#if defined(ABSL_HAVE_LEAK_SANITIZER)
  // An Abseil built without the leak checker (the packaged one) ignores
  // nothing, while this file may be built with it, by either compiler.
  __lsan_ignore_object(object);
#endif
}

namespace {

[[maybe_unused]] const bool per_thread_key_created = [] {
  PerThread::CreateKey();
  return true;
}();

}  // namespace
