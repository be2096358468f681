// Byte-buffer writer and reader over caller-owned memory. Multi-byte words
// are little-endian. Neither copies nor owns the buffer, which must outlive
// them.
//
//   char buf[16];
//   util::Encoder enc(buf, sizeof(buf));
//   enc.putword64(x);            // enc.length() == 8
//   util::Decoder dec(buf, enc.length());
//   uint64_t y = dec.getword64();
#ifndef UTIL_CODING_CODER_H_
#define UTIL_CODING_CODER_H_

#include <cstddef>
#include <cstdint>

namespace util {

class Encoder {
 public:
  // An encoder with no room: any write is fatal.
  Encoder() = default;
  // Writes into [buf, buf + maxn).
  Encoder(void* buf, size_t maxn);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // Fatal when more was written than the buffer holds.
  ~Encoder();

  size_t length() const { return static_cast<size_t>(buf_ - start_); }
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }

  // Each write is fatal when it does not fit in avail().
  void put8(uint8_t v);
  void putword64(uint64_t v);

 private:
  char* buf_ = nullptr;
  char* limit_ = nullptr;
  char* start_ = nullptr;
};

class Decoder {
 public:
  // Reads [data, data + n).
  Decoder(const void* data, size_t n);

  size_t pos() const { return static_cast<size_t>(buf_ - start_); }
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }

  // Callers check avail() first: reading past the end is fatal.
  uint8_t get8();
  uint64_t getword64();

 private:
  const char* start_;
  const char* buf_;
  const char* limit_;
};

}  // namespace util

#endif  // UTIL_CODING_CODER_H_
