#include "utils/background_processor/background_processor.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

namespace hardware::vorels::qel::utils {

absl::StatusOr<std::unique_ptr<QelBackgroundProcessor>>
QelBackgroundProcessor::Create() {
  const int epoll_fd = epoll_create(1);
  if (epoll_fd < 0) {
    return util::InternalError(
        absl::StrFormat("epoll_create failed with errno (%d)", errno),
        QEL_HERE);
  }
  std::unique_ptr<QelBackgroundProcessor> processor(
      new QelBackgroundProcessor(epoll_fd));

  // Everything the destructor needs to stop the thread is acquired here, so
  // that stopping cannot fail for want of a descriptor.
  processor->terminator_ = QelBackgroundTask::CreateTerminatorTask();
  absl::Status status = processor->terminator_->CreateEventDescriptor();
  if (!status.ok()) return util::StatusBuilder(std::move(status), QEL_HERE);
  {
    absl::MutexLock lock(&processor->mutex_);
    status = processor->Register(processor->terminator_);
  }
  if (!status.ok()) return util::StatusBuilder(std::move(status), QEL_HERE);

  const int error =
      pthread_create(&processor->thread_, nullptr,
                     &QelBackgroundProcessor::ThreadMain, processor.get());
  if (error != 0) {
    return util::InternalError(
        absl::StrFormat("pthread_create failed with errno (%d)", error),
        QEL_HERE);
  }
  processor->thread_started_ = true;
  return processor;
}

QelBackgroundProcessor::QelBackgroundProcessor(int epoll_fd)
    : epoll_fd_(epoll_fd) {}

QelBackgroundProcessor::~QelBackgroundProcessor() {
  if (thread_started_) {
    VLOG(5) << "QelBackgroundProcessor: Scheduling terminator task.";
    // The event descriptor exists since Create: arming only adds to its
    // counter.
    absl::Status status = terminator_->Arm();
    if (!status.ok()) {
      LOG(FATAL) << "Scheduling terminator task failed - "
                 << util::StatusToString(status);
    }
    pthread_join(thread_, nullptr);
  }
  if (close(epoll_fd_) != 0) {
    LOG(ERROR) << "close failed with errno (" << errno << ")";
  }
}

void* QelBackgroundProcessor::ThreadMain(void* processor) {
  static_cast<QelBackgroundProcessor*>(processor)->Run();
  return nullptr;
}

absl::Status QelBackgroundProcessor::Schedule(
    const std::shared_ptr<QelBackgroundTask>& task) {
  if (task == nullptr) {
    return util::InvalidArgumentError(
        "QelBackgroundProcessor failed to schedule the task. Function "
        "argument task is nullptr.",
        QEL_HERE);
  }
  VLOG(5) << "QelBackgroundProcessor: Schedule task: " << task.get();
  absl::MutexLock lock(&mutex_);
  if (unreleased_.erase(task.get()) != 0) Release(task.get()).IgnoreError();
  if (!task->IsIdle()) {
    return util::FailedPreconditionError(
        "Task cannot be scheduled. It might be already scheduled or running.",
        QEL_HERE);
  }
  VLOG(5) << "QelBackgroundProcessor: Prepare task: " << task.get();
  absl::Status status = task->Arm();
  if (!status.ok()) return util::StatusBuilder(std::move(status), QEL_HERE);
  return Register(task);
}

absl::Status QelBackgroundProcessor::Register(
    const std::shared_ptr<QelBackgroundTask>& task) {
  epoll_event event = {};
  event.events = task->IsOneShot() ? (EPOLLIN | EPOLLONESHOT) : EPOLLIN;
  event.data.ptr = task.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, task->GetFd(), &event) != 0) {
    return util::InternalError(
        absl::StrFormat("epoll_ctl failed with errno (%d)", errno), QEL_HERE);
  }
  tasks_[task.get()] = Scheduling{task, ++schedulings_};
  task->SetState(QelBackgroundTask::kScheduled);
  return absl::OkStatus();
}

absl::Status QelBackgroundProcessor::Release(QelBackgroundTask* task) {
  if (task == nullptr) {
    return util::InvalidArgumentError(
        "QelBackgroundProcessor failed to release the task. Function "
        "argument task is nullptr.",
        QEL_HERE);
  }
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, task->GetFd(), nullptr) != 0) {
    return util::InternalError(
        absl::StrFormat(
            "Failed to cancel task. epoll_ctl failed with errno (%d)", errno),
        QEL_HERE);
  }
  return absl::OkStatus();
}

