// /proc path construction and the reader of a process's memory map.
//
//   ProcMapsIterator it(0);
//   uint64_t start, end;
//   char* flags;
//   char* name;
//   while (it.Next(&start, &end, &flags, nullptr, nullptr, nullptr, &name)) {
//     ...
//   }
//
// Every /proc path is built by ConstructProcPath, which prepends the value of
// --procfs_prefix (default empty) to patterns beginning with "/proc".
#ifndef BASE_PROC_MAPS_H_
#define BASE_PROC_MAPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, procfs_prefix);

// The error text of `errnum` followed by " [<errnum>]", for example
// "No such file or directory [2]".
std::string ErrnoText(int errnum);

// Update callback of --procfs_prefix: keeps the copy that ConstructProcPath
// reads. Runs once when the flag is registered.
void OnProcfsPrefixUpdate();

// Writes into `destination` (`size` bytes) the path of `pattern`, a printf
// pattern that receives the process id twice ("/proc/%d/task/%d/maps") or a
// finished path. `pid` 0 means the calling process. A pattern beginning with
// "/proc" gets the --procfs_prefix value in front. A path that does not fit
// (terminator included) is a programming error and stops the process.
void ConstructProcPath(const char* pattern, pid_t pid, char* destination,
                       size_t size);

// Opens the path of `pattern` and `pid` (ConstructProcPath, at most 4,096
// bytes) read-only, retrying interrupted opens. Returns the descriptor, which
// the caller closes, or -1. A failure is raw-logged at INFO when VLOG(2) is
// on for this file.
int OpenProcFile(const char* pattern, pid_t pid);

// Walks /proc/<pid>/task/<pid>/maps line by line. Reads the file in pieces
// through one 5,120-byte buffer, so any file size is handled; a caller that
// must not allocate supplies the buffer. Belongs to one thread.
class ProcMapsIterator {
 public:
  static constexpr size_t kBufferSize = 5120;
  struct Buffer {
    char buf[kBufferSize];
  };

  // `pid` 0 means the calling process. Allocates the buffer.
  explicit ProcMapsIterator(pid_t pid);
  // Uses `buffer` (not owned, must outlive the iterator) and allocates
  // nothing; a null `buffer` behaves as the constructor above.
  ProcMapsIterator(pid_t pid, Buffer* buffer);
  ProcMapsIterator(const ProcMapsIterator&) = delete;
  ProcMapsIterator& operator=(const ProcMapsIterator&) = delete;
  ~ProcMapsIterator();

  // True when the maps file is open.
  bool Valid() const { return fd_ >= 0; }

  // Advances to the next well-formed mapping line; false at the end of the
  // file (or when not Valid). Lines that do not parse are skipped. Each
  // output may be null. `flags` points at up to four permission characters
  // and `filename` into the buffer (empty for anonymous mappings); both stay
  // valid until the next call. `dev` is the Linux encoding of major:minor.
  bool Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
            uint64_t* dev, int64_t* inode, char** filename);

 private:
  void Init(pid_t pid, Buffer* buffer);
  // Moves the unread tail to the front and reads more; leaves a newline
  // after the valid text.
  void Refill();

  pid_t pid_ = 0;
  Buffer* owned_buffer_ = nullptr;
  char* ibuf_ = nullptr;   // start of the buffer
  char* stext_ = nullptr;  // start of unread text
  char* etext_ = nullptr;  // end of valid text
  char* ebuf_ = nullptr;   // last usable byte (holds the sentinel at worst)
  char flags_[5] = {};
  int fd_ = -1;
};

#endif  // BASE_PROC_MAPS_H_
