// The firmware side of an MCU ring: appends log entries (14-byte header) and
// trace entries (37-byte header) with their CRC-16, as the MCU firmware does.
//
//   McuRingWriter ring = McuRingWriter::ForRegion(driver,
//   DriverRegion::kMcuLog); ASSERT_TRUE(ring.AppendLog(/*timestamp=*/5000, "INF
//   MCU booted\n")); driver.SignalMcu(kd::kEventTypeCoreOrMcuLog);
//   ASSERT_TRUE(ring.WaitUntilDrained(absl::Seconds(10)));
//
// Ring layout: head at offset 0 (written by the host), size at 4, tail at 64
// (written here), the queue from 128 to the end. An index is a position in
// [0, size - 128) plus a wrap flag, the bit of value `size`; passing the
// queue end restarts the position at 0 and toggles the flag. Empty: head
// equals tail. Full: equal positions, different flags. Entries are back to
// back; a header or content that reaches the queue end continues at 0. The
// tail is stored with release ordering after the entry's bytes.
//
// One writer per ring; it does not take the driver's lock.
#ifndef PLATFORM_QEL_DRIVER_MCU_RING_WRITER_H_
#define PLATFORM_QEL_DRIVER_MCU_RING_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "platform/qel_driver/simulated_qel_driver.h"

namespace qel_sim {

inline constexpr size_t kRingHeaderSize = 128;
inline constexpr size_t kLogEntryHeaderSize = 14;
inline constexpr size_t kTraceEntryHeaderSize = 37;

// CRC-16/MODBUS: reflected polynomial 0xA001, no final XOR. Chain calls by
// passing the previous result as `crc`. "123456789" gives 0x4B37.
uint16_t Crc16Modbus(const void* data, size_t size, uint16_t crc = 0xFFFF);

// How an entry's crc16 field is filled.
enum class EntryCrc {
  kValid,  // over the header bytes before the field, then the content
  kNone,   // 0: the reader verifies nothing
  kWrong,  // non-zero and not the valid value
};

struct McuTraceEntry {
  uint64_t tid = 0;
  int64_t start_ticks = 0;
  int64_t end_ticks = 0;
  int64_t request_id = -1;
  uint8_t context_id = 0;
  std::string name;
};

// Entry bytes (header then content), as they go into the ring.
std::string EncodeLogEntry(uint64_t timestamp, absl::string_view text,
                           EntryCrc crc = EntryCrc::kValid,
                           uint16_t reserved = 0);
std::string EncodeTraceEntry(const McuTraceEntry& entry,
                             EntryCrc crc = EntryCrc::kValid);

class McuRingWriter {
 public:
  // Over a ring of `size` bytes at `region` (a firmware mapping); `size`
  // must be a power of two above 128.
  McuRingWriter(uint8_t* region, uint32_t size);

  // The ring of `region` (kMcuLog or kMcuTrace), sized by its size word;
  // that word must be valid and within the region's length.
  static McuRingWriter ForRegion(SimulatedQelDriver& driver,
                                 DriverRegion region);

  // Appends one entry and advances the tail. Returns false without writing
  // when the entry is longer than the queue, the head is not a valid index,
  // or the free space stays too small until `wait` has passed.
  bool AppendLog(uint64_t timestamp, absl::string_view text,
                 EntryCrc crc = EntryCrc::kValid,
                 absl::Duration wait = absl::ZeroDuration());
  bool AppendTrace(const McuTraceEntry& entry, EntryCrc crc = EntryCrc::kValid,
                   absl::Duration wait = absl::ZeroDuration());
  // Appends `bytes` as one entry, whatever they hold.
  bool AppendRaw(absl::string_view bytes,
                 absl::Duration wait = absl::ZeroDuration());

  // Bytes between head and tail; free = queue_size() - used.
  uint32_t used() const;
  // The tail after appending `total` bytes at `tail` (pure, for tests).
  uint32_t Advance(uint32_t tail, uint32_t total) const;

  // True once head equals tail, false at the deadline.
  bool WaitUntilDrained(absl::Duration timeout) const;

  uint32_t head() const;  // acquire load
  uint32_t tail() const;  // acquire load
  // Raw stores (release), to start a ring near its end or corrupt it.
  void SetHead(uint32_t index);
  void SetTail(uint32_t index);

  uint32_t size() const { return size_; }
  uint32_t queue_size() const { return size_ - kRingHeaderSize; }
  uint8_t* queue() const { return region_ + kRingHeaderSize; }
  uint64_t entries_written() const { return entries_written_; }

 private:
  // Bytes from `head` to `tail`, or false for indices no valid ring holds.
  bool Space(uint32_t head, uint32_t tail, uint32_t* used) const;

  uint8_t* region_;
  uint32_t size_;
  uint64_t entries_written_ = 0;
};

}  // namespace qel_sim

#endif  // PLATFORM_QEL_DRIVER_MCU_RING_WRITER_H_
