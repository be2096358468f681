#include "util/coding/coder.h"

#include <cstring>

#include "absl/base/internal/endian.h"
#include "base/logging.h"

namespace util {

Encoder::Encoder(void* buf, size_t maxn)
    : buf_(static_cast<char*>(buf)),
      limit_(static_cast<char*>(buf) + maxn),
      start_(static_cast<char*>(buf)) {}

Encoder::~Encoder() { CHECK(buf_ <= limit_); }

// The bound is checked before each write, so an undersized buffer stops the
// process before memory beyond it is touched.
void Encoder::put8(uint8_t v) {
  CHECK_GE(avail(), 1u);
  *buf_++ = static_cast<char>(v);
}

void Encoder::putword64(uint64_t v) {
  CHECK_GE(avail(), 8u);
  absl::little_endian::Store64(buf_, v);
  buf_ += 8;
}

Decoder::Decoder(const void* data, size_t n)
    : start_(static_cast<const char*>(data)),
      buf_(static_cast<const char*>(data)),
      limit_(static_cast<const char*>(data) + n) {}

uint8_t Decoder::get8() {
  CHECK_GE(avail(), 1u);
  return static_cast<uint8_t>(*buf_++);
}

uint64_t Decoder::getword64() {
  CHECK_GE(avail(), 8u);
  const uint64_t v = absl::little_endian::Load64(buf_);
  buf_ += 8;
  return v;
}

}  // namespace util
