// The firmware ring buffers in device memory and the base of their readers.
//
// A ring region is `size` bytes (a power of two above 128), little-endian,
// shared with the firmware:
//   offset 0   head  (u32, written by the host: the next entry to read)
//   offset 4   size  (u32, the region length as the firmware sees it)
//   offset 64  tail  (u32, written by the firmware: past the last entry)
//   offset 128 the queue of size - 128 bytes
// An index is a queue position (index & (size - 1), always below size - 128)
// plus a wrap flag, the bit of value `size`, that toggles each time the
// position passes the queue end. Equal head and tail: empty. An entry is a
// fixed header (whose last two bytes are a CRC-16, 0 for none, and which
// holds the content length) followed by the content; header and content
// continue at position 0 when they reach the queue end, anywhere inside.
//
// SharedMemoryBufferReader drains one ring: it waits on the eventfd the
// driver signals, takes a clock snapshot, reads every entry (copying it out
// of the queue before it is interpreted), writes the head back after each
// and hands the entry to the subclass's ReadEntry. The ring is untrusted:
// whatever head, tail and lengths hold, nothing outside the queue is read
// and nothing but the head word is written. Entries whose CRC does not match
// are consumed, logged and dropped.
//
// Bounds and recovery: a drain reads only the entries present when it
// starts (at most (queue size) / (header size) of them), so a firmware that
// never pauses cannot hold it. Indices compare by position and wrap flag
// alone; other bits of the words are ignored. Before anything is read, and
// before each further entry, the entry at the head is checked (indices,
// space, its length against the bytes written); one that cannot be read
// ends the drain with INVALID_ARGUMENT after the reader resynchronises: the
// head jumps to the tail, dropping everything written up to it, and one
// ERROR line gives the reason and the bytes dropped (counted in resyncs()
// and dropped_bytes()). A tail outside the queue leaves nothing to resume
// at: the ring is reported once and read again once the tail moves. A
// drain that reads nothing takes no clock snapshot.
#ifndef DRIVER2_KERNEL_SHARED_MEMORY_BUFFER_READER_H_
#define DRIVER2_KERNEL_SHARED_MEMORY_BUFFER_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "driver2/kernel/event_waiter.h"
#include "driver2/reference_clock_handler.h"
#include "thread/thread.h"
#include "util/status/status_macros.h"

namespace platforms::kelvane::driver2 {

// The device as a reader's creator describes it; each reader keeps a copy.
struct DeviceInfo {
  uint8_t device_kind = 0;    // carried, not interpreted
  int32_t device_index = -1;  // carried, not interpreted
  int32_t device_fd = -1;     // the creator's; never closed by a reader
  std::string device_path;    // printed at the head of per-core lines
  // Non-zero: the trace reader sends no event deregistration at the end.
  int32_t skip_event_deregistration = 0;
};

inline constexpr uint32_t kRingHeaderSize = 128;
inline constexpr size_t kRingHeadOffset = 0;
inline constexpr size_t kRingSizeOffset = 4;
inline constexpr size_t kRingTailOffset = 64;

// Maps `length` bytes at `offset` of the device with PROT_READ | PROT_WRITE
// and `flags`. When the region's size word differs from `length`, maps it
// again with that size and MAP_SHARED alone. A size word that is not a
// power of two above 128 is refused (INTERNAL, nothing stays mapped). On
// success *mapped_size (when given) is the length actually mapped, which is
// what a reader must be given: the firmware may rewrite the word later.
// Failures are INTERNAL, logged at ERROR with the stack trace.
absl::StatusOr<void*> MapSharedMemoryBuffer(const DeviceInfo& device_info,
                                            uint32_t length, uint64_t offset,
                                            int flags,
                                            uint32_t* mapped_size = nullptr);

// CRC-16/MODBUS (reflected polynomial 0xA001, no final XOR) of `size` bytes,
// starting from `crc`. Chain calls by passing the previous result.
uint16_t Crc16(const uint8_t* data, uint16_t size, uint16_t crc);

// True when bit 0 of `context` is set and it is not 0xFF.
bool IsValidContextId(uint8_t context);

class BufferReader {
 public:
  virtual ~BufferReader() = default;
};

class SharedMemoryBufferReader : public BufferReader {
 public:
  // Unmaps the region (a failure is logged) and releases the clock handler.
  // The subclass has already stopped the reader thread (StopReader).
  ~SharedMemoryBufferReader() override;

