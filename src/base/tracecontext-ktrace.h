// Kernel-trace annotation flags of the trace context, and the statistics
// export of the host process.
//
// --rpc_add_ktrace_annotations is cached by its update callback
// (KtraceAnnotationsEnabled); --rpc_add_ktrace_clear_once and
// --rpc_add_ktrace_set_once are read by nobody in this library.
#ifndef BASE_TRACECONTEXT_KTRACE_H_
#define BASE_TRACECONTEXT_KTRACE_H_

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_annotations);
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_clear_once);
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_set_once);

namespace base {

// Calls the host process's statistics export, when it defines
//   extern "C" bool TraceContextExportStatsSignalSafe(void* context);
// (which fills the statistics area at `context`, async-signal-safe), and
// returns its answer; false, touching nothing, when the host has none.
bool ExportStatsSignalSafe(void* context);

// The value of --rpc_add_ktrace_annotations, kept current by the flag's
// update callback.
bool KtraceAnnotationsEnabled();

}  // namespace base

#endif  // BASE_TRACECONTEXT_KTRACE_H_
