#include "perftools/tracing/tracing_base.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "absl/flags/flag.h"
#include "absl/hash/hash.h"

namespace perftools {
namespace tracing {
namespace {

uint64_t trace_id = 0;
bool trace_id_set = false;
// Written by the update callback, which the registry may run on any thread.
std::atomic<bool> pe_use_regions{false};

void OnPeUseRegionsUpdate() {
  pe_use_regions.store(absl::GetFlag(FLAGS_wickle_pe_use_regions),
                       std::memory_order_relaxed);
}

void InitTraceId() {
  const uint64_t h = absl::Hash<std::pair<const void*, const void*>>{}(
      std::make_pair(static_cast<const void*>(&trace_id),
                     static_cast<const void*>(&trace_id_set)));
  trace_id = (reinterpret_cast<uintptr_t>(&trace_id) ^ ~(h >> 8)) | 1;
  trace_id_set = true;
}

}  // namespace

uint64_t ProcessTraceId() { return trace_id; }
bool ProcessTraceIdIsSet() { return trace_id_set; }
bool PeUseRegions() { return pe_use_regions.load(std::memory_order_relaxed); }

namespace {
[[maybe_unused]] const bool trace_id_initialized = (InitTraceId(), true);
}  // namespace

}  // namespace tracing
}  // namespace perftools

// After the identifier: the callback runs once as it is attached, at load.
ABSL_FLAG(bool, wickle_pe_use_regions, false, "use region begin and end events")
    .OnUpdate(perftools::tracing::OnPeUseRegionsUpdate);
