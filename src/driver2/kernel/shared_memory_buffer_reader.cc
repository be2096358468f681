#include "driver2/kernel/shared_memory_buffer_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/internal/endian.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "driver2/kernel/logged_error.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "thread/thread_options.h"
#include "trace/scoped_trace.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace platforms::kelvane::driver2 {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;

bool IsValidRingSize(uint64_t size) {
  return size > kRingHeaderSize && (size & (size - 1)) == 0;
}

uint32_t LoadSizeWord(const void* mapping) {
  return __atomic_load_n(
      reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(mapping) +
                                        kRingSizeOffset),
      __ATOMIC_ACQUIRE);
}

absl::StatusOr<void*> MapDevice(const DeviceInfo& device_info, uint32_t length,
                                uint64_t offset, int flags) {
  void* mapping =
      kd::Device().mmap(nullptr, length, PROT_READ | PROT_WRITE, flags,
                        device_info.device_fd, static_cast<off_t>(offset));
  if (mapping == MAP_FAILED) {
    return LoggedError(
        absl::StatusCode::kInternal,
        absl::StrFormat("Unable to mmap buffer: %s", base::StrError(errno)),
        QEL_HERE);
  }
  return mapping;
}

}  // namespace

absl::StatusOr<void*> MapSharedMemoryBuffer(const DeviceInfo& device_info,
                                            uint32_t length, uint64_t offset,
                                            int flags, uint32_t* mapped_size) {
  CHECK_GE(length, kRingSizeOffset + sizeof(uint32_t));
  ASSIGN_OR_RETURN(void* mapping,
                   MapDevice(device_info, length, offset, flags));
  const uint32_t size_word = LoadSizeWord(mapping);
  if (size_word == length && IsValidRingSize(size_word)) {
    if (mapped_size != nullptr) *mapped_size = length;
    return mapping;
  }
  if (!IsValidRingSize(size_word)) {
    // The reader's index arithmetic needs a power of two above the header.
    kd::Device().munmap(mapping, length);
    return LoggedError(
        absl::StatusCode::kInternal,
        absl::StrFormat("Invalid ring buffer size: %u", size_word), QEL_HERE);
  }

  VLOG(1) << absl::StrFormat("Resizing buffer: %u -> %u", length, size_word);
  if (kd::Device().munmap(mapping, length) != 0) {
    return LoggedError(
        absl::StatusCode::kInternal,
        absl::StrFormat("Unable to unmap buffer for resizing: %s",
                        base::StrError(errno)),
        QEL_HERE);
  }
  ASSIGN_OR_RETURN(mapping,
                   MapDevice(device_info, size_word, offset, MAP_SHARED));
  if (mapped_size != nullptr) *mapped_size = size_word;
  return mapping;
}

