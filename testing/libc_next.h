// The C library's own definitions of calls that a test binary defines again
// around the product's calls, to note or hold them:
//
//   extern "C" int epoll_wait(int epfd, epoll_event* events, int n, int ms) {
//     noted_limit = ms;
//     return qel_testing::NextEpollWait(epfd, events, n, ms);
//   }
//
// Each is the next definition after the binary's own (the C library's, or a
// sanitizer's in front of it), found at its first call.
#ifndef TESTING_LIBC_NEXT_H_
#define TESTING_LIBC_NEXT_H_

#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/types.h>

namespace qel_testing {

int NextEpollWait(int epfd, epoll_event* events, int maxevents, int timeout);
int NextSemPost(sem_t* sem);
ssize_t NextRead(int fd, void* buffer, size_t count);

}  // namespace qel_testing

#endif  // TESTING_LIBC_NEXT_H_
