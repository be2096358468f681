// The trace writer's event packets, encoded field by field: the bytes of a
// TracePacket holding one track event, exactly as the pbzero messages write
// them (fields in the order the writer sets them, the track event's length
// as a four-byte redundant varint), at a fraction of the cost.
//
//   TrackEventEncoder event;
//   const EncodedTrackUuid track(track_uuid);  // once per track
//   if (event.Counter(ts, track, value)) {
//     packet->AppendRawProtoBytes(event.data(), event.size());
//   }
//
// Each encoding replaces the previous one; false, with data() empty, when
// the name leaves no room in a packet (pbzero's writer drops such a
// packet). Not thread-safe.
#ifndef PORT_TRACER_TRACK_EVENT_ENCODER_H_
#define PORT_TRACER_TRACK_EVENT_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "absl/strings/string_view.h"
#include "perfetto/protozero/message.h"

namespace hardware::vorels::qel::utils {

// A track uuid as its varint bytes: encoded once per track, then copied
// into each of its events.
struct EncodedTrackUuid {
  EncodedTrackUuid() = default;
  explicit EncodedTrackUuid(uint64_t uuid)
      : size(static_cast<uint8_t>(
            protozero::proto_utils::WriteVarInt(uuid, bytes) - bytes)) {}

  // Room for a fixed-size copy; a varint takes at most 10 bytes.
  uint8_t bytes[16] = {};
  uint8_t size = 1;  // the uuid 0
};

class TrackEventEncoder {
 public:
  // TrackEvent.type values.
  static constexpr uint8_t kSliceBegin = 1;
  static constexpr uint8_t kSliceEnd = 2;
  static constexpr uint8_t kInstant = 3;
  static constexpr uint8_t kCounter = 4;

  TrackEventEncoder() : data_(new uint8_t[kInlineCapacity]) {}
  TrackEventEncoder(const TrackEventEncoder&) = delete;
  TrackEventEncoder& operator=(const TrackEventEncoder&) = delete;

  // Category, name, type, track.
  bool SliceBegin(uint64_t time_ns, const EncodedTrackUuid& track_uuid,
                  absl::string_view name) {
    uint8_t* out = Begin(time_ns, name.size());
    if (out == nullptr) return false;
    out = Name(name, out);
    out = TypeAndTrack(kSliceBegin, track_uuid, out);
    return End(out);
  }
  // Category, type, track.
  bool SliceEnd(uint64_t time_ns, const EncodedTrackUuid& track_uuid) {
    uint8_t* out = Begin(time_ns, 0);
    out = TypeAndTrack(kSliceEnd, track_uuid, out);
    return End(out);
  }
  // Category, type, track, value.
  bool Counter(uint64_t time_ns, const EncodedTrackUuid& track_uuid,
               int64_t value) {
    uint8_t* out = Begin(time_ns, 0);
    out = TypeAndTrack(kCounter, track_uuid, out);
    *out++ = 0xF0;  // counter_value (30), varint
    *out++ = 0x01;
    out =
        protozero::proto_utils::WriteVarInt(static_cast<uint64_t>(value), out);
    return End(out);
  }
  // Category, type, track, name, then the id in flow_ids when `begin`, in
  // terminating_flow_ids otherwise.
  bool Flow(bool begin, uint64_t time_ns, const EncodedTrackUuid& track_uuid,
            absl::string_view name, uint64_t flow_id) {
    uint8_t* out = Begin(time_ns, name.size());
    if (out == nullptr) return false;
    out = TypeAndTrack(kInstant, track_uuid, out);
    out = Name(name, out);
    // flow_ids (47) or terminating_flow_ids (48), fixed64.
    *out++ = begin ? 0xF9 : 0x81;
    *out++ = begin ? 0x02 : 0x03;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &flow_id, 8);  // one store, not eight
    out += 8;
#else
    for (int i = 0; i < 8; ++i)
      *out++ = static_cast<uint8_t>(flow_id >> (8 * i));
#endif
    return End(out);
  }

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  // Everything of an event but its name: timestamp, track event header,
  // category, name header, type, track (copied as 16 bytes), and a counter
  // value or a flow id.
  static constexpr size_t kMaxFixedSize = 11 + 5 + 6 + 7 + 2 + 17 + 12;
  static constexpr size_t kInlineCapacity = 128;

  // Starts a packet at `time_ns` with room for a name of `name_size` bytes,
  // up to the category; null when the event would be too large.
  uint8_t* Begin(uint64_t time_ns, size_t name_size) {
    size_ = 0;
    // Conservative by a few bytes, so that nothing is written in vain.
    if (name_size > protozero::proto_utils::kMaxMessageLength - kMaxFixedSize) {
      return nullptr;
    }
    const size_t needed = kMaxFixedSize + name_size;
    if (needed > capacity_) {
      data_.reset(new uint8_t[needed]);
      capacity_ = needed;
    }
    uint8_t* out = data_.get();
    *out++ = 0x40;  // timestamp (8), varint
    out = protozero::proto_utils::WriteVarInt(time_ns, out);
    *out++ = 0x5A;  // track_event (11), length-delimited
    event_length_ = out;
    out += protozero::proto_utils::kMessageLengthFieldSize;
    // categories (22): "QEL"
    static constexpr uint8_t kCategory[] = {0xB2, 0x01, 3, 'Q', 'E', 'L'};
    std::memcpy(out, kCategory, sizeof(kCategory));
    return out + sizeof(kCategory);
  }
  static uint8_t* Name(absl::string_view name, uint8_t* out) {
    *out++ = 0xBA;  // name (23), length-delimited
    *out++ = 0x01;
    out = protozero::proto_utils::WriteVarInt(name.size(), out);
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
    return out + name.size();
  }
  static uint8_t* TypeAndTrack(uint8_t type, const EncodedTrackUuid& track_uuid,
                               uint8_t* out) {
    *out++ = 0x48;  // type (9), varint
    *out++ = type;
    *out++ = 0x58;  // track_uuid (11), varint
    std::memcpy(out, track_uuid.bytes, sizeof(track_uuid.bytes));
    return out + track_uuid.size;
  }
  bool End(uint8_t* out) {
    uint8_t* const contents =
        event_length_ + protozero::proto_utils::kMessageLengthFieldSize;
    const size_t length = static_cast<size_t>(out - contents);
    protozero::proto_utils::WriteRedundantLength(static_cast<uint32_t>(length),
                                                 event_length_);
    size_ = static_cast<size_t>(out - data_.get());
    return true;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = kInlineCapacity;
  size_t size_ = 0;
  uint8_t* event_length_ = nullptr;
};

}  // namespace hardware::vorels::qel::utils

#endif  // PORT_TRACER_TRACK_EVENT_ENCODER_H_
