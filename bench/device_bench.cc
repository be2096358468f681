// Costs on the core reader's road: a successful driver request, and a tick
// conversion that needs no new snapshot (one boot-time clock read). And the
// clock's accuracy from the first packet on, over the simulated driver's
// counter.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "utils/log_trace_client/qel_device_host_clock_handler.h"

namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using ::hardware::vorels::qel::utils::CurrentBootTimeNs;
using ::hardware::vorels::qel::utils::QelDeviceHostClockHandler;

// The wrapper against a driver that answers at once: what the wrapper adds
// to the system call.
int AlwaysOk(int, uint32_t, void*) { return 0; }

void BM_QelIoctlSuccess(benchmark::State& state) {
  kd::DeviceCalls calls = kd::Device();
  calls.ioctl_ptr = &AlwaysOk;
  kd::SetDeviceCalls(&calls);
  for (auto _ : state) {
    uint64_t counter = 0;
    absl::Status status = kd::QelIoctl<kd::kQelReadGlobalCounter>(3, &counter);
    benchmark::DoNotOptimize(status);
  }
  kd::SetDeviceCalls(nullptr);
}
BENCHMARK(BM_QelIoctlSuccess);

void BM_DeviceTickToHostNs(benchmark::State& state) {
  qel_sim::SimulatedQelDriver driver;
  auto fd = kd::OpenDevice(kd::kQelDevicePath, O_RDWR);
  if (!fd.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  {
    // An hour between snapshots: after the first conversions ever fewer are
    // taken (one each time the span doubles).
    QelDeviceHostClockHandler clock(*fd, int64_t{3600} * 1000000000);
    if (!clock.Init().ok() || !clock.DeviceTickToHostNs(0).ok()) {
      state.SkipWithError("clock failed");
    } else {
      uint64_t tick = 1000000;
      for (auto _ : state) {
        auto host = clock.DeviceTickToHostNs(tick += 24576);
        benchmark::DoNotOptimize(host);
      }
    }
  }
  kd::CloseDevice(*fd).IgnoreError();
}
BENCHMARK(BM_DeviceTickToHostNs);

// The reader started while the firmware logs: a slice of packets written
// over the 2 ms before Init is pending at the first conversion, then a
// packet every 0.5 ms is converted as it is written, across the refreshes at
// 1 s and 2 s. Reports the largest error against the counter's own line and
// the largest step back between packets converted in tick order.
void BM_ClockAccuracyFromTheFirstPacket(benchmark::State& state) {
  constexpr double kTicksPerNs = 0.0192;  // 19.2 MHz
  constexpr uint64_t kCounterOffset = uint64_t{1} << 40;
  qel_sim::SimulatedQelDriver driver;
  driver.SetCounterClock(kCounterOffset, kTicksPerNs);
  const int64_t epoch = driver.counter_epoch_boot_ns();
  auto fd = kd::OpenDevice(kd::kQelDevicePath, O_RDWR);
  if (!fd.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  auto tick_now = [&] { return driver.CounterAtBootNs(CurrentBootTimeNs()); };
  auto true_host = [&](uint64_t tick) {
    return static_cast<double>(epoch) +
           static_cast<double>(tick - kCounterOffset) / kTicksPerNs;
  };
  double worst_error_ns = 0;
  double worst_back_step_ns = 0;
  int64_t snapshots = 0;
  for (auto _ : state) {
    driver.ClearCallLog();
    absl::SleepFor(absl::Milliseconds(1));  // the counter runs from its epoch
    std::vector<uint64_t> pending;
    for (int i = 0; i < 20; ++i) {
      pending.push_back(tick_now());
      absl::SleepFor(absl::Microseconds(100));
    }
    QelDeviceHostClockHandler clock(*fd, 1000000000);
    if (!clock.Init().ok()) {
      state.SkipWithError("Init failed");
      break;
    }
    double previous = 0;
    bool first = true;
    auto convert = [&](uint64_t tick) {
      absl::StatusOr<uint64_t> host = clock.DeviceTickToHostNs(tick);
      if (!host.ok()) {
        state.SkipWithError("conversion failed");
        return false;
      }
      const double value = static_cast<double>(static_cast<int64_t>(*host));
      worst_error_ns =
          std::max(worst_error_ns, std::abs(value - true_host(tick)));
      if (!first) {
        worst_back_step_ns = std::max(worst_back_step_ns, previous - value);
      }
      previous = value;
      first = false;
      return true;
    };
    bool ok = true;
    for (uint64_t tick : pending) ok = ok && convert(tick);
    const absl::Time end = absl::Now() + absl::Milliseconds(2200);
    while (ok && absl::Now() < end) {
      absl::SleepFor(absl::Microseconds(500));
      ok = convert(tick_now());
    }
    snapshots +=
        static_cast<int64_t>(driver.CallsOf(kd::kQelReadGlobalCounter).size());
  }
  state.counters["error_max_us"] = worst_error_ns / 1000;
  state.counters["back_step_max_us"] = worst_back_step_ns / 1000;
  state.counters["snapshots"] = benchmark::Counter(
      static_cast<double>(snapshots), benchmark::Counter::kAvgIterations);
  kd::CloseDevice(*fd).IgnoreError();
}
BENCHMARK(BM_ClockAccuracyFromTheFirstPacket)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
