/*
 * Encodes log and trace entries as little-endian bytes with a checksum and appends them to a ring
 * in shared memory. The append methods meet in AppendRaw, which asks Space for the room between
 * head and tail, polls until the entry fits or the wait ends, copies the bytes and then stores the
 * tail that Advance computes. The host moves the head and this side the tail, so neither index
 * needs a lock, but there may be only one writer.
 */
#include "platform/qel_driver/mcu_ring_writer.h"

#include <algorithm>
#include <cstring>

#include "absl/time/clock.h"
#include "base/logging.h"

namespace qel_sim {
namespace {

constexpr size_t kHeadOffset = 0;
constexpr size_t kSizeOffset = 4;
constexpr size_t kTailOffset = 64;
constexpr absl::Duration kPollInterval = absl::Microseconds(200);

// Least significant byte first, whatever the host's byte order: 0x1234 in 2 bytes becomes 34 12.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

// Appends the crc16 field for `header` (everything before the field) and
// `content`.
void PutCrc(std::string& header, absl::string_view content, EntryCrc kind) {
  uint16_t crc = 0;
  if (kind != EntryCrc::kNone) {
    crc = Crc16Modbus(header.data(), header.size());
    // Carries on from the header's result, so header and content are checked as one run of bytes.
    crc = Crc16Modbus(content.data(), content.size(), crc);
    if (kind == EntryCrc::kWrong) {
      crc ^= 0x5A5A;
      // Reached when the valid value is 0x5A5A. A 0 would tell the reader not to verify, so 1 is
      // used, which still differs from the valid value.
      if (crc == 0) crc = 1;
    }
  }
  PutLe(header, crc, 2);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

uint16_t Crc16Modbus(const void* data, size_t size, uint16_t crc) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::string EncodeLogEntry(uint64_t timestamp, absl::string_view text,
                           EntryCrc crc, uint16_t reserved) {
  // The length field has 2 bytes; a longer text would be cut to a wrong length there.
  CHECK_LE(text.size(), 0xFFFFu);
  std::string out;
  PutLe(out, reserved, 2);
  PutLe(out, text.size(), 2);
  PutLe(out, timestamp, 8);
  PutCrc(out, text, crc);
  out.append(text.data(), text.size());
  return out;
}

std::string EncodeTraceEntry(const McuTraceEntry& entry, EntryCrc crc) {
  CHECK_LE(entry.name.size(), 0xFFFFu);
  std::string out;
  PutLe(out, entry.tid, 8);
  PutLe(out, static_cast<uint64_t>(entry.start_ticks), 8);
  PutLe(out, static_cast<uint64_t>(entry.end_ticks), 8);
  PutLe(out, static_cast<uint64_t>(entry.request_id), 8);
  PutLe(out, entry.name.size(), 2);
  // The header adds up to 37 bytes: four fields of 8, the length in 2, this byte and the crc in 2.
  PutLe(out, entry.context_id, 1);
  PutCrc(out, entry.name, crc);
  out += entry.name;
  return out;
}

McuRingWriter::McuRingWriter(uint8_t* region, uint32_t size)
    : region_(region), size_(size) {
  CHECK(region != nullptr);
  CHECK(IsPowerOfTwo(size) && size > kRingHeaderSize)
      << "ring size " << size << " is not a power of two above 128";
}

McuRingWriter McuRingWriter::ForRegion(SimulatedQelDriver& driver,
                                       DriverRegion region) {
  CHECK(region == DriverRegion::kMcuLog || region == DriverRegion::kMcuTrace);
  uint8_t* base = driver.RegionBase(region);
  uint32_t size;
  std::memcpy(&size, base + kSizeOffset, 4);
  CHECK_LE(size, driver.RegionLength(region))
      << "size word beyond the ring's region";
  return McuRingWriter(base, size);
}

// With size 256 the queue holds 128 bytes. Head 100 and tail 276 (position 20, flag set) give 128
// - 100 + 20 = 48 used; head 100 and tail 356 give 128, a full ring.
bool McuRingWriter::Space(uint32_t head, uint32_t tail, uint32_t* used) const {
  const uint32_t mask = size_ - 1;
  const uint32_t hp = head & mask;
  const uint32_t tp = tail & mask;
  if (hp >= queue_size() || tp >= queue_size()) return false;
  if (((head ^ tail) & size_) == 0) {
    // With equal flags the tail has not wrapped past the head, so it cannot lie behind it.
    if (tp < hp) return false;
    *used = tp - hp;
  } else {
    if (hp < tp) return false;
    *used = queue_size() - hp + tp;
  }
  return true;
}

uint32_t McuRingWriter::used() const {
  uint32_t n = 0;
  // Invalid indices count as a full ring, which leaves no free space to a caller.
  return Space(head(), tail(), &n) ? n : queue_size();
}

// With size 256, tail 120 and total 20, the end is 140, past the queue's 128, so the result is
// position 12 with the flag set: 268. A total above queue_size() is not handled, as only one wrap
// is taken off.
uint32_t McuRingWriter::Advance(uint32_t tail, uint32_t total) const {
  const uint32_t position = tail & (size_ - 1);
  const uint32_t flag = tail & size_;
  const uint64_t end = uint64_t{position} + total;
  if (end < queue_size()) return flag | static_cast<uint32_t>(end);
  // Ending exactly at the queue end wraps too: position 0, flag toggled.
  return (flag ^ size_) | static_cast<uint32_t>(end - queue_size());
}

bool McuRingWriter::AppendLog(uint64_t timestamp, absl::string_view text,
                              EntryCrc crc, absl::Duration wait) {
  return AppendRaw(EncodeLogEntry(timestamp, text, crc), wait);
}

bool McuRingWriter::AppendTrace(const McuTraceEntry& entry, EntryCrc crc,
                                absl::Duration wait) {
  return AppendRaw(EncodeTraceEntry(entry, crc), wait);
}

bool McuRingWriter::AppendRaw(absl::string_view bytes, absl::Duration wait) {
  if (bytes.size() > queue_size()) return false;
  const uint32_t total = static_cast<uint32_t>(bytes.size());
  // Read once, since only this writer moves the tail; the head is loaded again on each round
  // because the host advances it meanwhile.
  const uint32_t t = tail();
  const absl::Time deadline = absl::Now() + wait;
  for (;;) {
    uint32_t used_bytes;
    if (!Space(head(), t, &used_bytes)) return false;
    // Tested before the deadline, so a zero wait still gets one try.
    if (queue_size() - used_bytes >= total) break;
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(kPollInterval);
  }
  const uint32_t position = t & (size_ - 1);
  // The part up to the queue end; the rest goes to the start. At position 120 of 128, 20 bytes
  // split into 8 and 12.
  const uint32_t first = std::min(total, queue_size() - position);
  std::memcpy(queue() + position, bytes.data(), first);
  std::memcpy(queue(), bytes.data() + first, total - first);
  // Must follow both copies: the release store is what makes the entry's bytes visible to a reader
  // that loads the new tail.
  SetTail(Advance(t, total));
  ++entries_written_;
  return true;
}

bool McuRingWriter::WaitUntilDrained(absl::Duration timeout) const {
  const absl::Time deadline = absl::Now() + timeout;
  // Compares whole indices, flags included, so a full ring with equal positions is not taken for a
  // drained one.
  while (head() != tail()) {
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(kPollInterval);
  }
  return true;
}

uint32_t McuRingWriter::head() const {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(region_ + kHeadOffset),
                         __ATOMIC_ACQUIRE);
}

uint32_t McuRingWriter::tail() const {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(region_ + kTailOffset),
                         __ATOMIC_ACQUIRE);
}

void McuRingWriter::SetHead(uint32_t index) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(region_ + kHeadOffset), index,
                   __ATOMIC_RELEASE);
}

void McuRingWriter::SetTail(uint32_t index) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(region_ + kTailOffset), index,
                   __ATOMIC_RELEASE);
}

}  // namespace qel_sim
