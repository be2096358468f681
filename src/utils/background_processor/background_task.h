// QelBackgroundTask: a unit of work for QelBackgroundProcessor, a callable
// with the descriptor that tells the processor when to run it.
//
// A periodic task owns a timer descriptor that expires after its period
// (and, unless one-shot, every period after that); the terminator owns an
// event descriptor that becomes readable when it is armed. Tasks are always
// held through std::shared_ptr: the creator keeps one reference and the
// processor another while the task is scheduled.
//
//   auto task = QelBackgroundTask::CreatePeriodicTask(
//       [] { ReportMetrics(); }, /*period_us=*/86'400'000'000,
//       /*one_shot=*/false);
//   RETURN_IF_ERROR(processor->Schedule(task));
//
// The task never changes its own state; the processor moves it:
// kIdle -> kScheduled (Schedule) -> kRunning (its descriptor fired) ->
// kScheduled again, or kDone after a one-shot run; kScheduled -> kIdle
// (Cancel). The descriptor is created by the first Arm and kept until the
// task is destroyed.
#ifndef UTILS_BACKGROUND_PROCESSOR_BACKGROUND_TASK_H_
#define UTILS_BACKGROUND_PROCESSOR_BACKGROUND_TASK_H_

#include <sys/timerfd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "utils/background_processor/fifo_semaphore.h"

namespace hardware::vorels::qel::utils {

class QelBackgroundProcessor;

class QelBackgroundTask {
 public:
  enum State : int32_t {
    kIdle = 0,       // not scheduled: after creation and after a cancel
    kScheduled = 1,  // waiting for its descriptor
    kRunning = 2,    // the body runs on the processor thread
    kDone = 3,       // a one-shot task has run
  };
  enum Type : int32_t { kImmediate = 0, kPeriodic = 1 };

  // A task that runs `body` on the processor thread `period_us`
  // microseconds after it is scheduled and, unless `one_shot`, every
  // `period_us` after that. A period of 0 never fires.
  static std::shared_ptr<QelBackgroundTask> CreatePeriodicTask(
      absl::AnyInvocable<void()> body, uint64_t period_us, bool one_shot);
  // The immediate task, without a body, that stops a processor's thread.
  static std::shared_ptr<QelBackgroundTask> CreateTerminatorTask();

  QelBackgroundTask(const QelBackgroundTask&) = delete;
  QelBackgroundTask& operator=(const QelBackgroundTask&) = delete;
  // Closes the descriptor, if any.
  ~QelBackgroundTask();

  // Prepares the descriptor so that the processor sees the task fire: a
  // periodic task (re)starts its timer with its period; an immediate task
  // creates its event descriptor if needed (INTERNAL "eventfd failed with
  // errno (%d)" when that fails) and adds 1 to its counter (INTERNAL
  // "eventfd write failed with errno (%d)" when the write fails; a counter
  // too full to take it is readable already and counts as armed).
  absl::Status Arm();

  // Periodic tasks only (else FAILED_PRECONDITION "Only periodic tasks have
  // timers.", nothing touched): sets the timer to first expire `period_us`
  // from now and then, unless one-shot, every `period_us`. The timer
  // descriptor is created on first use (CLOCK_MONOTONIC, non-blocking) and
  // reused after. Failures are INTERNAL "timerfd_create failed with errno
  // (%d)" or "timerfd_settime failed with errno (%d)"; after the latter the
  // descriptor is closed and forgotten.
  absl::Status StartTimer(uint64_t period_us);

  // Reads and returns the 8-byte counter of the descriptor (timer
  // expirations or event count), which empties it; 0 when the read fails.
  // 0 when the descriptor has not fired (or the read fails); never blocks.
  uint64_t ConsumeEvent();

  // The task may be scheduled: it is kIdle or kDone.
  bool IsIdle() const;
  State GetState() const { return state_.load(); }
  void SetState(State state) { state_.store(state); }
  Type GetType() const { return type_; }
  // The timer or event descriptor, -1 while the task has none.
  int GetFd() const;
  // Hands `fd` to the task, which closes it on destruction.
  void SetFd(int fd);
  // The timer setting last given to the kernel.
  itimerspec GetTimerSpec() const;
  bool IsOneShot() const { return one_shot_; }
  bool IsTerminator() const { return terminator_; }

  // Held by the processor around a run and around a cancel made off its
  // thread. Lock order: a task's run mutex before the processor's mutex.
  absl::Mutex* RunMutex() ABSL_LOCK_RETURNED(run_mutex_) { return &run_mutex_; }
  // Calls the body (nothing for the terminator).
  void Run();
  // Releases one unit of the completion semaphore; the processor calls it
  // after each run of a one-shot task.
  void NotifyCompletion();

 private:
  friend class QelBackgroundProcessor;

  QelBackgroundTask(Type type, absl::AnyInvocable<void()> body,
                    uint64_t period_us, bool one_shot, bool terminator);

  // Immediate tasks: creates the event descriptor, unsignalled, unless the
  // task has one.
  absl::Status CreateEventDescriptor();

  std::atomic<State> state_{kIdle};
  const Type type_;
  itimerspec timer_spec_ ABSL_GUARDED_BY(fd_mutex_) = {};
  const uint64_t period_us_;
  const bool one_shot_;
  const bool terminator_;
  int fd_ ABSL_GUARDED_BY(fd_mutex_) = -1;
  mutable absl::Mutex fd_mutex_;
  absl::Mutex run_mutex_;
  absl::AnyInvocable<void()> body_;
  FifoSemaphore completion_;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_BACKGROUND_PROCESSOR_BACKGROUND_TASK_H_