uint16_t Crc16(const uint8_t* data, uint16_t size, uint16_t crc) {
  for (uint16_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

bool IsValidContextId(uint8_t context) {
  return (context & 1) != 0 && context != 0xFF;
}

SharedMemoryBufferReader::SharedMemoryBufferReader(
    const DeviceInfo& device_info, int event_fd, void* mapping, uint64_t size,
    std::unique_ptr<ReferenceClockHandler> clock_handler,
    absl::Duration flush_interval, int core_id)
    : device_info_(device_info),
      event_fd_(event_fd),
      queue_base_(static_cast<uint8_t*>(mapping) + kRingHeaderSize),
      buffer_header_base_(static_cast<uint8_t*>(mapping)),
      buffer_size_(size),
      queue_size_(size - kRingHeaderSize),
      wrap_flag_(static_cast<uint32_t>(size)),
      reference_clock_handler_(std::move(clock_handler)),
      base_host_time_ns_(reference_clock_handler_->GetCurrentHostTimeNs()),
      shared_buffer_flush_interval_(flush_interval),
      core_id_(core_id) {
  CHECK(mapping != nullptr);
  CHECK(IsValidRingSize(size) && size <= UINT32_MAX)
      << "ring size " << size << " is not a power of two above 128";
}

SharedMemoryBufferReader::~SharedMemoryBufferReader() {
  absl::Status status = UnmapBuffer();
  if (!status.ok()) {
    LOG(ERROR) << absl::StrFormat("Failed to Munmap buffers: %s",
                                  util::StatusToString(status));
  }
}

void SharedMemoryBufferReader::DeregisterAndCloseEventFd(
    unsigned long event_type, bool deregister, const char* file, int line) {
  if (deregister &&
      kd::Device().ioctl_int(device_info_.device_fd, kd::kDeregisterEventFd,
                             event_type) != 0) {
    LOG(ERROR).AtLocation(file, line) << absl::StrFormat(
        "Unable to deregister Event Fd: (device_fd=%d, event_fd=%d): %s",
        device_info_.device_fd, event_fd_, base::StrError(errno));
  }
  close(event_fd_);
}

void SharedMemoryBufferReader::StartReader(absl::string_view thread_name) {
  event_waiter_ = std::make_unique<EventWaiter>(event_fd_);
  ThreadOptions options;
  options.joinable = true;
  reader_thread_ = std::make_unique<ClosureThread>(
      options, thread_name, [this] { CHECK_OK(ProcessBuffer()); });
  reader_thread_->Start();
  CHECK_OK(event_waiter_->InterruptOnce())
      << "Unable to interrupt the event waiter.";
}

void SharedMemoryBufferReader::StopReader() {
  if (event_waiter_ == nullptr) return;
  CHECK_OK(event_waiter_->Terminate())
      << "Unable to terminate the event waiter.";
  if (reader_thread_ != nullptr && reader_thread_->joinable()) {
    reader_thread_->Join();
  }
}

uint32_t SharedMemoryBufferReader::LoadHead() const {
  return __atomic_load_n(
      reinterpret_cast<const uint32_t*>(buffer_header_base_ + kRingHeadOffset),
      __ATOMIC_RELAXED);
}

// Acquire: the entry bytes the firmware wrote before publishing the tail
// are visible to the copies that follow.
uint32_t SharedMemoryBufferReader::LoadTail() const {
  return __atomic_load_n(
      reinterpret_cast<const uint32_t*>(buffer_header_base_ + kRingTailOffset),
      __ATOMIC_ACQUIRE);
}

absl::StatusOr<uint32_t> SharedMemoryBufferReader::SpaceBetween(
    uint32_t head, uint32_t tail) const {
  const uint32_t mask = wrap_flag_ - 1;
  const uint32_t head_position = head & mask;
  const uint32_t tail_position = tail & mask;
  const uint32_t queue_size = static_cast<uint32_t>(queue_size_);
  if (((head ^ tail) & wrap_flag_) == 0) {
    if (tail_position >= head_position) return tail_position - head_position;
    return util::InvalidArgumentError(
        absl::StrFormat("Invalid head and tail. head: %lu surpassed tail: %lu.",
                        uint64_t{head}, uint64_t{tail}),
        QEL_HERE);
  }
  if (head_position >= tail_position) {
    return tail_position - head_position + queue_size;
  }
  return util::InvalidArgumentError(
      absl::StrFormat("Invalid head and tail. tail: %lu surpassed head: %lu.",
                      uint64_t{tail}, uint64_t{head}),
      QEL_HERE);
}

absl::StatusOr<uint32_t> SharedMemoryBufferReader::GetSpaceToRead(
    uint32_t head, uint32_t tail) {
  absl::StatusOr<uint32_t> space = SpaceBetween(head, tail);
  if (!space.ok()) {
    return LoggedError(space.status().code(), space.status().message(),
                       QEL_HERE);
  }
  return space;
}

bool SharedMemoryBufferReader::SameIndex(uint32_t head, uint32_t tail) const {
  // Bits above the wrap flag are no part of an index.
  return ((head ^ tail) & (2 * wrap_flag_ - 1)) == 0;
}

absl::Status SharedMemoryBufferReader::CheckIndices(uint32_t head,
                                                    uint32_t tail,
                                                    uint64_t header_size,
                                                    uint32_t* space) const {
  const uint32_t mask = wrap_flag_ - 1;
  if ((head & mask) >= queue_size_ || (tail & mask) >= queue_size_) {
    return util::InvalidArgumentError(
        absl::StrFormat("Invalid head and tail. head: %lu tail: %lu lie "
                        "outside the queue of %lu bytes.",
                        uint64_t{head}, uint64_t{tail}, queue_size_),
        QEL_HERE);
  }
  ASSIGN_OR_RETURN(*space, SpaceBetween(head, tail));
  if (*space > queue_size_ || *space < header_size) {
    return util::InvalidArgumentError(
        absl::StrFormat("Invalid space to read: %u bytes between head: %lu "
                        "and tail: %lu, an entry header takes %lu.",
                        *space, uint64_t{head}, uint64_t{tail}, header_size),
        QEL_HERE);
  }
  return absl::OkStatus();
}

void SharedMemoryBufferReader::CopyHeader(uint32_t head, uint64_t header_size,
                                          uint8_t* bytes) const {
  const uint64_t head_position = head & (wrap_flag_ - 1);
  if (head_position + header_size < queue_size_) {
    memcpy(bytes, queue_base_ + head_position, header_size);
  } else {
    const uint64_t first_part = queue_size_ - head_position;
    memcpy(bytes, queue_base_ + head_position, first_part);
    memcpy(bytes + first_part, queue_base_, header_size - first_part);
  }
}

absl::Status SharedMemoryBufferReader::CheckNextEntry(uint32_t head,
                                                      uint32_t tail,
                                                      uint32_t* space) const {
  RETURN_IF_ERROR(CheckIndices(head, tail, entry_header_size_, space));
  if (entry_length_ == nullptr) return absl::OkStatus();
  uint8_t bytes[kRingHeaderSize];
  CopyHeader(head, entry_header_size_, bytes);
  if (entry_header_size_ + entry_length_(bytes) > *space) {
    return util::InvalidArgumentError("total_length <= *space_to_read",
                                      QEL_HERE);
  }
  return absl::OkStatus();
}

absl::Status SharedMemoryBufferReader::Resynchronise(uint32_t head,
                                                     uint32_t tail,
                                                     absl::Status why) {
  const uint32_t mask = wrap_flag_ - 1;
  const uint64_t tail_position = tail & mask;
  if (tail_position >= queue_size_) {
    // No tail to resume at: the firmware must write one. This ring state is
    // reported once, not at every drain.
    if (!(unreadable_ == std::make_pair(head, tail))) {
      unreadable_ = {head, tail};
      LOG(ERROR) << "Unreadable ring, nothing read until the firmware moves "
                    "its tail: "
                 << why.message();
    }
    return why;
  }
  const uint64_t head_position = head & mask;
  uint64_t dropped = 0;
  if (head_position < queue_size_) {
    dropped = (tail_position + queue_size_ - head_position) % queue_size_;
    if (dropped == 0) dropped = queue_size_;
  }
  ++resyncs_;
  dropped_bytes_ += dropped;
  unreadable_.reset();
  __atomic_store_n(
      reinterpret_cast<uint32_t*>(buffer_header_base_ + kRingHeadOffset),
      tail & (2 * wrap_flag_ - 1), __ATOMIC_RELEASE);
  LOG(ERROR) << absl::StrFormat(
      "Dropped %u bytes of the ring that could not be read (%s); reading "
      "resumes at the tail %u.",
      dropped, why.message(), tail);
  return why;
}

absl::Status SharedMemoryBufferReader::ReadHeaderBytes(uint64_t header_size,
                                                       uint8_t* bytes,
                                                       uint32_t* head,
                                                       uint32_t* tail) {
  *head = LoadHead();
  *tail = LoadTail();
  uint32_t space = 0;
  absl::Status status = CheckIndices(*head, *tail, header_size, &space);
  if (!status.ok()) {
    return LoggedError(status.code(), status.message(), QEL_HERE);
  }
  CopyHeader(*head, header_size, bytes);
  return absl::OkStatus();
}

absl::Status SharedMemoryBufferReader::ReadContent(uint64_t header_size,
                                                   uint64_t length,
                                                   uint32_t head, uint32_t tail,
                                                   std::string* content) {
  ASSIGN_OR_RETURN(const uint32_t space_to_read, GetSpaceToRead(head, tail));
  const uint64_t total_length = header_size + length;
  if (total_length > space_to_read) {
    return LoggedError(absl::StatusCode::kInvalidArgument,
                       "total_length <= *space_to_read", QEL_HERE);
  }
  const uint64_t head_position = head & (wrap_flag_ - 1);
  const uint64_t end = head_position + total_length;
  uint32_t new_head = 0;
  content->resize(length);
  if (end < queue_size_) {
    memcpy(content->data(), queue_base_ + head_position + header_size, length);
    new_head = head + static_cast<uint32_t>(total_length);
  } else {
    // Ending exactly at the queue end wraps too: the position restarts at 0.
    const uint64_t new_position = end - queue_size_;
    new_head = static_cast<uint32_t>(new_position) |
               ((head & wrap_flag_) ^ wrap_flag_);
    if (head_position + header_size >= queue_size_) {
      memcpy(content->data(), queue_base_ + (new_position - length), length);
    } else {
      const uint64_t first_part = queue_size_ - head_position - header_size;
      memcpy(content->data(), queue_base_ + head_position + header_size,
             first_part);
      memcpy(content->data() + first_part, queue_base_, length - first_part);
    }
  }
  // Release: the firmware may reuse the bytes only once they are copied.
  __atomic_store_n(
      reinterpret_cast<uint32_t*>(buffer_header_base_ + kRingHeadOffset),
      new_head, __ATOMIC_RELEASE);
  return absl::OkStatus();
}

bool SharedMemoryBufferReader::CheckCrc(uint16_t crc16, uint16_t length,
                                        const std::string& content,
                                        uint64_t header_size,
                                        const uint8_t* header_bytes) {
  uint16_t crc =
      Crc16(header_bytes, static_cast<uint16_t>(header_size - 2), 0xFFFF);
  crc = Crc16(reinterpret_cast<const uint8_t*>(content.data()), length, crc);
  if (crc == crc16) return true;
  LOG(ERROR) << absl::StrFormat(
      "CRC check failed. dest_crc16 is %ud, src_crc16 is %ud", crc, crc16);
  return false;
}

absl::Status SharedMemoryBufferReader::DrainBuffer() {
  ScopedTrace trace("Kelvane::SharedMemoryBufferReader::DrainBuffer", 0);
  absl::MutexLock lock(&buffer_mutex_);
  uint32_t head = LoadHead();
  uint32_t tail = LoadTail();
  if (SameIndex(head, tail)) return absl::OkStatus();
  uint32_t space = 0;
  // Checked before the snapshot: a drain that reads nothing takes no wake
  // lock.
  absl::Status status = CheckNextEntry(head, tail, &space);
  if (!status.ok()) return Resynchronise(head, tail, std::move(status));
  status = reference_clock_handler_->TakeSnapshot();
  if (!status.ok()) {
    util::AddSourceLocationIfError(&status, QEL_HERE);
    return status;
  }
  // Only the entries present now, each at least a header long: a firmware
  // that keeps up cannot hold the drain, and the buffer lock, for ever.
  const uint32_t end = tail;
  for (uint64_t entries = space / entry_header_size_; entries > 0; --entries) {
    RETURN_IF_ERROR(ReadEntry());
    head = LoadHead();
    if (SameIndex(head, end)) break;
    tail = LoadTail();
    status = CheckNextEntry(head, tail, &space);
    if (!status.ok()) return Resynchronise(head, tail, std::move(status));
  }
  return absl::OkStatus();
}

uint64_t SharedMemoryBufferReader::resyncs() {
  absl::MutexLock lock(&buffer_mutex_);
  return resyncs_;
}

uint64_t SharedMemoryBufferReader::dropped_bytes() {
  absl::MutexLock lock(&buffer_mutex_);
  return dropped_bytes_;
}

absl::Status SharedMemoryBufferReader::ProcessBuffer() {
  while (true) {
    CHECK_OK(event_waiter_->WaitForEvent(shared_buffer_flush_interval_))
        << "Error waiting for event.";
    // Read before the drain: a drain reads only what is present when it
    // starts, so the last one must start after the termination.
    const bool terminated = event_waiter_->terminated();
    absl::Status status = DrainBuffer();
    // A teardown does not wait for the device to come back: it ends the
    // retries, and their pauses, at once.
    for (int retries = 0;
         status.code() == absl::StatusCode::kUnavailable &&
         retries < kReaderRetryCount && !event_waiter_->terminated();
         ++retries) {
      LOG(WARNING) << absl::StrFormat(
          "Received temporary failure: %s. Retrying for 3 times.",
          status.message());
      if (event_waiter_->SleepUnlessTerminated(retry_delay_)) break;
      status = DrainBuffer();
    }
    // Other failures were logged where they were made.
    status.IgnoreError();
    if (terminated) return absl::OkStatus();
  }
}

absl::Status SharedMemoryBufferReader::UnmapBuffer() {
  absl::MutexLock lock(&buffer_mutex_);
  CHECK(buffer_header_base_ != nullptr) << "buffer_header_base_ is nullptr.";
  if (kd::Device().munmap(buffer_header_base_, buffer_size_) != 0) {
    return LoggedError(
        absl::StatusCode::kInternal,
        absl::StrFormat("Unable to munmap buffer_header_base_ %p: %s",
                        static_cast<void*>(buffer_header_base_),
                        base::StrError(errno)),
        QEL_HERE);
  }
  return absl::OkStatus();
}

}  // namespace platforms::kelvane::driver2
