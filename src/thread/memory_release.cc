#include "thread/memory_release.h"

#include "base/omblexinit.h"
#include "thread/thread.h"
#include "thread/thread_options.h"

// Provided by a host allocator, if any.
extern "C" void MallocExtension_Internal_ProcessBackgroundActions()
    __attribute__((weak));

namespace {

constexpr bool memory_release_thread_enabled = true;

}  // namespace

void MemoryReleaseModuleInit() {
  if (!memory_release_thread_enabled ||
      &MallocExtension_Internal_ProcessBackgroundActions == nullptr) {
    return;
  }
  auto* releaser = new ClosureThread(ThreadOptions(), "MemoryReleaser", [] {
    MallocExtension_Internal_ProcessBackgroundActions();
  });
  releaser->Start();
}

namespace {

// Registered, never run: this library has no initialisation sequence.
ModuleInitializer memory_release_thread_initializer(
    "module", "malloc_memory_release_thread", &MemoryReleaseModuleInit);

}  // namespace
