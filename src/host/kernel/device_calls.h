// The seam through which every system call on the QEL device passes: open,
// close, ioctl (pointer or integer argument), mmap and munmap of the device
// descriptor. Production binds it to libc; a simulated driver installs its
// own table for a test or a tool. Event descriptors, epoll, timerfd and
// clocks are not part of it.
#ifndef HOST_KERNEL_DEVICE_CALLS_H_
#define HOST_KERNEL_DEVICE_CALLS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace hardware::vorels::qel::kerneldriver {

struct DeviceCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  // `request` is the driver's 32-bit code, never sign-extended.
  int (*ioctl_ptr)(int fd, uint32_t request, void* arg);
  int (*ioctl_int)(int fd, uint32_t request, unsigned long arg);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd,
                off_t offset);
  int (*munmap)(void* addr, size_t length);
};

// The table in force; libc's unless one is installed. Lock-free.
const DeviceCalls& Device();

// Installs `calls` (null restores libc's). The table must outlive its
// installation; install before any device call is in flight and remove after
// the last one.
void SetDeviceCalls(const DeviceCalls* calls);

}  // namespace hardware::vorels::qel::kerneldriver

#endif  // HOST_KERNEL_DEVICE_CALLS_H_
