// The memory-release thread: the module initializer
// ("module", "malloc_memory_release_thread") that, when a process's
// initialisation sequence runs it, hands the host allocator's background work
// to a thread of its own.
//
//   module_initializer_internal::Find("module", "malloc_memory_release_thread")
//       ->function()();  // what such a sequence would do
//
// This library registers the initializer at load and runs none.
#ifndef THREAD_MEMORY_RELEASE_H_
#define THREAD_MEMORY_RELEASE_H_

// The body of the module initializer "malloc_memory_release_thread"
// (registered at load, run by nothing here): starts the detached thread
// "MemoryReleaser" when the host allocator provides
// MallocExtension_Internal_ProcessBackgroundActions.
void MemoryReleaseModuleInit();

#endif  // THREAD_MEMORY_RELEASE_H_
