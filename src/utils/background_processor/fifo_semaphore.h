// A counting semaphore that grants waiters strictly in arrival order: a
// waiter asking for many units is never overtaken by a later one asking for
// fewer.
#ifndef UTILS_BACKGROUND_PROCESSOR_FIFO_SEMAPHORE_H_
#define UTILS_BACKGROUND_PROCESSOR_FIFO_SEMAPHORE_H_

#include <cstdint>
#include <list>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace hardware::vorels::qel::utils {

class FifoSemaphore {
 public:
  FifoSemaphore() = default;
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;
  // Waiters still queued are dropped without being woken; destroy the
  // semaphore only when nobody waits on it.
  ~FifoSemaphore() = default;

  // Adds `units` and wakes the queued waiters, first come first served, as
  // long as the units cover the first of them.
  void Release(int64_t units);
  // Blocks until `units` (>= 1) have been granted to this caller.
  void Acquire(int64_t units);

 private:
  struct Waiter {
    int64_t units;  // -1 once granted
    absl::CondVar cv;
  };

  absl::Mutex mutex_;
  int64_t available_ ABSL_GUARDED_BY(mutex_) = 0;
  int64_t requested_ ABSL_GUARDED_BY(mutex_) = 0;
  std::list<Waiter*> waiters_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_BACKGROUND_PROCESSOR_FIFO_SEMAPHORE_H_
