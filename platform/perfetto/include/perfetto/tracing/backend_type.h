// Where the tracing client sends its data.
#ifndef PERFETTO_TRACING_BACKEND_TYPE_H_
#define PERFETTO_TRACING_BACKEND_TYPE_H_

#include <cstdint>

namespace perfetto {

enum BackendType : uint32_t {
  kUnspecifiedBackend = 0,
  // A tracing service inside this process.
  kInProcessBackend = 1 << 0,
  // The system tracing service, reached over its producer socket.
  kSystemBackend = 1 << 1,
  // A backend supplied by the embedder.
  kCustomBackend = 1 << 2,
};

}  // namespace perfetto

#endif  // PERFETTO_TRACING_BACKEND_TYPE_H_
