// Sections in the platform's system trace (atrace markers), without linking
// against the platform: the atrace entry points are looked up once per
// process, at the first check, in "libcutils.so" or else "libandroid.so".
// When neither loads, or one of the six entry points is missing, or the HAL
// trace tag is off, a section costs one check and writes nothing.
//
//   {
//     ScopedTrace trace("Kelvane::SharedMemoryBufferReader::DrainBuffer", 0);
//     ... work shown as one slice of the calling thread ...
//   }
//
// Any thread may open sections; a section begins and ends on one thread.
#ifndef TRACE_SCOPED_TRACE_H_
#define TRACE_SCOPED_TRACE_H_

#include <cstdint>
#include <string>

namespace platforms::kelvane::driver2 {

// Bit 11 of the platform's enabled-tag mask (the HAL tag): sections are
// written only while it is set.
inline constexpr uint64_t kTraceTagHal = uint64_t{1} << 11;

// Sections of a level above this threshold are never begun. 0, and nothing
// changes it.
extern int32_t g_trace_level;

// True when the entry points resolved and the HAL tag is set now (the tag
// mask is asked on every call). The first call in the process does the
// lookup; when no library loads it logs one WARNING.
bool IsTracingEnabled();

// Begin and end the calling thread's innermost section, when
// IsTracingEnabled() at the moment of the call.
void BeginTraceSection(const char* name);
void EndTraceSection();

// Begins a section named `name` when `level` <= g_trace_level, and ends it
// when the scope ends. Begin and end check IsTracingEnabled() each for
// itself.
class ScopedTrace {
 public:
  ScopedTrace(const std::string& name, int32_t level);
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;
  ~ScopedTrace();

 private:
  bool began_ = false;
};

}  // namespace platforms::kelvane::driver2

#endif  // TRACE_SCOPED_TRACE_H_
