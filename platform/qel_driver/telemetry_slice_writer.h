// The firmware side of a core telemetry slice: writes packets into the data
// area as the DSP firmware does and advances `write_index`.
//
//   TelemetrySliceWriter slice =
//       TelemetrySliceWriter::ForSlice(driver, DriverRegion::kNonSecureCore,
//       0);
//   ASSERT_TRUE(slice.Write(LogPacket(/*severity=*/2, /*tick=*/1000, "hi")));
//   driver.SignalTelemetry();
//   ASSERT_TRUE(slice.WaitUntilDrained(absl::Seconds(10)));
//
// Slice layout: a 64-byte header (write_index at 4, read_index at 8) and the
// data area. A packet is a 20-byte header (magic, type, length, arg_a, arg_b,
// little-endian) and up to 255 payload bytes; the header goes to offset 0
// when fewer than 20 bytes remain before the end of the data area, and the
// payload goes to offset 0 when fewer than `length` bytes remain after the
// header. The writer keeps unread bytes intact: a packet that would reach
// `read_index` is refused (or waited for).
//
// One writer per slice; it may run on any thread, concurrently with the
// reader of that slice. It does not take the driver's lock.
#ifndef PLATFORM_QEL_DRIVER_TELEMETRY_SLICE_WRITER_H_
#define PLATFORM_QEL_DRIVER_TELEMETRY_SLICE_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "platform/qel_driver/simulated_qel_driver.h"

namespace qel_sim {

inline constexpr uint16_t kPacketMagic = 0xABCD;
inline constexpr size_t kSliceHeaderSize = 64;
inline constexpr size_t kPacketHeaderSize = 20;
inline constexpr size_t kMaxPacketPayload = 255;

// Packet type bytes.
inline constexpr uint8_t kInvalidPacketType = 0;
inline constexpr uint8_t kLogPacketType = 1;
inline constexpr uint8_t kSlicePacketType = 2;
inline constexpr uint8_t kContextPacketType = 3;
inline constexpr uint8_t kCounterPacketType = 4;
inline constexpr uint8_t kCounterBlockPacketType = 5;
inline constexpr uint8_t kFlowPacketType = 6;

// A packet to write. `length` is normally payload.size(); a packet built
// with a different value is written with that length byte but only the
// payload's bytes (the placement follows the payload's size).
struct TelemetryPacketSpec {
  uint16_t magic = kPacketMagic;
  uint8_t type = kLogPacketType;
  uint8_t length = 0;
  uint64_t arg_a = 0;
  uint64_t arg_b = 0;
  std::string payload;
};

// The 20 header bytes of `packet`, little-endian.
std::array<uint8_t, kPacketHeaderSize> EncodePacketHeader(
    const TelemetryPacketSpec& packet);

// Builders. Payloads longer than 255 bytes make packets that Write refuses.
TelemetryPacketSpec LogPacket(uint32_t severity, uint64_t tick,
                              absl::string_view text,
                              uint32_t arg_a_high_bits = 0);
TelemetryPacketSpec SlicePacket(uint64_t start_tick, uint64_t end_tick,
                                absl::string_view name);
TelemetryPacketSpec ContextPacket(uint64_t workload_context,
                                  absl::string_view workload_name);
TelemetryPacketSpec CounterPacket(uint64_t tick, uint64_t value,
                                  absl::string_view name);

struct CounterBlockEntry {
  uint8_t counter_id = 0xFF;  // 0xFF: empty slot
  uint8_t sub_id_0 = 0;
  uint16_t sub_id_1 = 0;
  uint32_t value = 0;
};
inline constexpr uint8_t kEmptyCounterSlot = 0xFF;
// Eight 8-byte records: counter_id, sub_id_0, sub_id_1 (16-bit), value.
TelemetryPacketSpec CounterBlockPacket(
    uint64_t tick, const std::array<CounterBlockEntry, 8>& entries);

inline constexpr uint8_t kFlowBegin = 0;
inline constexpr uint8_t kFlowEnd = 1;
// `arg_b`'s low byte is the flow kind (kFlowBegin, kFlowEnd or anything
// else); the other bytes are as given.
TelemetryPacketSpec FlowPacket(uint64_t tick, uint64_t arg_b,
                               absl::string_view name);
// A packet with another magic, type 0, or a type of 7 or more.
TelemetryPacketSpec BadMagicPacket(uint16_t magic = 0x1234);
TelemetryPacketSpec InvalidTypePacket();
TelemetryPacketSpec UnknownTypePacket(uint8_t type,
                                      absl::string_view payload = "");

class TelemetrySliceWriter {
 public:
  // Over a slice of `slice_size` bytes at `slice_base` (a firmware mapping).
  // Starts writing at the slice's current write_index.
  TelemetrySliceWriter(uint8_t* slice_base, uint32_t slice_size);

  // Slice `k` (0-2) of a core region of `driver`: a third of the region.
  static TelemetrySliceWriter ForSlice(SimulatedQelDriver& driver,
                                       DriverRegion region, int k);

  // Places `packet` by the wrap rules, copies header and payload, then
  // stores the new write_index with release ordering. Returns false without
  // writing when the payload exceeds 255 bytes or the packet would overrun
  // unread data and no room appeared within `wait`.
  bool Write(const TelemetryPacketSpec& packet,
             absl::Duration wait = absl::ZeroDuration());
  // Writes 20 header bytes and a payload as given (the length byte is not
  // looked at), placed by the payload's size.
  bool WriteRaw(const std::array<uint8_t, kPacketHeaderSize>& header,
                absl::string_view payload,
                absl::Duration wait = absl::ZeroDuration());

  // Where the next header and payload would go for a payload of `length`
  // bytes, and the write_index after them; pure placement, for tests.
  struct Placement {
    uint32_t header_offset;
    uint32_t payload_offset;
    uint32_t next_index;
  };
  Placement Place(uint32_t write_index, size_t length) const;

  // True once read_index equals write_index, false at the deadline.
  bool WaitUntilDrained(absl::Duration timeout) const;

  uint32_t write_index() const;  // acquire load
  uint32_t read_index() const;   // acquire load
  // Raw index stores (release), for tests that start a slice elsewhere or
  // corrupt it. The writer continues from `index`.
  void SetWriteIndex(uint32_t index);
  void SetReadIndex(uint32_t index);

  uint8_t* data() const { return data_; }
  uint32_t data_size() const { return data_size_; }
  uint8_t* slice_base() const { return base_; }
  uint64_t packets_written() const { return packets_written_; }

 private:
  // Unread bytes between read_index and write_index, going forward.
  uint32_t Used(uint32_t read, uint32_t write) const;
  void CopyIn(uint32_t offset, const void* bytes, size_t n);

  uint8_t* base_;
  uint8_t* data_;
  uint32_t data_size_;
  uint64_t packets_written_ = 0;
};

}  // namespace qel_sim

#endif  // PLATFORM_QEL_DRIVER_TELEMETRY_SLICE_WRITER_H_
