/*
 * Checks the condition before the deadline, so one that already holds succeeds even with a zero
 * timeout.
 */
#include "testing/wait.h"

#include <functional>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace qel_testing {

bool WaitFor(const std::function<bool()>& condition, absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  while (!condition()) {
    if (absl::Now() > deadline) return false;
    absl::SleepFor(absl::Milliseconds(1));
  }
  return true;
}

}  // namespace qel_testing
