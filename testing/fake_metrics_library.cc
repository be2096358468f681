/*
 * Lets a test run in a child process against a chosen fake metrics library and read back the calls
 * it recorded. The variant picks a directory, which becomes the child's library path;
 * FakeMetricsState then finds the library there by its bare name.
 */
#include "testing/fake_metrics_library.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "testing/run_in_child.h"

namespace qel_testing {

std::string FakeMetricsLibraryDir(FakeMetricsLibrary variant) {
  const char* name = "none";
  switch (variant) {
    case FakeMetricsLibrary::kNone:
      name = "none";
      break;
    case FakeMetricsLibrary::kFull:
      name = "full";
      break;
    case FakeMetricsLibrary::kNoOptional:
      name = "no_optional";
      break;
    case FakeMetricsLibrary::kCountersOnly:
      name = "counters_only";
      break;
    case FakeMetricsLibrary::kMissingRequired:
      name = "missing_required";
      break;
  }
  return absl::StrCat(QEL_FAKE_METRICS_ROOT, "/", name);
}

bool RunInChildWithMetricsLibrary(FakeMetricsLibrary variant) {
  return RunInChildWithLibraryPath(FakeMetricsLibraryDir(variant));
}

QelFakeMetricsState* FakeMetricsState() {
  // A library that is already loaded is not loaded again, so this reaches the state the code under
  // test writes to. The handle stays open, which keeps the returned pointer valid.
  void* library = dlopen("qel_metrics_logger.so", RTLD_NOW);
  if (library == nullptr) return nullptr;
  using StateFn = QelFakeMetricsState* (*)();
  auto state =
      reinterpret_cast<StateFn>(dlsym(library, "QelFakeMetrics_State"));
  return state == nullptr ? nullptr : state();
}

std::vector<QelFakeMetricsCall> FakeMetricsCalls(
    const QelFakeMetricsState& state, int function) {
  const uint32_t count = state.call_count;
  // The call array is a ring: after three calls too many, the oldest three are overwritten and
  // reading starts at index 3.
  const uint32_t first = count > QEL_FAKE_METRICS_MAX_CALLS
                             ? count - QEL_FAKE_METRICS_MAX_CALLS
                             : 0;
  std::vector<QelFakeMetricsCall> calls;
  for (uint32_t i = first; i < count; ++i) {
    const QelFakeMetricsCall& call =
        state.calls[i % QEL_FAKE_METRICS_MAX_CALLS];
    // A negative `function` selects every call.
    if (function < 0 || call.function == function) calls.push_back(call);
  }
  return calls;
}

}  // namespace qel_testing
