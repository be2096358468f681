// Zone files built into the library for the zones that must load even where
// the system has no zone data.
#ifndef BASE_TIME_CRITICAL_ZONES_H_
#define BASE_TIME_CRITICAL_ZONES_H_

#include <cstddef>
#include <cstdint>

namespace base {

// One file built into the library. Entries live as long as the process.
struct EmbeddedFile {
  const char* name;  // NUL-terminated
  const char* data;
  uint64_t size;          // bytes at `data`
  unsigned char md5[16];  // digest of the data
};

// The critical zones as TZif files (version 2, RFC 8536), sorted by name in
// strcmp order: today only "America/Los_Angeles". Constant data, usable from
// static initializers.
extern const EmbeddedFile kCriticalZoneTable[];
extern const size_t kCriticalZoneTableSize;

}  // namespace base

#endif  // BASE_TIME_CRITICAL_ZONES_H_