absl::Status QelBackgroundProcessor::Cancel(
    const std::shared_ptr<QelBackgroundTask>& task) {
  if (task == nullptr) {
    return util::InvalidArgumentError(
        "QelBackgroundProcessor failed to cancel the task. Function argument "
        "task is nullptr.",
        QEL_HERE);
  }
  VLOG(5) << "QelBackgroundProcessor: Cancel task: " << task.get();
  const bool from_body = pthread_equal(pthread_self(), thread_);
  // The run mutex is this very thread's until the body returns.
  if (from_body && running_ == task.get()) {
    return util::FailedPreconditionError(
        "Task cannot be cancelled from its own body.", QEL_HERE);
  }
  // Bodies run only on this processor's thread: a body that cancels another
  // task knows that no run of it is in progress, and none starts before the
  // cancel is done. So its bodies cancel one another, in any pattern,
  // without taking a run mutex while they hold one.
  std::optional<absl::MutexLock> run_lock;
  if (!from_body) run_lock.emplace(task->RunMutex());
  if (task->GetType() == QelBackgroundTask::kImmediate) {
    return util::InvalidArgumentError("Cannot cancel an immediate task.",
                                      QEL_HERE);
  }
  absl::MutexLock lock(&mutex_);
  if (tasks_.erase(task.get()) == 0) return absl::OkStatus();
  task->SetState(QelBackgroundTask::kIdle);
  absl::Status status = Release(task.get());
  if (!status.ok()) {
    // Still registered and level-triggered: silence it, and keep it alive
    // so that the thread can consume what still fires and retry the
    // removal, instead of waking for it without end.
    task->StartTimer(0).IgnoreError();
    task->ConsumeEvent();
    unreleased_[task.get()] = task;
    return util::StatusBuilder(std::move(status), QEL_HERE);
  }
  return absl::OkStatus();
}

void QelBackgroundProcessor::Run() {
  for (;;) {
    epoll_event event = {};
    const int result = epoll_wait(epoll_fd_, &event, 1, -1);
    if (result == -1 && errno == EINTR) continue;
    if (result != 1) {
      LOG(ERROR) << "QelBackgroundProcessor: Epoll failed with return value "
                 << result << " and errno " << errno;
      return;
    }
    if (event.events != EPOLLIN) continue;
    void* const address = event.data.ptr;
    VLOG(5) << "QelBackgroundProcessor: Received task: " << address;

    // The address is only a key until the map yields a reference: the task
    // may have been cancelled and destroyed since the event was queued.
    std::shared_ptr<QelBackgroundTask> task;
    uint64_t scheduling = 0;
    {
      absl::MutexLock lock(&mutex_);
      auto it = tasks_.find(static_cast<QelBackgroundTask*>(address));
      if (it == tasks_.end()) {
        auto unreleased =
            unreleased_.find(static_cast<QelBackgroundTask*>(address));
        if (unreleased != unreleased_.end()) {
          unreleased->second->ConsumeEvent();
          if (Release(unreleased->second.get()).ok()) {
            unreleased_.erase(unreleased);
          }
        }
        continue;
      }
      task = it->second.task;
      scheduling = it->second.scheduling;
    }
    if (task->IsTerminator()) return;

    absl::MutexLock run_lock(task->RunMutex());
    {
      absl::MutexLock lock(&mutex_);
      // Cancelled, and perhaps scheduled again, while this thread waited for
      // the run mutex: the event belongs to a scheduling that is over, and
      // the expiration is left to the current one.
      auto it = tasks_.find(task.get());
      if (it == tasks_.end() || it->second.scheduling != scheduling) continue;
      // The event may be a stale one of a task cancelled before this thread
      // looked it up, whose address a new task now has: only a descriptor
      // that fired runs its task. Read under the run mutex, the expiration
      // is one of the scheduling that runs.
      if (task->ConsumeEvent() == 0) continue;
      if (task->IsOneShot()) {
        tasks_.erase(it);
        absl::Status status = Release(task.get());
        if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
      }
    }
    task->SetState(QelBackgroundTask::kRunning);
    VLOG(5) << "QelBackgroundProcessor:  Run task: " << task.get();
    running_ = task.get();
    task->Run();
    running_ = nullptr;
    if (task->IsOneShot()) {
      task->SetState(QelBackgroundTask::kDone);
      VLOG(5) << "QelBackgroundProcessor: Notify task: " << task.get();
      task->NotifyCompletion();
    } else {
      task->SetState(QelBackgroundTask::kScheduled);
    }
  }
}

}  // namespace hardware::vorels::qel::utils
