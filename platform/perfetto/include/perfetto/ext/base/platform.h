// Platform hooks of the tracing client library that the embedding program
// defines; the library ships no definition of its own.
#ifndef PERFETTO_EXT_BASE_PLATFORM_H_
#define PERFETTO_EXT_BASE_PLATFORM_H_

namespace perfetto {
namespace base {
namespace platform {

// Run right before a system call of the library that may block (a poll wait
// of its task runner, a socket read loop) and right after it, EINTR retries
// included, on the thread that makes the call. AfterMaybeBlockingSyscall
// keeps errno unchanged.
void BeforeMaybeBlockingSyscall();
void AfterMaybeBlockingSyscall();

}  // namespace platform
}  // namespace base
}  // namespace perfetto

#endif  // PERFETTO_EXT_BASE_PLATFORM_H_
