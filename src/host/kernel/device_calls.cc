/*
 * Routes device system calls through a replaceable table of function pointers that starts out as
 * thin libc wrappers. Device() reads the pointer on each call, so a new table takes effect at the
 * next lookup.
 */
#include "host/kernel/device_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace hardware::vorels::qel::kerneldriver {
namespace {

// Passes no mode, so `flags` must not ask for file creation.
int LibcOpen(const char* path, int flags) { return ::open(path, flags); }
int LibcClose(int fd) { return ::close(fd); }
// The request travels as an unsigned long on glibc, so a code with bit 31 set
// must not be sign-extended on the way.
int LibcIoctlPtr(int fd, uint32_t request, void* arg) {
  return ::ioctl(fd, static_cast<unsigned long>(request), arg);
}
int LibcIoctlInt(int fd, uint32_t request, unsigned long arg) {
  return ::ioctl(fd, static_cast<unsigned long>(request), arg);
}
void* LibcMmap(void* addr, size_t length, int prot, int flags, int fd,
               off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int LibcMunmap(void* addr, size_t length) { return ::munmap(addr, length); }

constexpr DeviceCalls kLibcCalls = {LibcOpen,     LibcClose, LibcIoctlPtr,
                                    LibcIoctlInt, LibcMmap,  LibcMunmap};

// Constant-initialized, so Device() works even during static initialization. The release store
// pairs with the acquire load: a thread that sees a new table also sees its contents.
std::atomic<const DeviceCalls*> installed{&kLibcCalls};

}  // namespace

const DeviceCalls& Device() {
  return *installed.load(std::memory_order_acquire);
}

void SetDeviceCalls(const DeviceCalls* calls) {
  installed.store(calls == nullptr ? &kLibcCalls : calls,
                  std::memory_order_release);
}

}  // namespace hardware::vorels::qel::kerneldriver
