/*
 * Keeps a mutex-guarded registry of watchdogs and finds those whose last sign of life is too old.
 * A scan collects expired entries under registry_mutex, releases it to run their callbacks, then
 * takes it again to clear the reported marks; a watchdog without a callback ends the process
 * during the first step. The liveness watcher drives the scans through RunLivenessPass. The exit
 * watcher works separately: it polls the process-exiting state and then ends a process whose exit
 * takes too long.
 */
#include "thread/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/build_stamp.h"
#include "base/logging.h"
#include "base/process_state.h"
#include "base/signal-handler.h"
#include "base/sysinfo.h"
#include "thread/exit_timeout_seconds.h"
#include "thread/live_thread.h"
#include "thread/stack_dump.h"

// Provided by a host allocator, if any.
extern "C" void MallocExtension_Internal_MarkThreadIdle() __attribute__((weak));
extern "C" void MallocExtension_Internal_MarkThreadBusy() __attribute__((weak));

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kExpiryGraceNs = 4 * kNsPerSecond;
constexpr int64_t kStaleScanNs = 6 * kNsPerSecond;
constexpr int kMaxDumpedFrames = 32;

ABSL_CONST_INIT absl::Mutex registry_mutex(absl::kConstInit);
// Created by the first registration and not deleted here, so no static destructor removes it while
// a watcher thread still scans.
std::vector<Watchdog*>* registry ABSL_GUARDED_BY(registry_mutex) = nullptr;
int32_t suspension_count ABSL_GUARDED_BY(registry_mutex) = 0;
bool scanning ABSL_GUARDED_BY(registry_mutex) = false;

// Set at the end of each completed scan, so the next one judges deadlines by a time one scan old.
// After a stall of the whole process, the first scan still uses the clock from before the stall.
ABSL_CONST_INIT std::atomic<int64_t> clock_cache_ns{0};

// What a scan needs after it has released registry_mutex; the generation tells whether the
// watchdog was fed in the meantime.
struct ExpiryEntry {
  Watchdog* watchdog;
  int32_t registry_index;
  int32_t alive_generation;
  std::function<void(Watchdog*)> callback;
};

// Tries the recorded slot first and searches only if removals have shifted the entry. If C was
// recorded at 2 in {A, B, C} and A is unregistered, C moves to 1: the hint misses and the search
// finds it.
bool StillRegistered(const ExpiryEntry& entry)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
  if (registry == nullptr) return false;
  const int32_t index = entry.registry_index;
  if (index >= 0 && static_cast<size_t>(index) < registry->size() &&
      (*registry)[static_cast<size_t>(index)] == entry.watchdog) {
    return true;
  }
  return std::find(registry->begin(), registry->end(), entry.watchdog) !=
         registry->end();
}

constexpr int kExitTimeoutBackstopSeconds = 20;
constexpr int kSigtrapGraceSeconds = 15;

void MarkThreadIdle() {
  // A weak symbol that nothing defines has a null address, so the call is skipped when no
  // allocator provides the hook.
  if (&MallocExtension_Internal_MarkThreadIdle != nullptr) {
    MallocExtension_Internal_MarkThreadIdle();
  }
}

void MarkThreadBusy() {
  if (&MallocExtension_Internal_MarkThreadBusy != nullptr) {
    MallocExtension_Internal_MarkThreadBusy();
  }
}

// The seconds travel by value inside the pointer, so no allocation has to outlive the creating
// thread.
void* ExitTimeoutBackstopMain(void* seconds) {
  ExitTimeoutBackstop(
      static_cast<int64_t>(reinterpret_cast<intptr_t>(seconds)));
  return nullptr;
}

}  // namespace

