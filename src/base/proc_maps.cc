/*
 * Builds /proc paths, opens them and parses a process's memory map in a fixed buffer. The flag
 * callback copies the prefix under a spinlock, and path construction reads that copy instead of
 * the flag. An iterator builds its path and opens the file once, in Init; Next then cuts lines
 * from the text between stext_ and etext_ and calls Refill when no complete line is left there.
 */
#include "base/proc_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "base/strerror.h"

ABSL_FLAG(std::string, procfs_prefix, "",
          "string to prepend to /proc filenames opened via OpenProcFile")
    .OnUpdate(OnProcfsPrefixUpdate);

namespace {

// Constant-initialized, because the flag's callback takes it during static initialization, when
// the flag is registered.
ABSL_CONST_INIT absl::base_internal::SpinLock prefix_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Created on the first non-empty value and never freed, so that path
// construction on a failing process needs no allocation.
std::string* procfs_prefix_copy ABSL_GUARDED_BY(prefix_lock) = nullptr;

constexpr size_t kMaxPathLength = 4096;

int OpenReadOnly(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void OnProcfsPrefixUpdate() {
  // Read before the spinlock is taken, so that the flag library's own locking does not nest inside
  // it.
  const std::string value = absl::GetFlag(FLAGS_procfs_prefix);
  absl::base_internal::SpinLockHolder lock(&prefix_lock);
  if (procfs_prefix_copy == nullptr) {
    // The default empty value allocates nothing; once a copy exists, an empty value clears it
    // instead.
    if (value.empty()) return;
    procfs_prefix_copy = new std::string;
  }
  *procfs_prefix_copy = value;
}

void ConstructProcPath(const char* pattern, pid_t pid, char* destination,
                       size_t size) {
  if (pid == 0) pid = getpid();
  size_t used = 0;
  if (strncmp(pattern, "/proc", 5) == 0) {
    absl::base_internal::SpinLockHolder lock(&prefix_lock);
    if (procfs_prefix_copy != nullptr) {
      // A prefix as long as the buffer or longer leaves buf_size 0; snprintf then writes nothing
      // and the check below stops the process.
      used = std::min(procfs_prefix_copy->size(), size);
      memcpy(destination, procfs_prefix_copy->data(), used);
    }
  }
  char* buf = destination + used;
  const size_t buf_size = size - used;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int written = snprintf(buf, buf_size, pattern, pid, pid);
#pragma GCC diagnostic pop
  // snprintf returns the length without the terminator, so equality is already a truncation:
  // "/proc/12345/stat" has 16 characters and needs 17 bytes.
  if (written < 0 || static_cast<size_t>(written) >= buf_size) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "snprintf(buf, buf_size, spec, pid, pid) < buf_size",
                 "Output truncated.");
  }
}

std::string ErrnoText(int errnum) {
  return absl::StrCat(base::StrError(errnum), " [", errnum, "]");
}

int OpenProcFile(const char* pattern, pid_t pid) {
  char path[kMaxPathLength];
  ConstructProcPath(pattern, pid, path, sizeof(path));
  const int fd = OpenReadOnly(path);
  if (fd < 0) {
    // Saved at once, since the logging calls below may change errno.
    const int error = errno;
    if (VLOG_IS_ON(2)) {
      ABSL_RAW_LOG(INFO, "%s: Error opening file %s for reading: %s", pattern,
                   path, ErrnoText(error).c_str());
    }
  }
  return fd;
}

ProcMapsIterator::ProcMapsIterator(pid_t pid) { Init(pid, nullptr); }

ProcMapsIterator::ProcMapsIterator(pid_t pid, Buffer* buffer) {
  Init(pid, buffer);
}

ProcMapsIterator::~ProcMapsIterator() {
  if (fd_ >= 0) close(fd_);
  delete owned_buffer_;
}

