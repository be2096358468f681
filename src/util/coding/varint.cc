/*
 * Each loop turn emits seven bits; zero skips the loop and yields one byte.
 */
#include "util/coding/varint.h"

namespace util {

char* EncodeVarint32(char* dst, uint32_t value) {
  while (value >= 0x80) {
    *dst++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *dst++ = static_cast<char>(value);
  return dst;
}

}  // namespace util
