// Runs a test against one variant of the fake metrics library
// (testing/fake_metrics_logger). The product loads "qel_metrics_logger.so"
// from the library path, which the dynamic loader reads at process start, so
// the test runs again in a child process whose LD_LIBRARY_PATH holds only the
// chosen variant's directory:
//
//   TEST(Metrics, Full) {
//     if (!qel_testing::RunInChildWithMetricsLibrary(
//             qel_testing::FakeMetricsLibrary::kFull)) {
//       return;  // the parent: the child ran the body and passed
//     }
//     ... body, in the child ...
//     QelFakeMetricsState* state = qel_testing::FakeMetricsState();
//   }
#ifndef TESTING_FAKE_METRICS_LIBRARY_H_
#define TESTING_FAKE_METRICS_LIBRARY_H_

#include <string>
#include <vector>

#include "testing/fake_metrics_logger/fake_metrics_logger.h"

namespace qel_testing {

enum class FakeMetricsLibrary {
  kNone,             // an empty directory: no library at all
  kFull,             // all eight functions
  kNoOptional,       // without the two MCU functions
  kCountersOnly,     // with the counters function, without the usage one
  kMissingRequired,  // without QelCapi_LogSystemErrorMetrics
};

// The directory that holds `variant`'s "qel_metrics_logger.so".
std::string FakeMetricsLibraryDir(FakeMetricsLibrary variant);

// In the parent: runs the current test in a child process with the variant's
// library path, expects it to pass (its output shows), returns false. In
// that child: returns true.
bool RunInChildWithMetricsLibrary(FakeMetricsLibrary variant);

// The loaded fake library's state (loading it from the library path if need
// be); null when no fake library can be loaded.
QelFakeMetricsState* FakeMetricsState();

// The kept calls of `function` (all functions for -1), oldest first. Only
// while no other thread calls into the library.
std::vector<QelFakeMetricsCall> FakeMetricsCalls(
    const QelFakeMetricsState& state, int function = -1);

}  // namespace qel_testing

#endif  // TESTING_FAKE_METRICS_LIBRARY_H_
