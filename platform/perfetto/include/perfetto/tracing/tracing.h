// Process-wide initialisation of the tracing client.
//
//   perfetto::TracingInitArgs args;
//   args.backends = perfetto::kSystemBackend;
//   perfetto::Tracing::Initialize(args);
#ifndef PERFETTO_TRACING_TRACING_H_
#define PERFETTO_TRACING_TRACING_H_

#include <cstdint>

#include "perfetto/tracing/backend_type.h"

namespace perfetto {

struct TracingInitArgs {
  // Bit mask of BackendType values.
  uint32_t backends = 0;
};

class Tracing {
 public:
  // Connects this process to the backends in `args`. Must run before any data
  // source registers. Only the first call has an effect; later ones, with any
  // arguments, change nothing. Thread-safe.
  static void Initialize(const TracingInitArgs& args);

  // True once Initialize has run.
  static bool IsInitialized();
};

}  // namespace perfetto

#endif  // PERFETTO_TRACING_TRACING_H_
