// The tracing client library: initialisation, data sources and the packet
// writers they use.
#ifndef PERFETTO_TRACING_H_
#define PERFETTO_TRACING_H_

#include "perfetto/protozero/message.h"
#include "perfetto/protozero/message_handle.h"
#include "perfetto/tracing/backend_type.h"
#include "perfetto/tracing/core/data_source_descriptor.h"
#include "perfetto/tracing/data_source.h"
#include "perfetto/tracing/tracing.h"

#endif  // PERFETTO_TRACING_H_
