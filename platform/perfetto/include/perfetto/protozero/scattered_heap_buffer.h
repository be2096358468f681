// A root message written to a heap buffer of its own rather than to a trace
// writer: for bytes built once and copied into several packets with
// Message::AppendRawProtoBytes.
//
//   protozero::HeapBuffered<protos::pbzero::TracePacket> event;
//   event->set_timestamp(ts);
//   const size_t size = event.Finalize();
//   packet->AppendRawProtoBytes(event.data(), size);
//   event.Reset();   // reuses the buffer
#ifndef PERFETTO_PROTOZERO_SCATTERED_HEAP_BUFFER_H_
#define PERFETTO_PROTOZERO_SCATTERED_HEAP_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "perfetto/protozero/message.h"

namespace protozero {

template <typename T>
class HeapBuffered {
 public:
  HeapBuffered() { Reset(); }
  HeapBuffered(const HeapBuffered&) = delete;
  HeapBuffered& operator=(const HeapBuffered&) = delete;

  // Starts the message again, empty; keeps the buffer's capacity.
  void Reset() {
    buffer_.Truncate(0);
    message_.Reset(&buffer_, Message::kNoLengthField, &arena_, 0);
  }

  T* get() { return &message_; }
  T* operator->() { return &message_; }

  // Finalises the message (and its nested ones) and returns the size of its
  // bytes, which data() holds until the next Reset. Idempotent.
  size_t Finalize() {
    message_.Finalize();
    return buffer_.size();
  }
  const uint8_t* data() const { return buffer_.data(); }
  // The bytes written so far; all of them once finalised.
  size_t size() const { return buffer_.size(); }

 private:
  MessageBuffer buffer_;
  MessageArena arena_;
  T message_;
};

}  // namespace protozero

#endif  // PERFETTO_PROTOZERO_SCATTERED_HEAP_BUFFER_H_
