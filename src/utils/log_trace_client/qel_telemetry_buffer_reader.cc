/*
 * Takes telemetry packets one at a time out of a ring that the firmware fills in shared memory,
 * and copies each payload into a string the caller owns. MakeTelemetryBufferReader cuts a buffer
 * into slices and builds a reader for one of them; a rejected slice leaves the reader's base null,
 * so later reads yield nothing. BeginPass measures how many bytes are pending and stores that as
 * budget_, which ReadPacket then spends packet by packet. Both load the indices afresh from the
 * slice, and Resync skips to the write index when the two cannot be reconciled.
 */
#include "utils/log_trace_client/qel_telemetry_buffer_reader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "absl/base/internal/endian.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"

namespace hardware::vorels::qel::utils {
namespace {

// The position in this table is the workload type, so entries must keep their order; the assertion
// below catches a changed count but not a swap.
constexpr absl::string_view kWorkloadTypeNames[] = {
    "Idle",              // 0
    "CameraPreview",     // 1
    "CameraCapture",     // 2
    "CameraHdr",         // 3
    "CameraNightMode",   // 4
    "CameraPortrait",    // 5
    "VideoRecord",       // 6
    "VideoPlayback",     // 7
    "VideoCall",         // 8
    "VideoStabilize",    // 9
    "AudioPlayback",     // 10
    "AudioCapture",      // 11
    "VoiceCall",         // 12
    "HotwordDetect",     // 13
    "SpeechRecognize",   // 14
    "NoiseSuppress",     // 15
    "FaceDetect",        // 16
    "FaceUnlock",        // 17
    "ObjectDetect",      // 18
    "Segmentation",      // 19
    "ImageEnhance",      // 20
    "NeuralNetwork",     // 21
    "SensorFusion",      // 22
    "ContextAwareness",  // 23
    "Benchmark",         // 24
    "SelfTest",          // 25
};
static_assert(sizeof(kWorkloadTypeNames) / sizeof(kWorkloadTypeNames[0]) == 26);

// The indices live in memory that the firmware shares; each is one aligned
// 32-bit word.
uint32_t* WriteIndexOf(uint8_t* slice) {
  return reinterpret_cast<uint32_t*>(
      slice + offsetof(TelemetrySliceHeader, write_index));
}
uint32_t* ReadIndexOf(uint8_t* slice) {
  return reinterpret_cast<uint32_t*>(
      slice + offsetof(TelemetrySliceHeader, read_index));
}

}  // namespace

absl::string_view WorkloadTypeName(uint16_t index) {
  constexpr size_t kCount =
      sizeof(kWorkloadTypeNames) / sizeof(kWorkloadTypeNames[0]);
  // 26 and above fall here, including 0xFFFF, the id held in kInitialWorkloadContext.
  if (index >= kCount) return "Unspecified";
  return kWorkloadTypeNames[index];
}

CounterBlockRecord ReadCounterBlockRecord(const char* bytes) {
  CounterBlockRecord record;
  record.counter_id = static_cast<uint8_t>(bytes[0]);
  record.sub_id_0 = static_cast<uint8_t>(bytes[1]);
  record.sub_id_1 = absl::little_endian::Load16(bytes + 2);
  record.value = absl::little_endian::Load32(bytes + 4);
  return record;
}

QelTelemetryBufferReader::QelTelemetryBufferReader(void* slice_base,
                                                   uint64_t slice_size) {
  if (slice_base == nullptr) return;
  // The minimum is 64 + 275 = 339 bytes. It guarantees that a header or a payload of up to 255
  // bytes moved to offset 0 always fits, which ReadPacket relies on without checking again. The
  // alignment is needed for the atomic accesses to the index words.
  if (slice_size < kTelemetrySliceHeaderSize + kTelemetryMinDataSize ||
      reinterpret_cast<uintptr_t>(slice_base) % alignof(uint32_t) != 0) {
    LOG(ERROR) << "Corrupt telemetry slice at " << slice_base << " of "
               << slice_size << " bytes: no packet will be read from it";
    return;
  }
  slice_base_ = static_cast<uint8_t*>(slice_base);
  data_ = slice_base_ + kTelemetrySliceHeaderSize;
  // Indices are 32-bit: nothing beyond 4 GiB is addressable.
  const uint64_t data_size = slice_size - kTelemetrySliceHeaderSize;
  data_size_ =
      data_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(data_size);
}

// With data_size_ 1000, going from 900 to 100 gives 1000 - 900 + 100 = 200.
uint64_t QelTelemetryBufferReader::Distance(uint32_t from, uint32_t to) const {
  const uint64_t start = from > data_size_ ? 0 : from;
  if (to >= start) return to - start;
  return data_size_ - start + to;
}

void QelTelemetryBufferReader::Resync(uint32_t read_index,
                                      uint32_t write_index) {
  ++resyncs_;
  // A write index outside the data area gives no meaningful distance, so the resync is counted but
  // no bytes are.
  dropped_bytes_ +=
      write_index > data_size_ ? 0 : Distance(read_index, write_index);
  __atomic_store_n(ReadIndexOf(slice_base_), write_index, __ATOMIC_RELEASE);
  budget_ = 0;
}

void QelTelemetryBufferReader::BeginPass() {
  budget_ = 0;
  if (slice_base_ == nullptr) return;
  const uint32_t write_index =
      __atomic_load_n(WriteIndexOf(slice_base_), __ATOMIC_ACQUIRE);
  const uint32_t read_index =
      __atomic_load_n(ReadIndexOf(slice_base_), __ATOMIC_RELAXED);
  // Equal indices mean an empty slice; the budget stays 0, so ReadPacket returns at once until the
  // next BeginPass.
  if (write_index == read_index) return;
  // data_size_ itself is where a packet ending at the very end leaves it.
  if (write_index > data_size_) {
    Resync(read_index, write_index);
    return;
  }
  budget_ = Distance(read_index, write_index);
}

TelemetryPacket QelTelemetryBufferReader::ReadPacket(std::string& payload) {
  TelemetryPacket packet;
  memset(&packet.header, 0, sizeof(packet.header));
  if (slice_base_ == nullptr || budget_ == 0) return packet;

  uint32_t* const write_index_word = WriteIndexOf(slice_base_);
  uint32_t* const read_index_word = ReadIndexOf(slice_base_);
  // Acquire: the packet bytes the firmware wrote before publishing the index
  // are visible below.
  const uint32_t write_index =
      __atomic_load_n(write_index_word, __ATOMIC_ACQUIRE);
  const uint32_t read_index =
      __atomic_load_n(read_index_word, __ATOMIC_RELAXED);
  if (write_index == read_index) return packet;

  // 64-bit sums: no index, however large, wraps around into the data area.
  uint64_t header_offset = read_index;
  // With data_size_ 1000, a header at 980 just fits, while a read index of 985 moves it to offset
  // 0.
  if (header_offset + kTelemetryPacketHeaderSize > data_size_)
    header_offset = 0;
  const uint8_t* const raw = data_ + header_offset;
  packet.header.magic = absl::little_endian::Load16(raw);
  packet.header.type = raw[2];
  packet.header.length = raw[3];
  packet.header.arg_a = absl::little_endian::Load64(raw + 4);
  packet.header.arg_b = absl::little_endian::Load64(raw + 12);

  // The rejected header is returned as read, so the caller's own magic and type test ends its
  // loop.
  if (packet.header.magic != kTelemetryPacketMagic ||
      packet.header.type == kInvalidPacket) {
    __atomic_store_n(read_index_word, 0u, __ATOMIC_RELEASE);
    return packet;
  }

  const uint64_t payload_position = header_offset + kTelemetryPacketHeaderSize;
  const uint32_t length = packet.header.length;
  // With data_size_ 1000 and a header at 970, a 30-byte payload would span 990 to 1020, so it lies
  // at offset 0 and next_index is 30. The bytes consumed are 20 + 10 skipped + 30 = 60, equal to
  // Distance(970, 30).
  const uint64_t payload_offset =
      length == 0 || payload_position + length <= data_size_ ? payload_position
                                                             : 0;
  const uint64_t next_index = payload_offset + length;
  // The bytes the packet takes, the tails it skips at the end included.
  const uint64_t consumed =
      (header_offset == 0 ? Distance(read_index, 0) : 0) +
      kTelemetryPacketHeaderSize +
      (payload_offset == 0 && length != 0 ? data_size_ - payload_position : 0) +
      length;
  if (consumed > budget_) {
    Resync(read_index, write_index);
    memset(&packet.header, 0, sizeof(packet.header));
    return packet;
  }
  // UINT64_MAX marks reading without a pass and must stay intact, or the limit would start to
  // count down.
  if (budget_ != UINT64_MAX) budget_ -= consumed;

  if (length != 0) {
    payload.resize(length);
    memcpy(payload.data(), data_ + payload_offset, length);
    packet.payload = absl::string_view(payload.data(), length);
  }
  // Release: the firmware may reuse the bytes only after they are copied.
  __atomic_store_n(read_index_word, static_cast<uint32_t>(next_index),
                   __ATOMIC_RELEASE);
  return packet;
}

std::unique_ptr<QelTelemetryBufferReader> MakeTelemetryBufferReader(
    void* buffer_base, int32_t buffer_size, uint32_t slice_index) {
  CHECK_LT(slice_index, kTelemetrySlicesPerBuffer);
  // The cast keeps the division signed. Dividing by the unsigned constant would turn a buffer_size
  // of -3 into 1431655764, which passes the check for a positive size below.
  const int32_t slice_size =
      buffer_size / static_cast<int32_t>(kTelemetrySlicesPerBuffer);
  // A non-positive size from the driver leaves an empty slice, which the
  // reader reports as corrupt.
  const uint64_t usable =
      slice_size > 0 ? static_cast<uint64_t>(slice_size) : 0;
  // A buffer of 3000 bytes puts slice 2 at offset 2000. A remainder of the division belongs to no
  // slice, and a slice size that is not a multiple of 4 can leave a later slice misaligned, which
  // the constructor rejects.
  uint8_t* const start =
      buffer_base == nullptr
          ? nullptr
          : static_cast<uint8_t*>(buffer_base) + slice_index * usable;
  return std::make_unique<QelTelemetryBufferReader>(start, usable);
}

}  // namespace hardware::vorels::qel::utils