namespace thread {
namespace internal {

void RegisterWatchdog(Watchdog* watchdog) {
  absl::MutexLock lock(&registry_mutex);
  if (registry == nullptr) registry = new std::vector<Watchdog*>;
  watchdog->registry_index = static_cast<int32_t>(registry->size());
  registry->push_back(watchdog);
}

void UnregisterWatchdog(Watchdog* watchdog) {
  absl::MutexLock lock(&registry_mutex);
  if (registry == nullptr) return;
  // Drops every occurrence of the pointer and keeps the order of the rest. Entries behind a gap
  // move forward, so the loop below renumbers them.
  registry->erase(std::remove(registry->begin(), registry->end(), watchdog),
                  registry->end());
  for (size_t i = 0; i < registry->size(); ++i) {
    (*registry)[i]->registry_index = static_cast<int32_t>(i);
  }
}

void SuspendWatchdogScans() {
  absl::MutexLock lock(&registry_mutex);
  // A count rather than a flag, so suspensions nest and each needs its own resume. Callbacks of a
  // scan that has already left the lock still run.
  ++suspension_count;
}

void ResumeWatchdogScans() {
  absl::MutexLock lock(&registry_mutex);
  --suspension_count;
}

int64_t WatchdogClockNs() {
  return clock_cache_ns.load(std::memory_order_acquire);
}

void SetWatchdogClockNsForTesting(int64_t ns) {
  clock_cache_ns.store(ns, std::memory_order_release);
}

}  // namespace internal
}  // namespace thread

void ScanWatchdogs() {
  std::vector<ExpiryEntry> expired;
  {
    // Held for this block only: absl::Mutex is not reentrant, so a callback that registers or
    // unregisters a watchdog would deadlock if it ran in here.
    absl::MutexLock lock(&registry_mutex);
    if (registry == nullptr || suspension_count > 0) return;
    scanning = true;
    int64_t now = clock_cache_ns.load(std::memory_order_acquire);
    if (now == 0) {
      now = absl::GetCurrentTimeNanos();
      clock_cache_ns.store(now, std::memory_order_release);
    }
    for (size_t i = 0; i < registry->size(); ++i) {
      Watchdog* const watchdog = (*registry)[i];
      if (watchdog->paused.load(std::memory_order_acquire)) continue;
      const int64_t last_alive =
          watchdog->last_alive_ns.load(std::memory_order_relaxed);
      const int64_t deadline =
          last_alive + watchdog->timeout_ns + kExpiryGraceNs;
      // With a 10 s timeout the deadline is 14 s after the last sign of life: at exactly 14 s the
      // watchdog is left alone, at 15 s it expires. A nonzero mark means the expiry has already
      // been picked up.
      if (now <= deadline ||
          watchdog->reported_by.load(std::memory_order_relaxed) != 0) {
        continue;
      }
      // The report does not return, so every entry collected below has a callback to run.
      if (!watchdog->callback) {
        ReportWatchdogExpiry(watchdog, last_alive, watchdog->timeout_ns, now);
      }
      watchdog->reported_by.store(base::GetTid(), std::memory_order_relaxed);
      expired.push_back(
          {watchdog, static_cast<int32_t>(i),
           watchdog->alive_generation.load(std::memory_order_relaxed),
           watchdog->callback});
    }
    clock_cache_ns.store(absl::GetCurrentTimeNanos(),
                         std::memory_order_release);
    scanning = false;
  }
  for (ExpiryEntry& entry : expired) {
    entry.callback(entry.watchdog);
    // Counts the callback as a sign of life, so a thread that stays silent must use up timeout and
    // grace again before the next call.
    entry.watchdog->last_alive_ns.store(
        clock_cache_ns.load(std::memory_order_acquire),
        std::memory_order_relaxed);
  }
  if (expired.empty()) return;
  absl::MutexLock lock(&registry_mutex);
  for (const ExpiryEntry& entry : expired) {
    // The mark is cleared only if the watchdog is still registered and its generation is
    // unchanged; one fed since the scan recorded it keeps the mark.
    if (StillRegistered(entry) &&
        entry.watchdog->alive_generation.load(std::memory_order_relaxed) ==
            entry.alive_generation) {
      entry.watchdog->reported_by.store(0, std::memory_order_relaxed);
    }
  }
}

