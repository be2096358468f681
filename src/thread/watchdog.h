// The watchdog scan: finds watched threads that have not reported alive in
// time and reports them.
//
// A Watchdog is created, fed and registered by code outside this library;
// here nothing registers one, so every scan finds an empty registry. The
// liveness watcher below scans every third second while
// --watch_thread_liveness is set, which nothing here does.
#ifndef THREAD_WATCHDOG_H_
#define THREAD_WATCHDOG_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/examine_stack.h"

struct Watchdog {
  // Nanoseconds since the Unix epoch of the last Alive().
  std::atomic<int64_t> last_alive_ns{0};
  // A paused watchdog never expires.
  std::atomic<bool> paused{false};
  // Changes whenever the watchdog is fed.
  std::atomic<int32_t> alive_generation{0};
  // Kernel thread id of the watched thread.
  int32_t tid = 0;
  // Position in the registry; a hint, checked before use.
  int32_t registry_index = 0;
  // 0, or the kernel thread id of the scanner while the expiry is reported
  // through the callback.
  std::atomic<int32_t> reported_by{0};
  pthread_t pthread_id{};
  int64_t timeout_ns = 0;
  // Called after the scan's lock is released; without one an expiry ends
  // the process.
  std::function<void(Watchdog*)> callback;
  std::string name;
  // The text of the last expiry report.
  std::string last_message;
};

// One scan of the registry: every unpaused watchdog whose last Alive() lies
// more than its timeout plus 4 s before the scan time expires. One without
// a callback ends the process (ReportWatchdogExpiry); one with a callback
// gets it called once per expiry.
void ScanWatchdogs();

// Logs the expiry of `watchdog` (last alive `last_alive_ns`, `timeout_ns`,
// scanned at `scan_ns`), writes the watched thread's stack to standard error
// and ends the process with a FATAL record carrying the text.
[[noreturn]] void ReportWatchdogExpiry(Watchdog* watchdog,
                                       int64_t last_alive_ns,
                                       int64_t timeout_ns, int64_t scan_ns);

// Writes the user stack of the watched thread through `writer`, or its
// kernel stack when the user stack cannot be taken.
void DumpWatchdogThreadStack(const Watchdog& watchdog, OutputWriter* writer,
                             void* writer_arg);

namespace thread {
namespace internal {

// The registry's interface for the code that owns watchdogs (outside this
// library) and for tests. A watchdog stays alive while registered.
void RegisterWatchdog(Watchdog* watchdog);
void UnregisterWatchdog(Watchdog* watchdog);
// While the count is positive, scans do nothing.
void SuspendWatchdogScans();
void ResumeWatchdogScans();

// The scan's clock: nanoseconds since the Unix epoch, refreshed by every
// scan; 0 means not yet set, and the next scan takes the current time.
int64_t WatchdogClockNs();
void SetWatchdogClockNsForTesting(int64_t ns);

}  // namespace internal
}  // namespace thread

// Process-level watchers, started by the first Thread::Start that sees
// their flag set (never in this library, whose flags stay false). Each runs
// on a detached helper thread (StartWatcherThread, thread/thread.h)
// registered as a live thread.

// With --watch_pthread_manager: "ExitTimeoutWatcher" waits until the
// process is exiting (MarkProcessExiting, registered with atexit), then
// allows the timeout (ExitTimeoutWatcherSeconds) before sending SIGTRAP to
// the process, 15 s more before _exit(2), and a backstop thread ends it 20 s
// after the timeout in any case.
void RunExitTimeoutWatcher();
void ExitTimeoutBackstop(int64_t seconds);
void MarkProcessExiting();

namespace thread {
namespace internal {
// The exit-timeout watcher's timeout: `exit_timeout_seconds`, five times
// longer in a build that sets its build property.
int64_t ExitTimeoutWatcherSeconds(int32_t exit_timeout_seconds,
                                  bool build_property);
}  // namespace internal
}  // namespace thread

// With --watch_thread_liveness: "ThreadLivenessWatcher" ticks every live
// thread's Abseil per-thread semaphore each second (so that long waiters can
// become idle) and scans the watchdogs on its first pass
// and every third pass after it. Never returns.
void RunLivenessWatcher();

namespace thread {
namespace internal {
// One pass of the liveness watcher after its sleep. `*pass` is the
// watcher's counter, 0 before its first pass: the first pass and every third
// after it scan the watchdogs.
void RunLivenessPass(int* pass);
}  // namespace internal
}  // namespace thread

#endif  // THREAD_WATCHDOG_H_
