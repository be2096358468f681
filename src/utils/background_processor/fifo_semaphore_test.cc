#include "utils/background_processor/fifo_semaphore.h"

#include <thread>  // NOLINT(build/c++11)

#include "gtest/gtest.h"

namespace hardware::vorels::qel::utils {
namespace {

TEST(FifoSemaphore, ReleasedUnitsAccumulate) {
  FifoSemaphore semaphore;
  semaphore.Release(1);
  semaphore.Release(2);
  semaphore.Acquire(3);  // would block for ever if a unit were lost
}

TEST(FifoSemaphore, WaiterWakesOnceItsUnitsAreReleased) {
  FifoSemaphore semaphore;
  std::thread waiter([&] { semaphore.Acquire(2); });
  semaphore.Release(1);
  semaphore.Release(1);
  waiter.join();
  semaphore.Release(1);
  semaphore.Acquire(1);  // nothing left over from the waiter's two
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
