// Costs of the located-status steps on the success and failure roads.
#include "absl/status/status.h"
#include "benchmark/benchmark.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"

namespace {

void BM_AnnotateOk(benchmark::State& state) {
  absl::Status status;
  for (auto _ : state) {
    // The status stays OK across iterations, so the success path is timed each time and no
    // locations pile up.
    util::AddSourceLocationIfError(&status, QEL_HERE);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_AnnotateOk);

void BM_BuilderOk(benchmark::State& state) {
  for (auto _ : state) {
    absl::Status status =
        util::StatusBuilder(absl::OkStatus(), QEL_HERE).LogWithStackTrace();
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BuilderOk);

// An error made and passed through `state.range(0)` annotated returns.
void BM_MakeAndAnnotate(benchmark::State& state) {
  for (auto _ : state) {
    // Made afresh in each iteration, as annotations would otherwise accumulate; the time thus
    // covers one creation plus the annotations, 16 of them for Arg(16).
    absl::Status status = util::InternalError("no buffer", QEL_HERE);
    for (int64_t i = 0; i < state.range(0); ++i) {
      util::AddSourceLocationIfError(&status, QEL_HERE);
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_MakeAndAnnotate)->Arg(1)->Arg(4)->Arg(16);

void BM_BuilderError(benchmark::State& state) {
  // Made once outside the loop, so the figure leaves out the cost of creating the error.
  const absl::Status failure = util::InternalError("no buffer", QEL_HERE);
  for (auto _ : state) {
    absl::Status status = util::StatusBuilder(failure, QEL_HERE);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BuilderError);

void BM_StatusToString(benchmark::State& state) {
  absl::Status status = util::InternalError("no buffer", QEL_HERE);
  // Untimed setup: four annotations on top of the creation site, so only the rendering is
  // measured.
  for (int i = 0; i < 4; ++i) util::AddSourceLocationIfError(&status, QEL_HERE);
  for (auto _ : state) benchmark::DoNotOptimize(util::StatusToString(status));
}
BENCHMARK(BM_StatusToString);

}  // namespace

// Defines the global main, so it stands outside the namespace and may appear only once per binary.
BENCHMARK_MAIN();
