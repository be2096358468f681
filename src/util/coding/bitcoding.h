// Bit-level coding with unary and Elias-gamma codes.
//
// Stream bit i is bit (i % 8) of byte (i / 8): bytes fill from their least
// significant end. Bits travel through a 64-bit accumulator and whole words
// are written and read wherever eight bytes are available.
//
// Unary code of n >= 1: n-1 one bits, then a zero bit.
// Gamma code of v >= 1 with n significant bits: the unary code of n, then
// the n-1 bits of v below its leading one, least significant first (2n-1
// bits; the code of 1 is the single bit 0). 0 has no code.
//
//   char buf[64] = {};
//   util::BitEncoder enc(buf, sizeof(buf));
//   enc.PutGamma(5);
//   enc.Flush(/*pad_with_ones=*/false);
//   util::BitDecoder dec(buf, sizeof(buf));
//   uint32_t v;
//   dec.GetGamma(&v);  // true, v == 5
#ifndef UTIL_CODING_BITCODING_H_
#define UTIL_CODING_BITCODING_H_

#include <cstddef>
#include <cstdint>

#include "util/coding/coder.h"

namespace util {

class BitEncoder {
 public:
  // Writes into [buf, buf + n). The caller sizes the buffer: a write beyond
  // it is fatal. Destruction does not flush: pending bits are lost.
  BitEncoder(void* buf, size_t n);
  BitEncoder(const BitEncoder&) = delete;
  BitEncoder& operator=(const BitEncoder&) = delete;

  // Appends the `count` (0 to 64) low bits of `value`.
  void PutBits(uint64_t value, int count);
  // Appends the unary code of `n` >= 1: n-1 one bits, then a zero bit. 0
  // appends nothing.
  void PutUnary(uint64_t n);
  // Appends the gamma code of `value` (>= 1; 0 appends nothing). Values
  // below 256 cost one table lookup and one PutBits.
  void PutGamma(uint32_t value);
  // Pads to a byte boundary with zero bits (one bits if `pad_with_ones`)
  // and writes every pending byte.
  void Flush(bool pad_with_ones);

  // Bits appended so far, written or pending.
  uint64_t bits_written() const {
    return 8 * static_cast<uint64_t>(encoder_.length()) +
           static_cast<uint64_t>(bit_count_);
  }

 private:
  Encoder encoder_;
  uint64_t bits_ = 0;      // pending bits; those above bit_count_ are zero
  int32_t bit_count_ = 0;  // 0 to 63 between calls
};

class BitDecoder {
 public:
  // Reads [data, data + n); never beyond it.
  BitDecoder(const void* data, size_t n);

  // Reads one unary code into *n. False when the data ends first.
  bool GetUnary(uint64_t* n);
  // Reads one gamma code into *value. False when the data ends first or the
  // code stands for a value wider than 32 bits (32 or more leading ones).
  // A failed read may have consumed bits.
  bool GetGamma(uint32_t* value);

 private:
  void Refill();
  void Consume(int count);

  Decoder decoder_;
  uint64_t bits_ = 0;  // unread bits; those above bit_count_ are zero
  int32_t bit_count_ = 0;
};

namespace coding_internal {
// Entry v (1 to 255): bits 24-31 the length of the gamma code of v, bits
// 0-23 its bits in stream order. Entry 0 is 0. Built and checked at load.
extern const uint32_t (&kGammaCodeTable)[256];
}  // namespace coding_internal

}  // namespace util

#endif  // UTIL_CODING_BITCODING_H_
