// A library that a host loads after qel_telemetry_reader.so: its Abseil
// calls go through the Abseil libraries that the shipped library brought in,
// so it sees the hooks that the process's Abseil really calls.
#include <atomic>
#include <chrono>
#include <thread>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/notification.h"

// Makes a thread wait on an absl::Notification, marks the waiting thread
// idle as the idle tick would, and wakes it. Returns 0, or 1 when the thread
// never started waiting.
extern "C" __attribute__((visibility("default"))) int QelHookProbeIdleWait() {
  using absl::base_internal::ThreadIdentity;
  std::atomic<int> blocked{0};
  std::atomic<ThreadIdentity*> identity{nullptr};
  absl::Notification notification;
  std::thread waiter([&] {
    absl::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(
        &blocked);
    identity.store(
        absl::synchronization_internal::GetOrCreateCurrentThreadIdentity());
    notification.WaitForNotification();
  });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (blocked.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const int result = blocked.load() == 1 ? 0 : 1;
  if (result == 0) identity.load()->is_idle.store(true);
  notification.Notify();
  waiter.join();
  return result;
}
