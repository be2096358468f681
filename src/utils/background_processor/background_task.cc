/*
 * Builds tasks around one descriptor each, a timerfd for periodic tasks and an eventfd for
 * immediate ones, so a processor can wait for either kind in the same way. Arm makes the
 * descriptor fire, at once or after the period, and ConsumeEvent drains it so that it can fire
 * again. fd_mutex_ guards the descriptor and the timer setting, while the state is a separate
 * atomic that takes no lock.
 */
#include "utils/background_processor/background_task.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <utility>

#include "absl/strings/str_format.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::utils {

std::shared_ptr<QelBackgroundTask> QelBackgroundTask::CreatePeriodicTask(
    absl::AnyInvocable<void()> body, uint64_t period_us, bool one_shot) {
  // The constructor is private, so std::make_shared could not call it; plain new inside a member
  // can.
  return std::shared_ptr<QelBackgroundTask>(new QelBackgroundTask(
      kPeriodic, std::move(body), period_us, one_shot, /*terminator=*/false));
}

std::shared_ptr<QelBackgroundTask> QelBackgroundTask::CreateTerminatorTask() {
  return std::shared_ptr<QelBackgroundTask>(
      new QelBackgroundTask(kImmediate, nullptr, /*period_us=*/0,
                            /*one_shot=*/false, /*terminator=*/true));
}

QelBackgroundTask::QelBackgroundTask(Type type, absl::AnyInvocable<void()> body,
                                     uint64_t period_us, bool one_shot,
                                     bool terminator)
    : type_(type),
      period_us_(period_us),
      one_shot_(one_shot),
      terminator_(terminator),
      body_(std::move(body)) {}

QelBackgroundTask::~QelBackgroundTask() {
  absl::MutexLock lock(&fd_mutex_);
  if (fd_ >= 0) close(fd_);
}

absl::Status QelBackgroundTask::StartTimer(uint64_t period_us) {
  if (type_ != kPeriodic) {
    return util::FailedPreconditionError("Only periodic tasks have timers.",
                                         QEL_HERE);
  }
  absl::MutexLock lock(&fd_mutex_);
  timespec first;
  first.tv_sec = static_cast<time_t>(period_us / 1000000);
  // The remainder below one second becomes nanoseconds: 2,500,000 us gives tv_sec 2 and tv_nsec
  // 500,000,000, so tv_nsec stays under the 1,000,000,000 limit of the kernel.
  first.tv_nsec = static_cast<long>((period_us % 1000000) * 1000);  // NOLINT
  timer_spec_.it_value = first;
  // A zero interval makes the timer expire once. A zero it_value, from a period of 0, disarms it
  // instead.
  timer_spec_.it_interval = one_shot_ ? timespec{0, 0} : first;
  if (fd_ < 0) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    if (fd_ < 0) {
      return util::InternalError(
          absl::StrFormat("timerfd_create failed with errno (%d)", errno),
          QEL_HERE);
    }
  }
  // Flags of 0 make the first expiry relative to now. Setting a running timer replaces its old
  // schedule, so a restart needs no new descriptor.
  if (timerfd_settime(fd_, 0, &timer_spec_, nullptr) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(fd_);
    fd_ = -1;
    return util::InternalError(
        absl::StrFormat("timerfd_settime failed with errno (%d)", error),
        QEL_HERE);
  }
  return absl::OkStatus();
}

absl::Status QelBackgroundTask::CreateEventDescriptor() {
  absl::MutexLock lock(&fd_mutex_);
  if (fd_ >= 0) return absl::OkStatus();
  // Non-blocking: a write near overflow and a read of a counter that is 0
  // return at once instead of stalling the caller or the processor thread.
  const int fd = eventfd(0, EFD_NONBLOCK);
  if (fd < 0) {
    return util::InternalError(
        absl::StrFormat("eventfd failed with errno (%d)", errno), QEL_HERE);
  }
  fd_ = fd;
  return absl::OkStatus();
}

absl::Status QelBackgroundTask::Arm() {
  if (type_ == kPeriodic) return StartTimer(period_us_);
  absl::Status status = CreateEventDescriptor();
  if (!status.ok()) return status;
  const uint64_t one = 1;
  // Taken only after CreateEventDescriptor has returned, since that method locks the same
  // non-reentrant mutex.
  absl::MutexLock lock(&fd_mutex_);
  // A full counter is readable already: armed all the same.
  if (write(fd_, &one, sizeof(one)) != sizeof(one) && errno != EAGAIN) {
    return util::InternalError(
        absl::StrFormat("eventfd write failed with errno (%d)", errno),
        QEL_HERE);
  }
  return absl::OkStatus();
}

uint64_t QelBackgroundTask::ConsumeEvent() {
  absl::MutexLock lock(&fd_mutex_);
  uint64_t count = 0;
  // A timer that expired three times since the last read yields 3 in one call, so missed periods
  // arrive as a count, not as separate events.
  if (read(fd_, &count, sizeof(count)) != sizeof(count)) return 0;
  return count;
}

bool QelBackgroundTask::IsIdle() const {
  // One load, so both comparisons judge the same state even if another thread changes it
  // meanwhile.
  const State state = state_.load();
  return state == kIdle || state == kDone;
}

int QelBackgroundTask::GetFd() const {
  absl::MutexLock lock(&fd_mutex_);
  return fd_;
}

void QelBackgroundTask::SetFd(int fd) {
  absl::MutexLock lock(&fd_mutex_);
  fd_ = fd;
}

itimerspec QelBackgroundTask::GetTimerSpec() const {
  absl::MutexLock lock(&fd_mutex_);
  return timer_spec_;
}

void QelBackgroundTask::Run() {
  // The terminator has an empty body, and invoking an empty AnyInvocable is undefined.
  if (body_) body_();
}

void QelBackgroundTask::NotifyCompletion() { completion_.Release(1); }

}  // namespace hardware::vorels::qel::utils
