// Base-128 varints, as in the protocol buffer wire format.
#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstdint>

namespace util {

inline constexpr int kMaxVarint32Bytes = 5;

// Writes `value` at `dst` (1 to kMaxVarint32Bytes bytes: seven bits per
// byte, least significant group first, bit 7 set on all but the last) and
// returns the position just after it. `dst` must have room for
// kMaxVarint32Bytes.
//
//   char buf[util::kMaxVarint32Bytes];
//   size_t n = util::EncodeVarint32(buf, 300) - buf;  // 0xAC 0x02, n == 2
char* EncodeVarint32(char* dst, uint32_t value);

}  // namespace util

#endif  // UTIL_CODING_VARINT_H_
