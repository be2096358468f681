// Version text of the tracing client library, as its producer announces it to
// the tracing service when it connects.
#ifndef PERFETTO_EXT_BASE_VERSION_H_
#define PERFETTO_EXT_BASE_VERSION_H_

namespace perfetto {
namespace base {

// The library's own version followed by the embedding program's version code
// in parentheses, "<version> (<code>)"; built on the first call, constant
// afterwards. Thread-safe.
const char* GetVersionString();

}  // namespace base
}  // namespace perfetto

#endif  // PERFETTO_EXT_BASE_VERSION_H_
