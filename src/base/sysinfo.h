// Readers of small per-process files under /proc.
//
//   char buf[2048];
//   int n = ReadProcFileToBuffer("/proc/self/task/%d/stack", tid, sizeof(buf),
//                                buf);
//
// Paths are built by ConstructProcPath (base/proc_maps.h), so the flag
// --procfs_prefix redirects them, and opened by OpenProcFile, the only one
// that logs.
#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

// Opens the file named by `pattern` (see ConstructProcPath) read-only and
// reads it until end of file or until `size` bytes are in `buffer`. Returns
// the number of bytes read, or -1 when the file cannot be opened or a read
// fails. The file is always closed. The buffer is not terminated.
ssize_t ReadProcFile(const char* pattern, pid_t pid, char* buffer, size_t size);

// Like ReadProcFile, but keeps the text NUL-terminated within `max_size`
// bytes: returns the number of bytes kept (at most max_size - 1; a file that
// fills the buffer loses its last byte to the terminator), or -1 with `buf`
// set to the empty text. `buf` must not be null and `max_size` must be above
// 0; a breach stops the process.
ssize_t ReadProcFileToBuffer(const char* pattern, pid_t pid, size_t max_size,
                             char* buf);

// Reads at most `max_size` bytes of the file into `*output`, which is resized
// to what was read (empty on failure) without spare capacity. Returns the
// byte count or -1. `output` must not be null; a breach stops the process.
ssize_t ReadProcFileToString(const char* pattern, pid_t pid, size_t max_size,
                             std::string* output);

#endif  // BASE_SYSINFO_H_