  // Reads, under the buffer lock, the entries present when it starts: the
  // tail is taken first, and entries the firmware adds meanwhile wait for
  // the next drain. The entry at the head is checked before the one clock
  // snapshot, so an empty ring, or one whose first entry cannot be read
  // (the reader resynchronises, INVALID_ARGUMENT), takes no snapshot. Stops
  // at the first entry that fails to read and returns that failure (a
  // failed snapshot: before any entry).
  virtual absl::Status DrainBuffer() ABSL_LOCKS_EXCLUDED(buffer_mutex_);

  // Resynchronisations so far, and the bytes they dropped.
  uint64_t resyncs() ABSL_LOCKS_EXCLUDED(buffer_mutex_);
  uint64_t dropped_bytes() ABSL_LOCKS_EXCLUDED(buffer_mutex_);

 protected:
  // Takes the region at `mapping` of `size` bytes (a power of two above
  // 128; the length mapped) and `event_fd`; reads the base host time from
  // the clock. Starts nothing: the subclass calls StartReader.
  SharedMemoryBufferReader(const DeviceInfo& device_info, int event_fd,
                           void* mapping, uint64_t size,
                           std::unique_ptr<ReferenceClockHandler> clock_handler,
                           absl::Duration flush_interval, int core_id);

  // Reads one entry and hands it on. Returns the read's failure unchanged;
  // OK without output for an entry whose CRC failed. Runs under the buffer
  // lock.
  virtual absl::Status ReadEntry()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_) = 0;

  // Tells the drain how the subclass's entries begin, so that it can check
  // an entry before it reads it: `EntryHeader::kSize` header bytes, decoded
  // by `EntryHeader::Decode` into a `length`. Call in the constructor.
  template <typename EntryHeader>
  void SetEntryHeader() {
    static_assert(EntryHeader::kSize >= 2 &&
                  EntryHeader::kSize < kRingHeaderSize);
    entry_header_size_ = EntryHeader::kSize;
    entry_length_ = [](const uint8_t* bytes) -> uint64_t {
      return EntryHeader::Decode(bytes).length;
    };
  }

  // Creates the event waiter, starts the reader thread (named
  // `thread_name`) on ProcessBuffer and interrupts the waiter once, so the
  // first drain runs at once. A failure to interrupt is fatal.
  void StartReader(absl::string_view thread_name);
  // Terminates the waiter (a failure is fatal) and joins the thread, which
  // finishes its last drain first.
  void StopReader();
  // After StopReader: asks the driver to deregister the event descriptor of
  // `event_type` (kDeregisterLogEventFd or kDeregisterTraceEventFd) when
  // `deregister` holds, logging an ERROR if that fails, then closes it. The
  // ERROR names the caller's source location.
  void DeregisterAndCloseEventFd(unsigned long event_type, bool deregister,
                                 const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE());

  // The reader thread's loop: wait (at most the flush interval), drain,
  // retry a drain that failed with UNAVAILABLE up to kReaderRetryCount
  // times, a retry delay apart; drop any other failure; return OK once the
  // waiter is terminated, after the drain that follows. Termination ends
  // the retries and their pauses at once: the teardown's drain is tried
  // once, and what it could not read stays in the ring.
  absl::Status ProcessBuffer();

  // Readable bytes from `head` to `tail`; INVALID_ARGUMENT when one has
  // passed the other.
  absl::StatusOr<uint32_t> GetSpaceToRead(uint32_t head, uint32_t tail);