void ReportWatchdogExpiry(Watchdog* watchdog, int64_t last_alive_ns,
                          int64_t timeout_ns, int64_t scan_ns) {
  char text[456];
  int n = snprintf(
      text, sizeof(text), "Watchdog: %s (pthread id: %lx, tid: %u) expired; ",
      watchdog->name.c_str(), static_cast<unsigned long>(watchdog->pthread_id),
      static_cast<unsigned>(watchdog->tid));
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had, so a long name can push n past the
  // buffer. Clamping to 455 keeps rest inside text.
  if (n >= static_cast<int>(sizeof(text))) n = sizeof(text) - 1;
  const time_t last_alive_seconds =
      static_cast<time_t>(last_alive_ns / kNsPerSecond);
  struct tm local;
  if (localtime_r(&last_alive_seconds, &local) == nullptr) local = tm{};
  const int ago = static_cast<int>((scan_ns - last_alive_ns) / kNsPerSecond);
  const int timeout = static_cast<int>(timeout_ns / kNsPerSecond);
  // scan_ns comes from the cached clock, so with scans about 3 s apart some age is normal; only
  // above 6 s does the message carry the warning.
  const int64_t stale_ns = absl::GetCurrentTimeNanos() - scan_ns;
  char* const rest = text + n;
  const size_t space = sizeof(text) - static_cast<size_t>(n);
  if (stale_ns > kStaleScanNs) {
    snprintf(rest, space,
             "Thread id %d last called Alive() %ds ago (%02d:%02d:%02d); "
             "timeout is %ds. WARNING: Watchdog is stale by %dms; this timeout "
             "may be a false positive due to system-wide stalls (e.g. kernel "
             "freeze).\n",
             watchdog->tid, ago, local.tm_hour, local.tm_min, local.tm_sec,
             timeout, static_cast<int>(stale_ns / 1000000));
  } else {
    snprintf(rest, space,
             "Thread id %d last called Alive() %ds ago (%02d:%02d:%02d); "
             "timeout is %ds\n",
             watchdog->tid, ago, local.tm_hour, local.tm_min, local.tm_sec,
             timeout);
  }
  ABSL_RAW_LOG(ERROR, "%s", text);
  DumpWatchdogThreadStack(*watchdog, &WriteToStderr, nullptr);
  watchdog->last_message = text;
  LOG(FATAL) << text;
  abort();  // LOG(FATAL) does not return; this tells the compiler so.
}

void DumpWatchdogThreadStack(const Watchdog& watchdog, OutputWriter* writer,
                             void* writer_arg) {
  std::string kernel_stack;
  const bool have_kernel_stack =
      ReadProcFileToString("/proc/%d/stack", watchdog.tid, 1024,
                           &kernel_stack) >= 0;
  ABSL_RAW_LOG(ERROR, "Stack trace of thread %d:", watchdog.tid);

  struct Search {
    int32_t tid;
    bool found;
    OutputWriter* writer;
    void* writer_arg;
  } search{watchdog.tid, false, writer, writer_arg};
  ThreadVisitOptions options;
  options.filter = [](void* arg, LiveThread* thread) {
    auto* s = static_cast<Search*>(arg);
    if (thread->thread_id() != s->tid) return false;
    s->found = true;
    return true;
  };
  options.filter_arg = &search;
  options.per_thread = [](void* arg, LiveThread*,
                          const ThreadStackRecord* record) {
    if (record == nullptr || record->frame_count <= 0) return;
    auto* s = static_cast<Search*>(arg);
    const int count = std::min(record->frame_count, kMaxDumpedFrames);
    // The first frame is passed apart from the rest, hence count - 1: a record of 40 frames is cut
    // to 32, giving frames[0] and 31 more.
    DumpStackFrames(record->frames[0], record->frames + 1, count - 1, s->writer,
                    s->writer_arg);
  };
  options.per_thread_arg = &search;
  options.timeout_ms = 10000;
  options.try_lock = false;
  const int32_t without_stack = CollectThreadStacks(options, nullptr);

  if (search.found) {
    ABSL_RAW_LOG(ERROR, "Stack dump of thread %d done.", watchdog.tid);
  } else {
    ABSL_RAW_LOG(ERROR, "Thread %d not found.", watchdog.tid);
  }
  if (without_stack > 0) {
    writer("Unable to extract user stack.\n", writer_arg);
    if (have_kernel_stack) {
      writer("Kernel stack is:\n", writer_arg);
      writer(kernel_stack.c_str(), writer_arg);
    } else {
      writer("Kernel stack unavailable.\n", writer_arg);
    }
  }
}

