// Zero-copy protobuf writer: a message appends its fields, already encoded,
// to the buffer it was started on. There are no intermediate objects and no
// second pass; a nested message reserves four bytes for its length and fills
// them in when it is finalised.
//
//   protos::pbzero::TracePacket* packet = ...;   // from a TraceContext
//   packet->set_timestamp(ts);
//   auto* event = packet->set_track_event();     // nested, open
//   event->set_track_uuid(uuid);
//   packet->set_timestamp(...);                  // finalises `event` first
//
// Fields are written in the order they are set. A message has at most one
// open nested message; appending to the parent, starting another nested
// message or finalising the parent finalises it. Pointers to nested messages
// are valid only until then. Not thread-safe: one writer thread per buffer.
#ifndef PERFETTO_PROTOZERO_MESSAGE_H_
#define PERFETTO_PROTOZERO_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

namespace protozero {

namespace proto_utils {

enum class WireType : uint32_t {
  kVarInt = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5,
};

constexpr size_t kMaxVarIntSize = 10;
constexpr size_t kMaxTagSize = 5;
// Nested lengths are written as four-byte varints (redundant encoding is
// valid protobuf), which bounds a nested message to 2^28 - 1 bytes.
constexpr size_t kMessageLengthFieldSize = 4;
constexpr size_t kMaxMessageLength = (1u << 28) - 1;

inline uint8_t* WriteVarInt(uint64_t value, uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value) | 0x80;
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// Bytes of the varint of `value`: ceil(significant bits / 7), without a
// division.
inline size_t VarIntSize(uint64_t value) {
  return (static_cast<size_t>(64 - __builtin_clzll(value | 1)) * 9 + 64) / 64;
}

inline uint8_t* WriteTag(uint32_t field_id, WireType type, uint8_t* out) {
  return WriteVarInt((uint64_t{field_id} << 3) | static_cast<uint32_t>(type),
                     out);
}

// Four-byte redundant varint of `value` (at most kMaxMessageLength).
inline void WriteRedundantLength(uint32_t value, uint8_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The four bytes as one word: seven bits each, continuation bits on the
  // first three.
  // Most messages are shorter than 128 bytes: their high groups are zero.
  const uint32_t word = value < 0x80
                            ? value | 0x808080
                            : (value & 0x7f) | ((value << 1) & 0x7f00) |
                                  ((value << 2) & 0x7f0000) |
                                  ((value << 3) & 0x7f000000) | 0x808080;
  std::memcpy(out, &word, sizeof(word));
#else
  out[0] = static_cast<uint8_t>(value & 0x7f) | 0x80;
  out[1] = static_cast<uint8_t>((value >> 7) & 0x7f) | 0x80;
  out[2] = static_cast<uint8_t>((value >> 14) & 0x7f) | 0x80;
  out[3] = static_cast<uint8_t>((value >> 21) & 0x7f);
#endif
}

// The value of a four-byte redundant varint written by WriteRedundantLength.
inline uint32_t ReadRedundantLength(const uint8_t* in) {
  return (in[0] & 0x7fu) | ((in[1] & 0x7fu) << 7) | ((in[2] & 0x7fu) << 14) |
         ((in[3] & 0x7fu) << 21);
}

}  // namespace proto_utils

// A growable byte buffer that messages append to. Messages remember offsets,
// so growth may move the bytes; a buffer that another thread reads (under a
// lock of its owner's) grows only under that lock.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  explicit MessageBuffer(std::mutex* growth_lock) : growth_lock_(growth_lock) {}
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() { std::free(data_); }

