/*
 * Tests the bit encoder and decoder against hand-written codes, a slow string model of the stream,
 * and round trips at every offset within a word. Encode runs a callback on a fresh BitEncoder and
 * returns the flushed bytes with the length before padding, and StreamBits turns such bytes into
 * text that can be compared. Decoder tests copy the data into an allocation of exactly its size,
 * so a memory checker can notice a read past the end. A last test covers EncodeVarint32 in the
 * same table-driven way.
 */
#include "util/coding/bitcoding.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/numeric/bits.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/coding/varint.h"

namespace util {
namespace {

// The stream as '0'/'1' characters, stream order.
std::string StreamBits(const std::vector<uint8_t>& bytes, uint64_t count) {
  std::string out;
  for (uint64_t i = 0; i < count; ++i) {
    out += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
  }
  return out;
}

// A bit-at-a-time model of the stream, written from the code definitions.
struct ModelStream {
  std::string bits;
  void Bits(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bits += ((value >> i) & 1) ? '1' : '0';
  }
  void Unary(uint64_t n) {
    // Without the guard, n - 1 would wrap for 0 and ask for an enormous string.
    if (n > 0) bits += std::string(n - 1, '1') + '0';
  }
  void Gamma(uint32_t v) {
    const int n = absl::bit_width(v);
    Unary(n);
    Bits(v, n - 1);
  }
};

// bit_length excludes the padding, while bytes keeps its full capacity with zeros after the
// stream.
struct Encoded {
  std::vector<uint8_t> bytes;
  uint64_t bit_length;
};

template <typename Fn>
Encoded Encode(size_t capacity, Fn&& fn) {
  Encoded out{std::vector<uint8_t>(capacity, 0), 0};
  BitEncoder encoder(out.bytes.data(), out.bytes.size());
  fn(encoder);
  // Taken before Flush, since bits_written() counts padding bits afterwards.
  out.bit_length = encoder.bits_written();
  encoder.Flush(/*pad_with_ones=*/false);
  return out;
}

TEST(GammaCodeTable, HoldsLengthAndBitsOfKnownCodes) {
  const uint32_t* table = coding_internal::kGammaCodeTable;
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], (1u << 24) | 0u);
  EXPECT_EQ(table[2], (3u << 24) | 0b1u);
  EXPECT_EQ(table[5], (5u << 24) | 0b1011u);
  // 255 has 8 significant bits: seven ones and a zero fill the low byte as 0x7f, and the seven
  // ones below the leading one give the next 0x7f.
  EXPECT_EQ(table[255], (15u << 24) | 0x7f7fu);
}

