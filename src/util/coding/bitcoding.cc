/*
 * Packs bits into a 64-bit accumulator and unpacks them again, with unary and gamma codes built on
 * top. BitEncoder hands a word to its Encoder as soon as 64 bits are pending, and Flush writes the
 * rest bytewise; BitDecoder loads a new word once the old one is used up. Small gamma codes come
 * from a table that is filled at load through the computed path and then checked by a full round
 * trip.
 */
#include "util/coding/bitcoding.h"

#include "absl/base/internal/endian.h"
#include "absl/numeric/bits.h"
#include "base/logging.h"

namespace util {
namespace {

// Entry 0 keeps its initial zero, so PutGamma(0) becomes PutBits(0, 0) and appends nothing.
uint32_t gamma_code_table[256];

// A shift by 64 is undefined, so the full mask is a separate case.
constexpr uint64_t Mask(int n) {
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

int SignificantBits(uint32_t value) { return 32 - absl::countl_zero(value); }

// The gamma code without the table (values of any width).
void PutGammaComputed(BitEncoder* encoder, uint32_t value) {
  if (value == 0) return;
  const int n = SignificantBits(value);
  encoder->PutUnary(static_cast<uint64_t>(n));
  // PutBits masks off the leading one, which the unary length already implies. For 5, n is 3: the
  // unary part is 1,1,0 and the low two bits follow as 1,0.
  encoder->PutBits(value, n - 1);
}

bool BuildAndCheckGammaCodeTable() {
  for (uint32_t v = 1; v < 256; ++v) {
    char scratch[8] = {};
    BitEncoder encoder(scratch, sizeof(scratch));
    PutGammaComputed(&encoder, v);
    const uint64_t length = encoder.bits_written();
    encoder.Flush(/*pad_with_ones=*/false);
    uint32_t value = 0;
    if (length >= 1 && length <= 64) {
      value = static_cast<uint32_t>(absl::little_endian::Load32(scratch) &
                                    Mask(static_cast<int>(length)));
    }
    // The top byte of an entry holds the length, so the code must fit in 24 bits; the longest
    // here, for 128 to 255, has 15.
    CHECK((value & 0xffffff) == value);
    gamma_code_table[v] = value | static_cast<uint32_t>(length << 24);
  }

  char buffer[2048] = {};
  {
    BitEncoder encoder(buffer, sizeof(buffer));
    // PutGamma reads the table, so this round trip has to come after the loop that fills it.
    for (uint32_t v = 1; v < 256; ++v) encoder.PutGamma(v);
    encoder.Flush(/*pad_with_ones=*/false);
  }
  BitDecoder bd(buffer, sizeof(buffer));
  for (uint32_t i = 1; i < 256; ++i) {
    uint32_t v = 0;
    CHECK(bd.GetGamma(&v));
    CHECK(v == i);
  }
  return true;
}

const bool gamma_code_table_checked = BuildAndCheckGammaCodeTable();

}  // namespace

namespace coding_internal {
const uint32_t (&kGammaCodeTable)[256] = gamma_code_table;
}  // namespace coding_internal

BitEncoder::BitEncoder(void* buf, size_t n) : encoder_(buf, n) {}

void BitEncoder::PutBits(uint64_t value, int count) {
  DCHECK(count >= 0 && count <= 64);
  // Stray bits above count would be ORed into positions that later calls fill.
  value &= Mask(count);
  bits_ |= value << bit_count_;
  bit_count_ += count;
  if (bit_count_ >= 64) {
    // With 60 bits pending and count 10, the low 4 bits complete this word, bit_count_ becomes 6
    // and the rest is value >> 4. When bit_count_ ends at 0 the shift could be 64, hence the
    // separate case.
    encoder_.putword64(bits_);
    bit_count_ -= 64;
    // What did not fit: the value's bits above the count - bit_count_ that
    // completed the word.
    bits_ = bit_count_ == 0 ? 0 : value >> (count - bit_count_);
  }
}

void BitEncoder::PutUnary(uint64_t n) {
  // The code of n is n-1 ones and a zero; there is none for 0.
  if (n == 0) return;
  if (static_cast<uint64_t>(bit_count_) + n <= 64) {
    bits_ |= Mask(static_cast<int>(n - 1)) << bit_count_;
    bit_count_ += static_cast<int32_t>(n);
    if (bit_count_ == 64) {
      encoder_.putword64(bits_);
      bits_ = 0;
      bit_count_ = 0;
    }
    return;
  }
  encoder_.putword64(bits_ | (~uint64_t{0} << bit_count_));
  uint64_t remaining = n - static_cast<uint64_t>(64 - bit_count_);
  // Stopping at 64 or fewer leaves the closing zero for the last word. With 60 bits pending and n
  // = 70, four ones finish the first word, 66 bits remain, one full word goes out and the last two
  // bits are 1,0.
  while (remaining > 64) {
    encoder_.putword64(~uint64_t{0});
    remaining -= 64;
  }
  bits_ = Mask(static_cast<int>(remaining - 1));
  bit_count_ = static_cast<int32_t>(remaining);
  if (bit_count_ == 64) {
    encoder_.putword64(bits_);
    bits_ = 0;
    bit_count_ = 0;
  }
}

void BitEncoder::PutGamma(uint32_t value) {
  if (value < 256) {
    const uint32_t entry = gamma_code_table[value];
    PutBits(entry & 0xffffff, static_cast<int>(entry >> 24));
    return;
  }
  PutGammaComputed(this, value);
}

void BitEncoder::Flush(bool pad_with_ones) {
  // With 57 to 63 bits pending, the padding completes a word that PutBits writes itself, and the
  // loop has nothing left to do.
  PutBits(pad_with_ones ? ~uint64_t{0} : 0, (8 - bit_count_ % 8) % 8);
  while (bit_count_ >= 8) {
    encoder_.put8(static_cast<uint8_t>(bits_));
    bits_ >>= 8;
    bit_count_ -= 8;
  }
}

BitDecoder::BitDecoder(const void* data, size_t n) : decoder_(data, n) {}

// Overwrites bits_, so callers must have used or saved what was left. A tail shorter than eight
// bytes is assembled in the same little-endian order; at the end of the data bit_count_ becomes 0.
void BitDecoder::Refill() {
  const size_t avail = decoder_.avail();
  if (avail >= 8) {
    bits_ = decoder_.getword64();
    bit_count_ = 64;
    return;
  }
  bits_ = 0;
  for (size_t i = 0; i < avail; ++i) {
    bits_ |= uint64_t{decoder_.get8()} << (8 * i);
  }
  bit_count_ = static_cast<int32_t>(8 * avail);
}

void BitDecoder::Consume(int count) {
  // A count of 64 occurs when the closing zero is the top bit of a full word.
  bits_ = count >= 64 ? 0 : bits_ >> count;
  bit_count_ -= count;
}

bool BitDecoder::GetUnary(uint64_t* n) {
  uint64_t ones = 0;
  for (;;) {
    const uint64_t zeros = ~bits_ & Mask(bit_count_);
    if (zeros != 0) {
      const int c = absl::countr_zero(zeros);
      Consume(c + 1);
      *n = ones + static_cast<uint64_t>(c) + 1;
      return true;
    }
    ones += static_cast<uint64_t>(bit_count_);
    Refill();
    if (bit_count_ == 0) return false;
  }
}

bool BitDecoder::GetGamma(uint32_t* value) {
  uint64_t n = 0;
  if (!GetUnary(&n)) return false;
  const uint64_t k64 = n - 1;
  if (k64 > 31) return false;
  const int k = static_cast<int>(k64);
  uint64_t low = 0;
  if (bit_count_ >= k) {
    low = bits_ & Mask(k);
    Consume(k);
  } else {
    const int have = bit_count_;
    const int missing = k - have;
    // bits_ holds nothing above bit_count_, so it needs no mask. One refill is enough: it brings
    // 64 bits or everything that is left, and missing is at most 31.
    low = bits_;
    Refill();
    if (bit_count_ < missing) return false;
    low |= (bits_ & Mask(missing)) << have;
    Consume(missing);
  }
  *value = static_cast<uint32_t>((uint64_t{1} << k) + low);
  return true;
}

}  // namespace util
