#include "perfetto/protozero/message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "perfetto/protozero/message_handle.h"

namespace protozero {

void MessageBuffer::Grow(size_t n) {
  size_t capacity = std::max<size_t>(capacity_ * 2, 4096);
  while (capacity - size_ < n) capacity *= 2;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) std::abort();
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
}

void MessageBuffer::Consume(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void Message::EndNestedMessage() {
  nested_->Finalize();
  nested_ = nullptr;
}

size_t Message::Finalize() {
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
  if (handle_ != nullptr) {
    handle_->Detach();
    handle_ = nullptr;
  }
  return size;
}

}  // namespace protozero
