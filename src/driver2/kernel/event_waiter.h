// EventWaiter: lets a ring reader's thread sleep on the eventfd that the
// driver signals when the firmware has written entries, with a time limit,
// and lets another thread wake it (InterruptOnce) or stop it (Terminate).
//
//   EventWaiter waiter(event_fd);                // borrows event_fd
//   CHECK_OK(waiter.InterruptOnce());            // the first wait returns
//   while (true) {
//     CHECK_OK(waiter.WaitForEvent(absl::Seconds(5)));
//     Drain();
//     if (waiter.terminated()) break;
//   }
//   // elsewhere: waiter.Terminate();
//
// The eventfd is an ordinary (non-semaphore) eventfd: a wake-up consumes
// every signal that arrived before it. No wake-up is lost: an interrupt
// written before the reader reaches its wait makes that wait return at once.
// Every failure status is logged at ERROR with the stack trace where it is
// made.
#ifndef DRIVER2_KERNEL_EVENT_WAITER_H_
#define DRIVER2_KERNEL_EVENT_WAITER_H_

#include <atomic>

#include "absl/status/status.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace platforms::kelvane::driver2 {

class EventWaiter {
 public:
  // Borrows `event_fd`: the waiter never closes it.
  explicit EventWaiter(int event_fd);
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;
  // Logs an ERROR when the waiter was never terminated.
  ~EventWaiter();

  // Returns OK at once when terminated. Otherwise waits until the eventfd is
  // readable (and then resets its counter), `timeout` passes (truncated to
  // whole milliseconds), or the wait is interrupted by a signal; OK in all
  // these cases. INTERNAL when poll or the read fails or the descriptor
  // reports an error.
  absl::Status WaitForEvent(absl::Duration timeout);

  // Makes the eventfd readable once, waking the current or the next wait.
  // INTERNAL when the write fails.
  absl::Status InterruptOnce();

  // Marks the waiter terminated (release) and interrupts it. A second call
  // logs a WARNING, writes nothing and returns OK.
  absl::Status Terminate();

  // Sleeps up to `timeout` unless the waiter is or becomes terminated, which
  // ends the sleep at once; true when terminated. Device events do not end
  // it.
  bool SleepUnlessTerminated(absl::Duration timeout);

  // Acquire load of the terminated flag.
  bool terminated() const {
    return terminated_.load(std::memory_order_acquire);
  }

  int event_fd() const { return event_fd_; }

 private:
  std::atomic<bool> terminated_{false};
  // Notified by the Terminate that set terminated_.
  absl::Notification termination_;
  const int event_fd_;
};

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_KERNEL_EVENT_WAITER_H_