  // Reads one entry at the head: `EntryHeader::kSize` header bytes (decoded
  // by `EntryHeader::Decode`, which yields `length` and `crc16`) and
  // `length` content bytes into *content, then advances the head. Error:
  // nothing consumed. True: consumed and the CRC (if any) matched. False:
  // consumed, CRC mismatch (logged); drop it.
  template <typename EntryHeader>
  absl::StatusOr<bool> ReadHeaderAndContent(EntryHeader* header,
                                            std::string* content)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);

  // The content part of an entry read and the head write-back.
  absl::Status ReadContent(uint64_t header_size, uint64_t length, uint32_t head,
                           uint32_t tail, std::string* content)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);

  // CRC over the header bytes before the CRC field and the content; logs
  // an ERROR on a mismatch.
  bool CheckCrc(uint16_t crc16, uint16_t length, const std::string& content,
                uint64_t header_size, const uint8_t* header_bytes);

  absl::Status UnmapBuffer() ABSL_LOCKS_EXCLUDED(buffer_mutex_);

  // Test hook: the pause between UNAVAILABLE retries (1 s). Set before
  // StartReader.
  void set_retry_delay(absl::Duration delay) { retry_delay_ = delay; }

  static constexpr int kReaderRetryCount = 3;

  const DeviceInfo device_info_;
  const int event_fd_;
  std::unique_ptr<ClosureThread> reader_thread_;
  uint8_t* const queue_base_;
  uint8_t* const buffer_header_base_;
  const uint64_t buffer_size_;
  const uint64_t queue_size_;
  const uint32_t wrap_flag_;
  std::unique_ptr<EventWaiter> event_waiter_;
  absl::Mutex buffer_mutex_;
  const std::unique_ptr<ReferenceClockHandler> reference_clock_handler_;
  const uint64_t base_host_time_ns_;
  const absl::Duration shared_buffer_flush_interval_;
  const int core_id_;

 private:
  uint32_t LoadHead() const;
  uint32_t LoadTail() const;
  // Same position and wrap flag.
  bool SameIndex(uint32_t head, uint32_t tail) const;
  // GetSpaceToRead without the log line.
  absl::StatusOr<uint32_t> SpaceBetween(uint32_t head, uint32_t tail) const;
  // Both positions inside the queue, the tail not behind the head, at least
  // a header between them; *space is the bytes between them. Not logged.
  absl::Status CheckIndices(uint32_t head, uint32_t tail, uint64_t header_size,
                            uint32_t* space) const;
  // CheckIndices, and the entry at the head no longer than the space.
  absl::Status CheckNextEntry(uint32_t head, uint32_t tail,
                              uint32_t* space) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);
  void CopyHeader(uint32_t head, uint64_t header_size, uint8_t* bytes) const;
  // Moves the head to the tail when the tail lies in the queue, logs and
  // counts the loss; returns `why`.
  absl::Status Resynchronise(uint32_t head, uint32_t tail, absl::Status why)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);
  // Validates the head and tail (read once) and the space between them,
  // then copies the `header_size` bytes at the head into `bytes`; returns
  // the head and tail they were read with.
  absl::Status ReadHeaderBytes(uint64_t header_size, uint8_t* bytes,
                               uint32_t* head, uint32_t* tail)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);

  absl::Duration retry_delay_ = absl::Seconds(1);
  uint64_t entry_header_size_ = 1;
  uint64_t (*entry_length_)(const uint8_t* header) = nullptr;
  uint64_t resyncs_ ABSL_GUARDED_BY(buffer_mutex_) = 0;
  uint64_t dropped_bytes_ ABSL_GUARDED_BY(buffer_mutex_) = 0;
  // The head and tail of a ring reported as unreadable.
  std::optional<std::pair<uint32_t, uint32_t>> unreadable_
      ABSL_GUARDED_BY(buffer_mutex_);
};

template <typename EntryHeader>
absl::StatusOr<bool> SharedMemoryBufferReader::ReadHeaderAndContent(
    EntryHeader* header, std::string* content) {
  constexpr size_t kHeaderSize = EntryHeader::kSize;
  static_assert(kHeaderSize >= 2 && kHeaderSize < kRingHeaderSize);
  uint8_t bytes[kHeaderSize];
  uint32_t head = 0;
  uint32_t tail = 0;
  RETURN_IF_ERROR(ReadHeaderBytes(kHeaderSize, bytes, &head, &tail));
  *header = EntryHeader::Decode(bytes);
  RETURN_IF_ERROR(
      ReadContent(kHeaderSize, header->length, head, tail, content));
  if (header->crc16 == 0) return true;
  return CheckCrc(header->crc16, header->length, *content, kHeaderSize, bytes);
}

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_KERNEL_SHARED_MEMORY_BUFFER_READER_H_