  // Returns room for at least `n` bytes at the end; Commit says how many of
  // them were used.
  uint8_t* Reserve(size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    return data_ + size_;
  }
  void Commit(uint8_t* end) { size_ = static_cast<size_t>(end - data_); }
  void Append(const void* bytes, size_t n) {
    if (n == 0) return;
    CopyBytes(Reserve(n), static_cast<const uint8_t*>(bytes), n);
    size_ += n;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Drops everything after `size` bytes; keeps the capacity.
  void Truncate(size_t size) {
    if (size < size_) size_ = size;
  }

  // Set when a nested message outgrew its length field; the owner drops
  // what it was writing.
  bool overflowed() const { return overflowed_; }
  void set_overflowed(bool value) { overflowed_ = value; }

 private:
  void Grow(size_t n);
  // memcpy, with the sizes of most fields and packets (up to 64 bytes)
  // copied inline as overlapping words instead of by a call. All is loaded
  // before anything is stored: as far as the compiler knows, `to` may alias
  // `from`, and a store between loads would make it load again.
  static void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 64) {
      std::memcpy(to, from, n);
    } else if (n >= 16) {
      uint8_t head[32], tail[32];
      std::memcpy(head, from, 16);
      std::memcpy(tail, from + n - 16, 16);
      if (n >= 32) {
        std::memcpy(head + 16, from + 16, 16);
        std::memcpy(tail + 16, from + n - 32, 16);
        std::memcpy(to + 16, head + 16, 16);
        std::memcpy(to + n - 32, tail + 16, 16);
      }
      std::memcpy(to, head, 16);
      std::memcpy(to + n - 16, tail, 16);
    } else if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }

  std::mutex* const growth_lock_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool overflowed_ = false;
};

class MessageArena;
class MessageHandleBase;