void ProcMapsIterator::Init(pid_t pid, Buffer* buffer) {
  pid_ = pid;
  if (buffer == nullptr) buffer = owned_buffer_ = new Buffer;
  ibuf_ = buffer->buf;
  // The last byte is kept back for Refill's newline, so at most 5,119 bytes of text are held at a
  // time.
  ebuf_ = ibuf_ + kBufferSize - 1;
  // The empty text buffer doubles as space for the path, which spares a second buffer; the first
  // Refill overwrites it.
  ConstructProcPath("/proc/%d/task/%d/maps", pid_, ibuf_, kBufferSize);
  fd_ = OpenReadOnly(ibuf_);
  stext_ = etext_ = ibuf_;
}

void ProcMapsIterator::Refill() {
  const size_t count = static_cast<size_t>(etext_ - stext_);
  // The unread tail may overlap its new place, hence memmove.
  memmove(ibuf_, stext_, count);
  stext_ = ibuf_;
  etext_ = ibuf_ + count;
  bool at_eof = false;
  // One read may return less than asked for, so reading goes on until the buffer is full, the file
  // ends or an error occurs. Text read before an error is kept.
  while (etext_ < ebuf_) {
    const ssize_t n = read(fd_, etext_, static_cast<size_t>(ebuf_ - etext_));
    if (n > 0) {
      etext_ += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      at_eof = n == 0;
      break;
    }
  }
  // Stale bytes past the text must never be parsed as a later line.
  if (at_eof) memset(etext_, 0, static_cast<size_t>(ebuf_ - etext_));
  *etext_ = '\n';
}

bool ProcMapsIterator::Next(uint64_t* start, uint64_t* end, char** flags,
                            uint64_t* offset, uint64_t* dev, int64_t* inode,
                            char** filename) {
  if (fd_ < 0) return false;
  for (;;) {
    char* newline = static_cast<char*>(
        memchr(stext_, '\n', static_cast<size_t>(etext_ - stext_)));
    // No complete line is left. After the refill the search includes the byte at etext_, where the
    // added newline ends a last line that has none of its own.
    if (newline == nullptr) {
      Refill();
      if (etext_ == ibuf_) return false;
      newline = static_cast<char*>(
          memchr(stext_, '\n', static_cast<size_t>(etext_ + 1 - stext_)));
    }
    *newline = '\0';
    char* const line = stext_;
    char* const line_end = newline;
    // The added newline is not file text: when the line ended there, the unread range becomes
    // empty and the next search refills.
    stext_ = newline < etext_ ? newline + 1 : etext_;

    unsigned long long start_address = 0;
    unsigned long long end_address = 0;
    unsigned long long file_offset = 0;
    unsigned int major = 0;
    unsigned int minor = 0;
    long long inode_number = 0;
    int name_position = 0;
    // Seven fields must convert; %n is not counted. The blank before %n skips the padding, so
    // name_position is the offset of the name. %4s and its terminator fill flags_ exactly.
    if (sscanf(line, "%llx-%llx %4s %llx %x:%x %lld %n", &start_address,
               &end_address, flags_, &file_offset, &major, &minor,
               &inode_number, &name_position) != 7) {
      continue;
    }
    if (start != nullptr) *start = start_address;
    if (end != nullptr) *end = end_address;
    if (flags != nullptr) *flags = flags_;
    if (offset != nullptr) *offset = file_offset;
    // Low major bits go to bits 8 to 19 and low minor bits to 0 to 7, so 08:02 gives 0x802; the
    // higher bits go above them.
    if (dev != nullptr) {
      *dev = ((static_cast<uint64_t>(major) & 0xfffu) << 8) |
             ((static_cast<uint64_t>(major) & ~0xfffull) << 32) |
             (static_cast<uint64_t>(minor) & 0xffu) |
             ((static_cast<uint64_t>(minor) & ~0xffull) << 12);
    }
    if (inode != nullptr) *inode = inode_number;
    if (filename != nullptr) {
      char* name = line + name_position;
      // Without a name the result is the terminator at line_end, an empty string rather than null.
      if (name_position <= 0 || name > line_end) name = line_end;
      *filename = name;
    }
    return true;
  }
}
