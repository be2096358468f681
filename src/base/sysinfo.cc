/*
 * Reads a /proc file in one loop, ReadProcFile, whose two wrappers then fit the result to a
 * terminated buffer or to a string.
 */
#include "base/sysinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "base/proc_maps.h"

ssize_t ReadProcFile(const char* pattern, pid_t pid, char* buffer,
                     size_t size) {
  const int fd = OpenProcFile(pattern, pid);
  if (fd < 0) return -1;
  size_t total = 0;
  ssize_t result = 0;
  while (total < size) {
    const ssize_t n = read(fd, buffer + total, size - total);
    if (n < 0) {
      // A signal interrupted the read before it gave data; total is unchanged, so the retry
      // continues at the same place.
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return result < 0 ? -1 : static_cast<ssize_t>(total);
}

ssize_t ReadProcFileToBuffer(const char* pattern, pid_t pid, size_t max_size,
                             char* buf) {
  ABSL_INTERNAL_CHECK(buf != nullptr, "buf cannot be null");
  ABSL_INTERNAL_CHECK(max_size > 0, "max_size must be > 0");
  const ssize_t n = ReadProcFile(pattern, pid, buf, max_size);
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  // With max_size 8, a 20-byte file gives n = 8, so 7 bytes are kept and the terminator goes to
  // buf[7]; n = 5 keeps all 5.
  const size_t kept =
      static_cast<size_t>(n) < max_size ? static_cast<size_t>(n) : max_size - 1;
  buf[kept] = '\0';
  return static_cast<ssize_t>(kept);
}

ssize_t ReadProcFileToString(const char* pattern, pid_t pid, size_t max_size,
                             std::string* output) {
  ABSL_INTERNAL_CHECK(output != nullptr, "output cannot be null");
  // ReadProcFile writes straight into the string's storage, so the string needs its full size
  // before the call.
  output->resize(max_size);
  const ssize_t n = ReadProcFile(pattern, pid, output->data(), max_size);
  output->resize(n < 0 ? 0 : static_cast<size_t>(n));
  output->shrink_to_fit();
  return n;
}