// Watchers.

void MarkProcessExiting() { base::SetProcessExiting(); }

void RunExitTimeoutWatcher() {
  EnsureLiveThread("ExitTimeoutWatcher");
  MarkThreadIdle();
  {
    WaitingForWorkScope waiting;
    while (!base::IsProcessExiting()) absl::SleepFor(absl::Seconds(1));
  }
  MarkThreadBusy();

  const int64_t timeout = thread::internal::ExitTimeoutWatcherSeconds(
      FLAGS_exit_timeout_seconds, base::BuildPropertyFlag());
  // The backstop starts before the first sleep, so it does not depend on this thread's progress.
  // With a timeout of 30 s, SIGTRAP comes at 30 s, _exit at 45 s and the backstop's _exit at 50 s.
  // If it cannot be started, the process ends at once.
  pthread_attr_t attr;
  pthread_t backstop;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
      pthread_create(&backstop, &attr, &ExitTimeoutBackstopMain,
                     reinterpret_cast<void*>(static_cast<intptr_t>(
                         timeout + kExitTimeoutBackstopSeconds))) != 0) {
    _exit(2);
  }
  pthread_attr_destroy(&attr);

  absl::SleepFor(absl::Seconds(timeout));
  WriteToStderr("exit() hanging: killing process with SIGTRAP\n", nullptr);
  kill(base::GetProcessId(), SIGTRAP);
  absl::SleepFor(absl::Seconds(kSigtrapGraceSeconds));
  WriteToStderr("exit() hanging: exiting process with _exit()\n", nullptr);
  // _exit skips exit handlers and static destructors, the work in which exit() may be hanging.
  _exit(2);
}

void ExitTimeoutBackstop(int64_t seconds) {
  absl::SleepFor(absl::Seconds(seconds));
  _exit(2);
}

namespace thread {
namespace internal {

int64_t ExitTimeoutWatcherSeconds(int32_t exit_timeout_seconds,
                                  bool build_property) {
  // Widened before multiplying, since five times the largest int32_t does not fit in 32 bits.
  return int64_t{exit_timeout_seconds} * (build_property ? 5 : 1);
}

// The counter runs 0, 1, 2, 0 and a scan happens at 0, so with one pass a second scans are about 3
// s apart.
void RunLivenessPass(int* pass) {
  LiveThreadRegistry::Instance().VisitBlocking([](LiveThread* record) {
    absl::synchronization_internal::PerThreadSem::Tick(record->identity());
  });
  if (*pass == 0) ScanWatchdogs();
  *pass = *pass == 2 ? 0 : *pass + 1;
}

}  // namespace internal
}  // namespace thread

void RunLivenessWatcher() {
  EnsureLiveThread("ThreadLivenessWatcher");
  MarkThreadIdle();
  int pass = 0;
  for (;;) {
    {
      WaitingForWorkScope waiting;
      absl::SleepFor(absl::Seconds(1));
    }
    thread::internal::RunLivenessPass(&pass);
  }
}
