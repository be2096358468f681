// strings::ByteSink: an abstract destination for bytes; CordByteSink appends
// them to an absl::Cord.
//
//   absl::Cord cord;
//   strings::CordByteSink sink(&cord);
//   sink.Append(data, size);                          // copies
//   sink.AppendOwned(block, size, pool, &ReleaseBlock);  // takes the block
#ifndef STRINGS_BYTESTREAM_H_
#define STRINGS_BYTESTREAM_H_

#include <cstddef>
#include <string>

#include "absl/strings/cord.h"

namespace strings {

class ByteSink {
 public:
  // Releases a block handed to AppendOwned: (argument, bytes, n).
  using Deleter = void (*)(void* argument, const char* bytes, size_t n);

  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Same as Append.
  virtual void AppendPiece(const char* bytes, size_t n) { Append(bytes, n); }
  // Appends a copy of the n bytes.
  virtual void Append(const char* bytes, size_t n) = 0;
  // Appends n bytes that the sink takes over; `deleter` (argument, bytes, n)
  // runs once the sink no longer needs them, possibly at once. This base form
  // copies and releases at once.
  virtual void AppendOwned(const char* bytes, size_t n, void* argument,
                           Deleter deleter);
  // A good size for the caller's writes; 0 when the sink has no preference.
  virtual size_t PreferredBufferSize() { return 0; }
  // Returns a buffer of at least `min_capacity` bytes to fill and then pass
  // to Append, and its capacity in *allocated_capacity. This form returns
  // `scratch` and `scratch_capacity`. Requires min_capacity >= 1 and
  // scratch_capacity >= min_capacity (else the process stops).
  virtual char* GetAppendBuffer(size_t min_capacity, size_t capacity_hint,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_capacity);
  // Pushes out what is buffered; nothing to do here.
  virtual void Flush() {}
  // A text about the sink for its owner; empty here.
  virtual std::string DebugString() const { return std::string(); }
};

// Appends to a cord that is not owned and must outlive the sink.
class CordByteSink : public ByteSink {
 public:
  explicit CordByteSink(absl::Cord* cord) : cord_(cord) {}
  ~CordByteSink() override = default;

  void Append(const char* bytes, size_t n) override;
  // Adds the bytes to the cord without copying (n = 0: releases at once and
  // leaves the cord unchanged); the cord runs `deleter` when it drops them.
  void AppendOwned(const char* bytes, size_t n, void* argument,
                   Deleter deleter) override;
  // 512.
  size_t PreferredBufferSize() override;
  void Flush() override {}

 private:
  absl::Cord* cord_;
};

}  // namespace strings

#endif  // STRINGS_BYTESTREAM_H_