class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Starts an empty message whose bytes follow a reserved length field at
  // `length_offset` in `buffer` (or with no length field when
  // `length_offset` is kNoLengthField). `depth` is the nesting level.
  static constexpr size_t kNoLengthField = ~size_t{0};
  void Reset(MessageBuffer* buffer, size_t length_offset, MessageArena* arena,
             uint32_t depth);
  // Reset on the buffer, arena and depth of the last Reset, for an owner
  // that restarts one finalised root message for every packet: the length
  // field at `length_offset` is the last thing in the buffer.
  void RestartRoot(size_t length_offset) {
    length_offset_ = length_offset;
    contents_offset_ = length_offset + proto_utils::kMessageLengthFieldSize;
    handle_ = nullptr;
    finalized_ = false;  // nested_ is null once finalised
  }

  void AppendVarInt(uint32_t field_id, uint64_t value) {
    uint8_t* out =
        BeginField(proto_utils::kMaxTagSize + proto_utils::kMaxVarIntSize);
    out = proto_utils::WriteTag(field_id, proto_utils::WireType::kVarInt, out);
    buffer_->Commit(proto_utils::WriteVarInt(value, out));
  }
  // int32 and enum fields: negative values are sign-extended to 64 bits, as
  // the protobuf encoding requires.
  void AppendInt32(uint32_t field_id, int32_t value) {
    AppendVarInt(field_id, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  void AppendInt64(uint32_t field_id, int64_t value) {
    AppendVarInt(field_id, static_cast<uint64_t>(value));
  }
  void AppendFixed64(uint32_t field_id, uint64_t value) {
    uint8_t* out = BeginField(proto_utils::kMaxTagSize + 8);
    out = proto_utils::WriteTag(field_id, proto_utils::WireType::kFixed64, out);
    for (int i = 0; i < 8; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
    buffer_->Commit(out);
  }
  // Exactly `size` bytes from `data`; no terminator is needed or written.
  void AppendBytes(uint32_t field_id, const void* data, size_t size);
  void AppendString(uint32_t field_id, const std::string& value) {
    AppendBytes(field_id, value.data(), value.size());
  }
  // Appends `size` bytes that already hold encoded fields of this message
  // type (as HeapBuffered yields them).
  void AppendRawProtoBytes(const void* data, size_t size) {
    if (nested_ != nullptr) EndNestedMessage();
    buffer_->Append(data, size);
  }

  // Starts a nested message of type T (a Message subclass with no data of
  // its own) in field `field_id`. Owned by this message.
  template <typename T>
  T* BeginNestedMessage(uint32_t field_id);

  // Writes the length field and finalises any open nested message. Returns
  // the size of the message's contents. Idempotent.
  size_t Finalize();
  bool is_finalized() const { return finalized_; }

  void set_handle(MessageHandleBase* handle) { handle_ = handle; }
  MessageHandleBase* handle() const { return handle_; }

 private:
  uint8_t* BeginField(size_t max_size) {
    if (nested_ != nullptr) EndNestedMessage();
    return buffer_->Reserve(max_size);
  }
  // Out of line: a packet copied in whole has no nested message, and the
  // packet path stays short without this one.
  void EndNestedMessage();
  // Tells the handle that the message was finalised without it.
  void DetachHandle();
  void* NestedStorage();
  void StartNested(Message* nested, uint32_t field_id);

  MessageBuffer* buffer_ = nullptr;
  size_t length_offset_ = kNoLengthField;
  size_t contents_offset_ = 0;
  MessageArena* arena_ = nullptr;
  Message* nested_ = nullptr;
  MessageHandleBase* handle_ = nullptr;
  uint32_t depth_ = 0;
  bool finalized_ = true;
};

// Storage for the chain of open nested messages of one root message: one
// slot per nesting level.
class MessageArena {
 public:
  static constexpr uint32_t kMaxDepth = 16;
  void* Slot(uint32_t depth) {
    if (depth >= kMaxDepth) std::abort();  // the writer nests far less
    return slots_[depth];
  }

 private:
  alignas(Message) unsigned char slots_[kMaxDepth][sizeof(Message)];
};

inline void Message::Reset(MessageBuffer* buffer, size_t length_offset,
                           MessageArena* arena, uint32_t depth) {
  buffer_ = buffer;
  length_offset_ = length_offset;
  contents_offset_ = buffer->size();
  arena_ = arena;
  nested_ = nullptr;
  handle_ = nullptr;
  depth_ = depth;
  finalized_ = false;
}

inline void Message::AppendBytes(uint32_t field_id, const void* data,
                                 size_t size) {
  uint8_t* out =
      BeginField(proto_utils::kMaxTagSize + proto_utils::kMaxVarIntSize);
  out = proto_utils::WriteTag(field_id, proto_utils::WireType::kLengthDelimited,
                              out);
  buffer_->Commit(proto_utils::WriteVarInt(size, out));
  buffer_->Append(data, size);
}

inline size_t Message::Finalize() {
  if (finalized_) return 0;
  if (nested_ != nullptr) EndNestedMessage();
  const size_t size = buffer_->size() - contents_offset_;
  if (length_offset_ != kNoLengthField) {
    if (size > proto_utils::kMaxMessageLength) {
      buffer_->set_overflowed(true);
    } else {
      proto_utils::WriteRedundantLength(static_cast<uint32_t>(size),
                                        buffer_->data() + length_offset_);
    }
  }
  finalized_ = true;
  if (handle_ != nullptr) DetachHandle();
  return size;
}

inline void* Message::NestedStorage() {
  // The slot below may still hold the previous nested message.
  if (nested_ != nullptr) EndNestedMessage();
  return arena_->Slot(depth_ + 1);
}

inline void Message::StartNested(Message* nested, uint32_t field_id) {
  uint8_t* out = buffer_->Reserve(proto_utils::kMaxTagSize +
                                  proto_utils::kMessageLengthFieldSize);
  out = proto_utils::WriteTag(field_id, proto_utils::WireType::kLengthDelimited,
                              out);
  buffer_->Commit(out + proto_utils::kMessageLengthFieldSize);
  nested->Reset(buffer_, static_cast<size_t>(out - buffer_->data()), arena_,
                depth_ + 1);
  nested_ = nested;
}

template <typename T>
T* Message::BeginNestedMessage(uint32_t field_id) {
  static_assert(std::is_base_of_v<Message, T> && sizeof(T) == sizeof(Message),
                "pbzero messages add no data to Message");
  static_assert(std::is_trivially_destructible_v<T>);
  T* nested = new (NestedStorage()) T();
  StartNested(nested, field_id);
  return nested;
}

}  // namespace protozero

#endif  // PERFETTO_PROTOZERO_MESSAGE_H_
