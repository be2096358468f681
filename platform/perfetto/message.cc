/*
 * Holds the out-of-line parts of message writing: growing the buffer and closing a nested message
 * or handle.
 */
#include "perfetto/protozero/message.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "perfetto/protozero/message_handle.h"

namespace protozero {

void MessageBuffer::Grow(size_t n) {
  // Declared outside the if so that the lock, when there is one, is held until the new pointer and
  // capacity are stored; realloc may move bytes another thread reads under it.
  std::unique_lock<std::mutex> lock;
  if (growth_lock_ != nullptr)
    lock = std::unique_lock<std::mutex>(*growth_lock_);
  // With 4096 bytes full and n = 5000, 8192 leaves only 4096 free, so the loop doubles to 16384.
  size_t capacity = std::max<size_t>(capacity_ * 2, 4096);
  while (capacity - size_ < n) capacity *= 2;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) std::abort();
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
}

void Message::EndNestedMessage() {
  nested_->Finalize();
  nested_ = nullptr;
}

void Message::DetachHandle() {
  handle_->Detach();
  handle_ = nullptr;
}

}  // namespace protozero
