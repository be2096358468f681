#include "thread/run_in_thread.h"

#include <errno.h>
#include <pthread.h>

#include "base/logging.h"
#include "thread/thread.h"

bool ShouldInstallSignalHandler(const char* name, int signal) {
  (void)name;
  (void)signal;
  return false;
}

RunInThread* RunInThread::Instance() {
  static RunInThread* const instance = [] {
    auto* state = new RunInThread;
    CHECK(0 == thread::internal::OsSemaphoreInit(&state->sem_))
        << "errno " << errno;
    // The handler belongs with the stack dumps, which this library leaves
    // out; its policy never allows it, so installed_ stays false.
    CHECK(!ShouldInstallSignalHandler("stackdump", kSignal));
    return state;
  }();
  return instance;
}
