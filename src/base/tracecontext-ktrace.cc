#include "base/tracecontext-ktrace.h"

#include <atomic>

#include "absl/base/attributes.h"
#include "absl/flags/flag.h"

// Provided by the host process, if any.
extern "C" bool TraceContextExportStatsSignalSafe(void* context)
    __attribute__((weak));

namespace base {
namespace {

// Written by the update callback, which the registry may run on any thread.
ABSL_CONST_INIT std::atomic<bool> ktrace_annotations{false};

void OnKtraceAnnotationsUpdate() {
  ktrace_annotations.store(absl::GetFlag(FLAGS_rpc_add_ktrace_annotations),
                           std::memory_order_relaxed);
}

}  // namespace

bool ExportStatsSignalSafe(void* context) {
  if (&TraceContextExportStatsSignalSafe == nullptr) return false;
  return TraceContextExportStatsSignalSafe(context);
}

bool KtraceAnnotationsEnabled() {
  return ktrace_annotations.load(std::memory_order_relaxed);
}

}  // namespace base

// The callback runs once as it is attached, at load.
ABSL_FLAG(bool, rpc_add_ktrace_annotations, false,
          "Make extra system calls around messages so that kernel tracing "
          "can time them.")
    .OnUpdate(base::OnKtraceAnnotationsUpdate);
ABSL_FLAG(bool, rpc_add_ktrace_clear_once, true,
          "Clear all new hash and name bits.");
ABSL_FLAG(bool, rpc_add_ktrace_set_once, false,
          "Set all new hash and name bits.");
