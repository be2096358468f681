// Process-wide state of the tracing base, prepared at load: a trace
// identifier unique to this process and the cached value of the flag
// --wickle_pe_use_regions (use region begin and end events).
#ifndef PERFTOOLS_TRACING_TRACING_BASE_H_
#define PERFTOOLS_TRACING_TRACING_BASE_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, wickle_pe_use_regions);

namespace perftools {
namespace tracing {

// The identifier of this process's traces: odd, derived from the address of
// the identifier itself, so processes with different address layouts get
// different values. Set by a static initializer; 0 before it has run.
uint64_t ProcessTraceId();

// Whether ProcessTraceId() is set.
bool ProcessTraceIdIsSet();

// The value of --wickle_pe_use_regions, kept current by the flag's update
// callback: false until the flag is set.
bool PeUseRegions();

}  // namespace tracing
}  // namespace perftools

#endif  // PERFTOOLS_TRACING_TRACING_BASE_H_
