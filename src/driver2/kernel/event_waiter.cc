#include "driver2/kernel/event_waiter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "driver2/kernel/logged_error.h"
#include "util/status/status.h"

namespace platforms::kelvane::driver2 {
EventWaiter::EventWaiter(int event_fd) : event_fd_(event_fd) {}

EventWaiter::~EventWaiter() {
  if (!terminated()) {
    LOG(ERROR) << "EventWaiter was destroyed without being terminated first.";
  }
}

absl::Status EventWaiter::WaitForEvent(absl::Duration timeout) {
  if (terminated()) return absl::OkStatus();

  struct pollfd poll_fd = {};
  poll_fd.fd = event_fd_;
  poll_fd.events = POLLIN;
  const int64_t timeout_ms = absl::ToInt64Milliseconds(timeout);
  const int ret = ::poll(&poll_fd, 1, static_cast<int>(timeout_ms));
  if (ret == -1) {
    const int error = errno;
    if (error == EINTR) return absl::OkStatus();
    return LoggedInternalError(
        absl::StrFormat("Poll on event_fd=%d failed. ret=%d. errno=%s",
                        event_fd_, ret, base::StrError(error)),
        QEL_HERE);
  }
  if (ret == 0) return absl::OkStatus();
  if (ret != 1) {
    return LoggedInternalError(
        absl::StrFormat("Poll on event_fd=%d failed. ret=%d. errno=%s",
                        event_fd_, ret, base::StrError(errno)),
        QEL_HERE);
  }
  if ((poll_fd.revents & POLLIN) == 0) {
    return LoggedInternalError(
        absl::StrFormat("Poll on event_fd=%d failed. revents=%d", event_fd_,
                        poll_fd.revents),
        QEL_HERE);
  }

  uint64_t counter = 0;
  const ssize_t bytes_read = ::read(event_fd_, &counter, sizeof(counter));
  if (bytes_read == static_cast<ssize_t>(sizeof(counter))) {
    return absl::OkStatus();
  }
  const int error = errno;
  if (bytes_read == -1 && error == EAGAIN) return absl::OkStatus();
  return LoggedInternalError(
      absl::StrFormat("Read from event_fd=%d. failed. bytes_read=%d. errno=%s",
                      event_fd_, static_cast<int>(bytes_read),
                      base::StrError(error)),
      QEL_HERE);
}

absl::Status EventWaiter::InterruptOnce() {
  const uint64_t one = 1;
  const ssize_t ret = ::write(event_fd_, &one, sizeof(one));
  if (ret < 0) {
    const int error = errno;
    return LoggedInternalError(
        absl::StrFormat("Write to event_fd=%d failed. ret=%d. errno=%s",
                        event_fd_, static_cast<int>(ret),
                        base::StrError(error)),
        QEL_HERE);
  }
  if (ret == 0) {
    return LoggedInternalError(
        absl::StrFormat("Unable to write to event_fd=%d. errno=%s", event_fd_,
                        base::StrError(errno)),
        QEL_HERE);
  }
  return absl::OkStatus();
}

absl::Status EventWaiter::Terminate() {
  // One exchange, so that concurrent calls write the interrupt only once.
  if (terminated_.exchange(true, std::memory_order_acq_rel)) {
    LOG(WARNING)
        << "EventWaiter was already terminated when Terminate() is called.";
    return absl::OkStatus();
  }
  termination_.Notify();
  return InterruptOnce();
}

bool EventWaiter::SleepUnlessTerminated(absl::Duration timeout) {
  return termination_.WaitForNotificationWithTimeout(timeout);
}

}  // namespace platforms::kelvane::driver2
