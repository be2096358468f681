// A verbose-log site that is off, beside a loop with no site.
#include <cstdint>

#include "base/log_control.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"

namespace {

void BM_VerboseSiteOff(benchmark::State& state) {
  const int previous = base_logging::SetGlobalVLogLevel(0);
  int64_t n = 0;
  for (auto _ : state) {
    VLOG(5) << "EmitCounter called for : " << n;
    benchmark::DoNotOptimize(++n);
  }
  base_logging::SetGlobalVLogLevel(previous);
}
BENCHMARK(BM_VerboseSiteOff);

void BM_NoSite(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++n);
}
BENCHMARK(BM_NoSite);

}  // namespace
