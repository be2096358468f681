#include "testing/libc_next.h"

#include <dlfcn.h>

namespace qel_testing {
namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

int NextEpollWait(int epfd, epoll_event* events, int maxevents, int timeout) {
  static const auto real =
      Next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  return real(epfd, events, maxevents, timeout);
}

int NextSemPost(sem_t* sem) {
  static const auto real = Next<int (*)(sem_t*)>("sem_post");
  return real(sem);
}

ssize_t NextRead(int fd, void* buffer, size_t count) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  return real(fd, buffer, count);
}

}  // namespace qel_testing
