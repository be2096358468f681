// QelBackgroundProcessor: runs QelBackgroundTasks on one thread of its own.
//
// Every scheduled task is represented in an epoll set by its timer or event
// descriptor; the thread waits on the set and runs each task whose
// descriptor becomes readable. A terminator task, registered by Create and
// signalled by the destructor, stops the thread. A task runs only when its
// own descriptor fired for its current scheduling: a stale event queued for
// a cancelled task whose address a new task has taken is skipped, and so is
// an expiration that a task cancelled and scheduled again had before.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<QelBackgroundProcessor> processor,
//                    QelBackgroundProcessor::Create());
//   auto task = QelBackgroundTask::CreatePeriodicTask(Report, kDayUs, false);
//   RETURN_IF_ERROR(processor->Schedule(task));
//   ...
//   RETURN_IF_ERROR(processor->Cancel(task));  // waits for a run in progress
//
// Schedule and Cancel may be called from any thread, a task body included,
// except that a body cannot cancel its own task; the destructor from any
// thread but the processor's own (never from a task body). Bodies of one
// processor may cancel one another in any pattern (pairs, rings): a body's
// Cancel of another task of its processor never waits, since no other body
// of it can be running. A body's Cancel of another processor's task waits
// for that task's run like any other caller's, so bodies of two processors
// must not cancel each other's tasks. Lock order: a task's run mutex before
// the processor's mutex; a body's Cancel of a task of its own processor
// takes no run mutex.
#ifndef UTILS_BACKGROUND_PROCESSOR_BACKGROUND_PROCESSOR_H_
#define UTILS_BACKGROUND_PROCESSOR_BACKGROUND_PROCESSOR_H_

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "utils/background_processor/background_task.h"

namespace hardware::vorels::qel::utils {

class QelBackgroundProcessor {
 public:
  // A processor with its thread running. INTERNAL when the epoll set, the
  // terminator's event descriptor or the thread cannot be created
  // ("epoll_create failed with errno (%d)", the task's eventfd status,
  // "pthread_create failed with errno (%d)"); nothing is left behind then.
  static absl::StatusOr<std::unique_ptr<QelBackgroundProcessor>> Create();

  QelBackgroundProcessor(const QelBackgroundProcessor&) = delete;
  QelBackgroundProcessor& operator=(const QelBackgroundProcessor&) = delete;

  // Signals the terminator and joins the thread: a run in progress finishes
  // first. Tasks still scheduled lose the processor's reference; each closes
  // its descriptor when its last owner lets it go.
  ~QelBackgroundProcessor();

  // Arms an idle (kIdle or kDone) task and adds it to the epoll set, one-shot
  // tasks with EPOLLONESHOT; the task becomes kScheduled and the processor
  // holds a reference until it is cancelled or, one-shot, has run. Errors:
  // INVALID_ARGUMENT for a null task; FAILED_PRECONDITION "Task cannot be
  // scheduled. It might be already scheduled or running." (nothing changes);
  // the task's Arm status; INTERNAL "epoll_ctl failed with errno (%d)" (the
  // task stays idle, armed and unregistered).
  absl::Status Schedule(const std::shared_ptr<QelBackgroundTask>& task);

  // Removes a periodic task: waits for a run in progress (from a body of
  // this processor there is none), then the task is kIdle and does not run
  // again until it is scheduled again. A task that is not scheduled gives
  // OK. Its timer keeps going and its descriptor stays open. Errors:
  // INVALID_ARGUMENT for a null task and for an immediate task ("Cannot
  // cancel an immediate task."); INTERNAL when the epoll set refuses the
  // removal: the task is then idle, its timer stopped, and the processor
  // keeps a reference until a later removal succeeds (when it fires again,
  // or when it is scheduled again) or the processor is destroyed.
  // FAILED_PRECONDITION "Task cannot be cancelled from its own body." when
  // called from the body of that task, which would otherwise wait for its
  // own run to end.
  absl::Status Cancel(const std::shared_ptr<QelBackgroundTask>& task);

 private:
  explicit QelBackgroundProcessor(int epoll_fd);

  static void* ThreadMain(void* processor);
  void Run();
  // Adds an armed task to the epoll set and the map, as kScheduled.
  absl::Status Register(const std::shared_ptr<QelBackgroundTask>& task)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Removes the task's descriptor from the epoll set.
  absl::Status Release(QelBackgroundTask* task)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // A registration of a task. Each Schedule gets a new number, so that an
  // event of an earlier scheduling of the same task cannot run it.
  struct Scheduling {
    std::shared_ptr<QelBackgroundTask> task;
    uint64_t scheduling;
  };

  const int epoll_fd_;
  absl::flat_hash_map<QelBackgroundTask*, Scheduling> tasks_
      ABSL_GUARDED_BY(mutex_);
  uint64_t schedulings_ ABSL_GUARDED_BY(mutex_) = 0;
  // Cancelled tasks whose removal from the epoll set failed: silenced, kept
  // alive, and removed again when they fire.
  absl::flat_hash_map<QelBackgroundTask*, std::shared_ptr<QelBackgroundTask>>
      unreleased_ ABSL_GUARDED_BY(mutex_);
  absl::Mutex mutex_;
  std::shared_ptr<QelBackgroundTask> terminator_;
  pthread_t thread_;
  bool thread_started_ = false;
  // The task whose body runs now; the processor thread's alone.
  QelBackgroundTask* running_ = nullptr;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_BACKGROUND_PROCESSOR_BACKGROUND_PROCESSOR_H_
