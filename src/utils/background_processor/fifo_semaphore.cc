/*
 * Hands out units under one mutex: a blocked Acquire queues a node from its own stack, and Release
 * deducts the units on its behalf before waking it.
 */
#include "utils/background_processor/fifo_semaphore.h"

namespace hardware::vorels::qel::utils {

void FifoSemaphore::Release(int64_t units) {
  absl::MutexLock lock(&mutex_);
  available_ += units;
  while (!waiters_.empty()) {
    Waiter* first = waiters_.front();
    if (available_ < first->units) break;
    available_ -= first->units;
    requested_ -= first->units;
    first->units = -1;
    first->cv.Signal();
    waiters_.pop_front();
  }
}

void FifoSemaphore::Acquire(int64_t units) {
  absl::MutexLock lock(&mutex_);
  // Checking the queue first keeps a newcomer from overtaking earlier waiters.
  if (waiters_.empty() && available_ >= units) {
    available_ -= units;
    return;
  }
  Waiter waiter{units, {}};
  requested_ += units;
  waiters_.push_back(&waiter);
  while (waiter.units != -1) waiter.cv.Wait(&mutex_);
}

}  // namespace hardware::vorels::qel::utils
