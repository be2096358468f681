// The core telemetry buffers that the DSP firmware fills, and the reader that
// takes packets out of one per-core slice.
//
// A telemetry buffer is cut into three equal slices, one per DSP core. A slice
// is a single-writer (firmware), single-reader (library) byte queue: a 64-byte
// TelemetrySliceHeader with the two indices, then the data area, which holds
// packets of a 20-byte TelemetryPacketHeader and up to 255 payload bytes.
// Header and payload are each contiguous; each wraps to the start of the data
// area on its own when it does not fit before the end. All fields are
// little-endian.
//
//   std::string payload;  // reused for every read of a pass
//   for (;;) {
//     TelemetryPacket packet = reader->ReadPacket(payload);
//     if (packet.header.magic != kTelemetryPacketMagic ||
//         packet.header.type == kInvalidPacket) {
//       break;  // empty, or corrupt (the reader restarts at offset 0)
//     }
//     Handle(packet);
//   }
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_TELEMETRY_BUFFER_READER_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_TELEMETRY_BUFFER_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace hardware::vorels::qel::utils {

inline constexpr uint16_t kTelemetryPacketMagic = 0xABCD;
inline constexpr uint32_t kTelemetrySlicesPerBuffer = 3;
inline constexpr uint32_t kTelemetrySliceHeaderSize = 64;
inline constexpr uint32_t kTelemetryPacketHeaderSize = 20;
inline constexpr uint32_t kTelemetryMaxPayloadLength = 255;
// The smallest data area that holds a header and the longest payload. A slice
// whose data area is smaller is treated as corrupt.
inline constexpr uint32_t kTelemetryMinDataSize =
    kTelemetryPacketHeaderSize + kTelemetryMaxPayloadLength;

// The `type` byte of a packet.
enum TelemetryPacketType : uint8_t {
  kInvalidPacket = 0,  // marks a corrupt slice
  kLogPacket = 1,    // arg_a low 32 bits: severity; arg_b: tick; payload: text
  kSlicePacket = 2,  // arg_a: start tick; arg_b: end tick; payload: name
  kContextPacket = 3,  // arg_a: new WorkloadContext; payload: workload name
  kCounterPacket = 4,  // arg_a: tick; arg_b: value; payload: counter name
  kCounterBlockPacket = 5,  // arg_a: tick; payload: CounterBlockRecords
  kFlowPacket = 6,  // arg_a: tick; arg_b low byte: 0 begin, 1 end; payload:
                    // name
};

// At the start of every slice, in device memory. The firmware writes
// `write_index`, the library `read_index`; both are data-area offsets.
struct TelemetrySliceHeader {
  uint32_t reserved0;
  uint32_t write_index;
  uint32_t read_index;
  uint8_t reserved1[52];
};
static_assert(sizeof(TelemetrySliceHeader) == kTelemetrySliceHeaderSize);
static_assert(offsetof(TelemetrySliceHeader, write_index) == 4);
static_assert(offsetof(TelemetrySliceHeader, read_index) == 8);

// The packet header as laid out in the data area: packed, so `arg_a` and
// `arg_b` are not 8-byte aligned. Copy a field before binding a reference to
// it (`uint64_t{header.arg_a}`).
#pragma pack(push, 1)
struct TelemetryPacketHeader {
  uint16_t magic;
  uint8_t type;
  uint8_t length;  // payload bytes
  uint64_t arg_a;
  uint64_t arg_b;
};
#pragma pack(pop)
static_assert(sizeof(TelemetryPacketHeader) == kTelemetryPacketHeaderSize);
static_assert(offsetof(TelemetryPacketHeader, magic) == 0);
static_assert(offsetof(TelemetryPacketHeader, type) == 2);
static_assert(offsetof(TelemetryPacketHeader, length) == 3);
static_assert(offsetof(TelemetryPacketHeader, arg_a) == 4);
static_assert(offsetof(TelemetryPacketHeader, arg_b) == 12);

// One entry of a kCounterBlockPacket payload, which holds up to eight.
struct CounterBlockRecord {
  uint8_t counter_id;  // kEmptyCounterId: an empty slot
  uint8_t sub_id_0;
  uint16_t sub_id_1;
  uint32_t value;
};
static_assert(sizeof(CounterBlockRecord) == 8);
static_assert(offsetof(CounterBlockRecord, sub_id_0) == 1);
static_assert(offsetof(CounterBlockRecord, sub_id_1) == 2);
static_assert(offsetof(CounterBlockRecord, value) == 4);
inline constexpr uint8_t kEmptyCounterId = 0xFF;
inline constexpr size_t kCounterBlockRecordCount = 8;

// Decodes the record that starts at `bytes` (8 bytes, any alignment).
CounterBlockRecord ReadCounterBlockRecord(const char* bytes);

// The per-buffer workload context word: bits 0-31 the low word printed in log
// lines, 32-47 the virtual-device id (also the workload type), 48-63 the
// process key. The whole word is the flow id of the buffer's flows.
using WorkloadContext = uint64_t;
inline constexpr WorkloadContext kInitialWorkloadContext = ~uint64_t{0};
constexpr uint32_t WorkloadLowWord(WorkloadContext context) {
  return static_cast<uint32_t>(context);
}
constexpr uint16_t WorkloadVirtualDeviceId(WorkloadContext context) {
  return static_cast<uint16_t>(context >> 32);
}
constexpr uint16_t WorkloadProcessKey(WorkloadContext context) {
  return static_cast<uint16_t>(context >> 48);
}

// The name of workload type `index` (0-25), "Unspecified" for any other.
absl::string_view WorkloadTypeName(uint16_t index);

// The result of one read. A header that is all zero means no packet was
// read (the slice was empty, or the reader has no slice).
struct TelemetryPacket {
  TelemetryPacketHeader header;
  // `header.length` bytes in the caller's payload string; valid until that
  // string changes. Empty (null) for packets without payload.
  absl::string_view payload;
};

// Reads the packets of one slice. Holds no copy of the indices: both are read
// from the slice header for every packet, so each packet is seen as soon as
// the firmware publishes it. One thread at a time.
class QelTelemetryBufferReader {
 public:
  // Records the slice at `slice_base` of `slice_size` bytes; touches no
  // device memory. A null base makes a reader that never yields a packet, as
  // does a slice whose data area is below kTelemetryMinDataSize or whose base
  // is not 4-byte aligned (logged as corrupt).
  QelTelemetryBufferReader(void* slice_base, uint64_t slice_size);
  QelTelemetryBufferReader(const QelTelemetryBufferReader&) = delete;
  QelTelemetryBufferReader& operator=(const QelTelemetryBufferReader&) = delete;

  // Reads at most one packet. Returns the empty result when the indices are
  // equal. Otherwise copies the header at `read_index` (or at offset 0 when
  // fewer than 20 bytes remain before the end of the data area); a header
  // with a bad magic or type 0 resets `read_index` to 0 and is returned as
  // read. Else copies the payload that follows the header (or lies at offset
  // 0 when it does not fit before the end) into `payload`, and advances
  // `read_index` past it. No read leaves the data area, whatever the indices
  // and lengths hold; `write_index` is not checked against the packet.
  // Allocates only when `payload` must grow.
  //
  // After BeginPass, reads also stop (with the empty result) once the bytes
  // that lay between `read_index` and `write_index` when the pass began are
  // consumed, and a packet that would run past that point is not returned:
  // `write_index` lies inside it, off the packet chain, so the reader
  // resynchronises by storing the current `write_index` into `read_index`
  // and counts the loss (resyncs(), dropped_bytes()). A pass therefore reads
  // at most one lap of the data area, whatever the firmware writes meanwhile.
  TelemetryPacket ReadPacket(std::string& payload);

  // Starts a bounded pass (see ReadPacket): reads both indices once. A
  // `write_index` beyond the data area cannot end a packet chain: the reader
  // resynchronises at it at once.
  void BeginPass();

  // Resynchronisations at `write_index` so far, and the bytes they skipped
  // (between `read_index` and where `write_index` stood).
  uint64_t resyncs() const { return resyncs_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }

  // Null for a reader without a slice.
  const void* slice_base() const { return slice_base_; }
  uint32_t data_size() const { return data_size_; }

 private:
  // Bytes from data-area offset `from` forward to `to`, wrapping at the end
  // of the data area; `from` beyond the data area reads as 0, where the next
  // header lies.
  uint64_t Distance(uint32_t from, uint32_t to) const;
  // Stores `write_index` into `read_index` and counts the bytes skipped.
  void Resync(uint32_t read_index, uint32_t write_index);

  uint8_t* slice_base_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint32_t data_size_ = 0;
  // Bytes the current pass may still consume; unlimited outside a pass.
  uint64_t budget_ = UINT64_MAX;
  uint64_t resyncs_ = 0;
  uint64_t dropped_bytes_ = 0;
};

// The reader of slice `slice_index` (0-2) of the buffer at `buffer_base` of
// `buffer_size` bytes: slice size buffer_size / 3, start base + k * slice size.
// A size that leaves no usable slice gives a reader that yields nothing.
std::unique_ptr<QelTelemetryBufferReader> MakeTelemetryBufferReader(
    void* buffer_base, int32_t buffer_size, uint32_t slice_index);

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_TELEMETRY_BUFFER_READER_H_