TEST(BitEncoder, GammaCodesOfKnownValues) {
  struct Case {
    uint32_t value;
    const char* bits;
  };
  // 255 is the last value served by the table and 256 the first computed one. 256 has 9
  // significant bits, so its code is eight ones, a zero and eight zero bits. The largest value
  // gives the longest code, 63 bits.
  const Case kCases[] = {
      {1, "0"},
      {2, "100"},
      {3, "101"},
      {5, "11010"},
      {255, "111111101111111"},
      {256, "11111111000000000"},
      {0xFFFFFFFFu,
       "1111111111111111111111111111111"
       "0"
       "1111111111111111111111111111111"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    Encoded e = Encode(16, [&](BitEncoder& b) { b.PutGamma(c.value); });
    EXPECT_EQ(StreamBits(e.bytes, e.bit_length), c.bits);
  }
}

TEST(BitEncoder, TableAndComputedGammaAgree) {
  for (uint32_t v = 1; v < 256; ++v) {
    SCOPED_TRACE(v);
    // PutGamma takes the table path for these values, while the second encoder spells out the
    // unary and low-bit parts by hand.
    Encoded table = Encode(8, [&](BitEncoder& b) { b.PutGamma(v); });
    const int n = absl::bit_width(v);
    Encoded computed = Encode(8, [&](BitEncoder& b) {
      b.PutUnary(static_cast<uint64_t>(n));
      b.PutBits(v, n - 1);
    });
    EXPECT_EQ(table.bit_length, computed.bit_length);
    EXPECT_EQ(table.bytes, computed.bytes);
  }
}

// Every writer, at every bit offset within a word, lays out the same bytes
// as the model.
TEST(BitEncoder, MatchesModelAtEveryOffset) {
  const uint64_t kPattern = 0xA5C3F00F96E17B2Dull;
  // The lengths around 64 and 128 reach the different paths of PutUnary: a code that fits in the
  // pending word, one that fills it exactly, one that spills over and one that spans whole words
  // of ones.
  const uint64_t kUnary[] = {1, 0, 2, 63, 64, 65, 127, 128, 129, 200};
  const uint32_t kGamma[] = {1,     2,           255,         256,
                             65535, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (int offset = 0; offset <= 64; ++offset) {
    SCOPED_TRACE(offset);
    ModelStream model;
    model.Bits(kPattern, offset);
    // The pattern has bits set above most counts, so a PutBits that failed to mask its value would
    // disturb the bits that follow.
    for (int count = 0; count <= 64; ++count) model.Bits(kPattern, count);
    for (uint64_t n : kUnary) model.Unary(n);
    for (uint32_t v : kGamma) model.Gamma(v);
    // The longest stream, at offset 64, has 64 + 2080 + 779 + 254 = 3177 bits, or 398 bytes, which
    // fits the capacity of 512.
    Encoded e = Encode(512, [&](BitEncoder& b) {
      b.PutBits(kPattern, offset);
      for (int count = 0; count <= 64; ++count) b.PutBits(kPattern, count);
      for (uint64_t n : kUnary) b.PutUnary(n);
      for (uint32_t v : kGamma) b.PutGamma(v);
    });
    // Stops here on a mismatch, because the comparisons below use both lengths to index and cut
    // the streams.
    ASSERT_EQ(e.bit_length, model.bits.size());
    EXPECT_EQ(StreamBits(e.bytes, e.bit_length), model.bits);
    // Zero padding up to the byte boundary, nothing written beyond it.
    EXPECT_EQ(StreamBits(e.bytes, 8 * e.bytes.size()).substr(model.bits.size()),
              std::string(8 * e.bytes.size() - model.bits.size(), '0'));
  }
}

TEST(BitEncoder, FlushPadsToByteBoundary) {
  struct Case {
    int pending;
    bool ones;
    std::vector<uint8_t> expected;
  };
  // Stream bits fill a byte from its low end: three zeros padded with ones give 0xF8, and nine
  // zeros give 0x00 and then 0xFE. With 0 or 8 bits pending the stream is already aligned, so even
  // padding with ones adds nothing.
  const Case kCases[] = {
      {0, true, {0, 0}},    {3, false, {0x00, 0}},   {3, true, {0xF8, 0}},
      {8, true, {0x00, 0}}, {9, true, {0x00, 0xFE}}, {15, false, {0x00, 0x00}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pending);
    std::vector<uint8_t> buf(2, 0);
    BitEncoder encoder(buf.data(), buf.size());
    encoder.PutBits(0, c.pending);
    encoder.Flush(c.ones);
    EXPECT_EQ(encoder.bits_written() % 8, 0u);
    EXPECT_EQ(buf, c.expected);
  }
}

TEST(BitEncoder, DestructionWithoutFlushDropsPendingBits) {
  std::vector<uint8_t> buf(16, 0);
  {
    BitEncoder encoder(buf.data(), buf.size());
    // A full word reaches the buffer at once without a flush, so byte 7 is set, while the next 8
    // bits stay in the accumulator and are lost.
    encoder.PutBits(~uint64_t{0}, 64);
    encoder.PutBits(0xFF, 8);
  }
  EXPECT_EQ(buf[7], 0xFF);
  EXPECT_EQ(buf[8], 0x00);
}

// The first word fills the 8 bytes exactly and the second fails the bound check in putword64,
// whose message contains "avail".
TEST(BitEncoderDeathTest, WritingPastTheBufferIsFatal) {
  EXPECT_DEATH(
      {
        std::vector<uint8_t> buf(8, 0);
        BitEncoder encoder(buf.data(), buf.size());
        encoder.PutBits(0, 64);
        encoder.PutBits(0, 64);
      },
      "avail");
}

// Round trips of unary and gamma codes after 0 to 64 bits of prefix (zero
// bits, each a unary 1), so every code meets every word boundary. The data
// sits at the end of its own allocation: a read past it is caught.
TEST(BitDecoder, RoundTripsAcrossWordBoundaries) {
  std::vector<uint64_t> unary = {1,  2,  3,   31,  32,  33, 63,
                                 64, 65, 127, 128, 129, 300};
  std::vector<uint32_t> gamma = {
      1,    2,     3,     7,        8,           255,         256,
      1000, 65535, 65536, 1u << 24, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (int prefix = 0; prefix <= 64; ++prefix) {
    SCOPED_TRACE(prefix);
    Encoded e = Encode(512, [&](BitEncoder& b) {
      b.PutBits(0, prefix);
      for (uint64_t n : unary) b.PutUnary(n);
      for (uint32_t v : gamma) b.PutGamma(v);
      // The unary codes are repeated after the gamma codes, so that GetUnary also starts from
      // whatever GetGamma left in the accumulator.
      for (uint64_t n : unary) b.PutUnary(n);
    });
    // Rounds up to whole bytes, so that the copy holds the stream and its padding and nothing
    // more.
    const size_t size = (e.bit_length + 7) / 8;
    auto data = std::make_unique<uint8_t[]>(size);
    std::memcpy(data.get(), e.bytes.data(), size);
    BitDecoder decoder(data.get(), size);
    for (int i = 0; i < prefix; ++i) {
      uint64_t n = 0;
      ASSERT_TRUE(decoder.GetUnary(&n));
      ASSERT_EQ(n, 1u);
    }
    for (uint64_t expected : unary) {
      uint64_t n = 0;
      ASSERT_TRUE(decoder.GetUnary(&n));
      EXPECT_EQ(n, expected);
    }
    for (uint32_t expected : gamma) {
      uint32_t v = 0;
      ASSERT_TRUE(decoder.GetGamma(&v));
      EXPECT_EQ(v, expected);
    }
    for (uint64_t expected : unary) {
      uint64_t n = 0;
      ASSERT_TRUE(decoder.GetUnary(&n));
      EXPECT_EQ(n, expected);
    }
    // Only the zero padding is left: unary 1s, then the end.
    const uint64_t padding = 8 * size - e.bit_length;
    for (uint64_t i = 0; i < padding; ++i) {
      uint64_t n = 0;
      ASSERT_TRUE(decoder.GetUnary(&n));
      EXPECT_EQ(n, 1u);
    }
    // With every bit consumed, both readers must report the end instead of inventing a code.
    uint64_t n = 0;
    EXPECT_FALSE(decoder.GetUnary(&n));
    uint32_t v = 0;
    EXPECT_FALSE(decoder.GetGamma(&v));
  }
}

TEST(BitDecoder, GammaWiderThan32BitsFails) {
  // 32 ones announce a value of 33 significant bits, the first width to be refused. 64 and 100
  // make the run of ones cross a word boundary.
  for (uint64_t ones : {32u, 33u, 64u, 100u}) {
    SCOPED_TRACE(ones);
    Encoded e = Encode(64, [&](BitEncoder& b) {
      b.PutUnary(ones + 1);
      // 126 zero bits follow, more than the 100 low bits that the longest case would call for, so
      // the failure comes from the width and not from the end of the data.
      b.PutBits(0, 63);
      b.PutBits(0, 63);
    });
    BitDecoder decoder(e.bytes.data(), e.bytes.size());
    uint32_t v = 0;
    EXPECT_FALSE(decoder.GetGamma(&v));
  }
}

// Every truncation of a stream of codes fails at the code it cuts, having
// decoded everything before it, and never reads past the end.
TEST(BitDecoder, TruncatedDataFails) {
  // The codes take 63, 5, 57, 1 and 17 bits, 143 in all, so the full stream needs 18 bytes.
  const uint32_t kValues[] = {0xFFFFFFFFu, 5, 0x12345678u, 1, 300};
  Encoded e = Encode(64, [&](BitEncoder& b) {
    for (uint32_t v : kValues) b.PutGamma(v);
  });
  // Pad with ones so that the tail never decodes as extra codes.
  std::vector<uint8_t> full(64, 0);
  {
    BitEncoder b(full.data(), full.size());
    for (uint32_t v : kValues) b.PutGamma(v);
    b.Flush(/*pad_with_ones=*/true);
  }
  const size_t full_size = (e.bit_length + 7) / 8;
  // The longest cut, 17 bytes, holds 136 bits, fewer than the 143 needed, so every size in this
  // loop must fail at some code.
  for (size_t size = 0; size < full_size; ++size) {
    SCOPED_TRACE(size);
    auto data = std::make_unique<uint8_t[]>(size);
    std::memcpy(data.get(), full.data(), size);
    BitDecoder decoder(data.get(), size);
    uint64_t consumed = 0;
    bool failed = false;
    for (uint32_t expected : kValues) {
      uint32_t v = 0;
      const int n = absl::bit_width(expected);
      const uint64_t code_bits = 2 * static_cast<uint64_t>(n) - 1;
      // The first code that does not fit whole must fail. With 8 bytes the 63-bit code is read,
      // then the code of 5 would end at bit 68 of 64. Decoding stops there, since a failed read
      // may have consumed bits.
      if (consumed + code_bits > 8 * size) {
        EXPECT_FALSE(decoder.GetGamma(&v));
        failed = true;
        break;
      }
      ASSERT_TRUE(decoder.GetGamma(&v));
      EXPECT_EQ(v, expected);
      consumed += code_bits;
    }
    EXPECT_TRUE(failed);
  }
}

TEST(BitDecoder, EmptyDataFails) {
  // A null pointer works with length 0: no bytes are available, so Refill loads nothing and
  // bit_count_ stays 0.
  BitDecoder decoder(nullptr, 0);
  uint64_t n = 0;
  EXPECT_FALSE(decoder.GetUnary(&n));
  uint32_t v = 0;
  EXPECT_FALSE(decoder.GetGamma(&v));
}

TEST(EncodeVarint32, WritesBase128) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> bytes;
  };
  // Values sit on both sides of the points where one more 7-bit group is needed. For 300 the low
  // seven bits are 0x2C, stored as 0xAC with the continuation bit, and the remaining 2 follows as
  // 0x02.
  const Case kCases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {(1u << 14) - 1, {0xFF, 0x7F}},
      {1u << 14, {0x80, 0x80, 0x01}},
      {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
      {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // The spare byte and the 0xEE fill make a write beyond the encoded length visible in the last
    // check, even for the longest encoding.
    char buf[kMaxVarint32Bytes + 1];
    std::memset(buf, 0xEE, sizeof(buf));
    char* end = EncodeVarint32(buf, c.value);
    ASSERT_EQ(static_cast<size_t>(end - buf), c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buf, end), c.bytes);
    EXPECT_EQ(static_cast<uint8_t>(buf[c.bytes.size()]), 0xEE);
  }
}

}  // namespace
}  // namespace util
