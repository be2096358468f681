/*
 * Builds telemetry packets and writes them into one slice, a ring of bytes behind a header that
 * holds both indices. The builder functions only fill a TelemetryPacketSpec; Write encodes its
 * header, and WriteRaw places the packet, waits for room, copies the bytes and publishes the new
 * write_index. The indices live in the slice's memory and are not cached in the object, so an
 * index set from outside takes effect on the next call.
 */
#include "platform/qel_driver/telemetry_slice_writer.h"

#include <cstring>

#include "absl/time/clock.h"
#include "base/logging.h"

namespace qel_sim {
namespace {

constexpr size_t kWriteIndexOffset = 4;
constexpr size_t kReadIndexOffset = 8;
constexpr absl::Duration kPollInterval = absl::Microseconds(200);

// Shifting gives little-endian order whatever the host's byte order, and byte stores need no
// alignment: 0xABCD becomes CD AB.
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TelemetryPacketSpec Packet(uint8_t type, uint64_t arg_a, uint64_t arg_b,
                           absl::string_view payload) {
  TelemetryPacketSpec packet;
  packet.type = type;
  packet.arg_a = arg_a;
  packet.arg_b = arg_b;
  packet.payload = std::string(payload);
  // The cast keeps only the low byte, so a 256-byte payload gets length 0; the payload itself
  // stays whole, and WriteRaw refuses it by its real size.
  packet.length = static_cast<uint8_t>(payload.size());
  return packet;
}

}  // namespace

std::array<uint8_t, kPacketHeaderSize> EncodePacketHeader(
    const TelemetryPacketSpec& packet) {
  // The array starts uninitialised; the stores at 0, 2, 3, 4 and 12 cover its 20 bytes without a
  // gap.
  std::array<uint8_t, kPacketHeaderSize> header;
  Store16(&header[0], packet.magic);
  header[2] = packet.type;
  header[3] = packet.length;
  Store64(&header[4], packet.arg_a);
  Store64(&header[12], packet.arg_b);
  return header;
}

TelemetryPacketSpec LogPacket(uint32_t severity, uint64_t tick,
                              absl::string_view text,
                              uint32_t arg_a_high_bits) {
  // Widening before the shift matters, as shifting a 32-bit value by 32 is undefined. High bits
  // 0xDEAD with severity 4 give 0x0000DEAD00000004.
  return Packet(kLogPacketType, (uint64_t{arg_a_high_bits} << 32) | severity,
                tick, text);
}

TelemetryPacketSpec SlicePacket(uint64_t start_tick, uint64_t end_tick,
                                absl::string_view name) {
  return Packet(kSlicePacketType, start_tick, end_tick, name);
}

TelemetryPacketSpec ContextPacket(uint64_t workload_context,
                                  absl::string_view workload_name) {
  return Packet(kContextPacketType, workload_context, 0, workload_name);
}

TelemetryPacketSpec CounterPacket(uint64_t tick, uint64_t value,
                                  absl::string_view name) {
  return Packet(kCounterPacketType, tick, value, name);
}

TelemetryPacketSpec CounterBlockPacket(
    uint64_t tick, const std::array<CounterBlockEntry, 8>& entries) {
  std::string payload(64, '\0');
  auto* p = reinterpret_cast<uint8_t*>(payload.data());
  // Entries left at their defaults are written too, with id 0xFF, so the payload is 64 bytes
  // however many slots are in use.
  for (const CounterBlockEntry& e : entries) {
    p[0] = e.counter_id;
    p[1] = e.sub_id_0;
    Store16(p + 2, e.sub_id_1);
    Store32(p + 4, e.value);
    p += 8;
  }
  return Packet(kCounterBlockPacketType, tick, 0, payload);
}

TelemetryPacketSpec FlowPacket(uint64_t tick, uint64_t arg_b,
                               absl::string_view name) {
  return Packet(kFlowPacketType, tick, arg_b, name);
}

TelemetryPacketSpec BadMagicPacket(uint16_t magic) {
  TelemetryPacketSpec packet = Packet(kLogPacketType, 0, 0, "");
  packet.magic = magic;
  return packet;
}

TelemetryPacketSpec InvalidTypePacket() {
  return Packet(kInvalidPacketType, 0, 0, "");
}

TelemetryPacketSpec UnknownTypePacket(uint8_t type, absl::string_view payload) {
  return Packet(type, 0, 0, payload);
}

TelemetrySliceWriter::TelemetrySliceWriter(uint8_t* slice_base,
                                           uint32_t slice_size)
    : base_(slice_base),
      data_(slice_base + kSliceHeaderSize),
      data_size_(slice_size - kSliceHeaderSize) {
  CHECK(slice_base != nullptr);
  // Leaves more than 275 data bytes, so once a header has moved to offset 0 the longest payload
  // fits right behind it, and a packet wraps at most once.
  CHECK_GT(slice_size, kSliceHeaderSize + kPacketHeaderSize + kMaxPacketPayload)
      << "slice too small";
}

TelemetrySliceWriter TelemetrySliceWriter::ForSlice(SimulatedQelDriver& driver,
                                                    DriverRegion region,
                                                    int k) {
  CHECK(region == DriverRegion::kNonSecureCore ||
        region == DriverRegion::kSecureCore);
  CHECK(k >= 0 && k < 3);
  // Integer division: up to two bytes at the end of the region belong to no slice.
  const size_t slice_size = driver.RegionLength(region) / 3;
  return TelemetrySliceWriter(driver.RegionBase(region) + k * slice_size,
                              static_cast<uint32_t>(slice_size));
}

TelemetrySliceWriter::Placement TelemetrySliceWriter::Place(
    uint32_t write_index, size_t length) const {
  Placement placement;
  // The sum is taken in 64 bits so that an index near the top of the uint32_t range cannot wrap
  // round and seem to fit.
  placement.header_offset =
      uint64_t{write_index} + kPacketHeaderSize > data_size_ ? 0 : write_index;
  const uint32_t after_header = placement.header_offset + kPacketHeaderSize;
  if (length == 0) {
    placement.payload_offset = after_header;
    placement.next_index = after_header;
    return placement;
  }
  placement.payload_offset =
      uint64_t{after_header} + length > data_size_ ? 0 : after_header;
  // This may equal data_size_ and is kept that way, not turned into 0; the next call then places
  // its header at 0.
  placement.next_index =
      placement.payload_offset + static_cast<uint32_t>(length);
  return placement;
}

uint32_t TelemetrySliceWriter::Used(uint32_t read, uint32_t write) const {
  // Indices beyond the data area count as its end, which keeps the subtractions from underflowing.
  // With 1000 data bytes, read 900 and write 100 give 100 + 100 = 200.
  if (read > data_size_) read = data_size_;
  if (write > data_size_) write = data_size_;
  return write >= read ? write - read : data_size_ - read + write;
}

void TelemetrySliceWriter::CopyIn(uint32_t offset, const void* bytes,
                                  size_t n) {
  CHECK_LE(uint64_t{offset} + n, data_size_);
  std::memcpy(data_ + offset, bytes, n);
}

bool TelemetrySliceWriter::Write(const TelemetryPacketSpec& packet,
                                 absl::Duration wait) {
  return WriteRaw(EncodePacketHeader(packet), packet.payload, wait);
}

bool TelemetrySliceWriter::WriteRaw(
    const std::array<uint8_t, kPacketHeaderSize>& header,
    absl::string_view payload, absl::Duration wait) {
  if (payload.size() > kMaxPacketPayload) return false;
  const uint32_t write = write_index();
  const Placement placement = Place(write, payload.size());
  // Bytes the packet takes from the write position on, skipped tail
  // included.
  const uint32_t start = write > data_size_ ? data_size_ : write;
  const bool wrapped =
      placement.header_offset != write ||
      (!payload.empty() &&
       placement.payload_offset != placement.header_offset + kPacketHeaderSize);
  // A wrap costs the bytes up to the end plus next_index. With 1000 data bytes and write 975, a
  // 10-byte payload leaves its header at 975, goes to 0 itself and takes 25 + 10 = 35.
  const uint64_t taken =
      wrapped ? uint64_t{data_size_} - start + placement.next_index
              : placement.next_index - start;
  const absl::Time deadline = absl::Now() + wait;
  // Equal indices mean empty, so the packet must end short of read_index.
  while (Used(read_index(), write) + taken >= data_size_) {
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(kPollInterval);
  }
  CopyIn(placement.header_offset, header.data(), header.size());
  if (!payload.empty()) {
    CopyIn(placement.payload_offset, payload.data(), payload.size());
  }
  // This must follow both copies: a reader that acquires the new index then also sees the packet's
  // bytes. Stored earlier, it would expose stale data.
  SetWriteIndex(placement.next_index);
  ++packets_written_;
  return true;
}

bool TelemetrySliceWriter::WaitUntilDrained(absl::Duration timeout) const {
  const absl::Time deadline = absl::Now() + timeout;
  // Compares the raw values, without the clamping done in Used. Equality is tested first, so a
  // drained slice succeeds even with a zero timeout.
  while (read_index() != write_index()) {
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(kPollInterval);
  }
  return true;
}

uint32_t TelemetrySliceWriter::write_index() const {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(base_ + kWriteIndexOffset),
                         __ATOMIC_ACQUIRE);
}

uint32_t TelemetrySliceWriter::read_index() const {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(base_ + kReadIndexOffset),
                         __ATOMIC_ACQUIRE);
}

void TelemetrySliceWriter::SetWriteIndex(uint32_t index) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + kWriteIndexOffset),
                   index, __ATOMIC_RELEASE);
}

void TelemetrySliceWriter::SetReadIndex(uint32_t index) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base_ + kReadIndexOffset), index,
                   __ATOMIC_RELEASE);
}

}  // namespace qel_sim
