/*
 * Replaces the global operator new and delete with malloc and free, counting calls in one atomic
 * that AllocationCount reads.
 */
#include "testing/allocation_counter/allocation_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// GCC cannot see that the replaced pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion and abort.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qel_testing {

int64_t AllocationCount() { return allocations.load(); }

}  // namespace qel_testing
