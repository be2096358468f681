// A writable, zero-filled region of `size` bytes whose last byte abuts a
// PROT_NONE page, so that any access past the end faults at once (under every
// sanitizer, and without one). The region starts `size` bytes before a page
// boundary: it is as aligned as `size` is (16-byte alignment for sizes that
// are multiples of 16).
//
//   qel_testing::GuardedBuffer slice(64 + 400);
//   QelTelemetryBufferReader reader(slice.data(), slice.size());
#ifndef TESTING_GUARDED_BUFFER_H_
#define TESTING_GUARDED_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace qel_testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // One past the last byte: the first byte of the guard page.
  uint8_t* end() const { return data_ + size_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qel_testing

#endif  // TESTING_GUARDED_BUFFER_H_
