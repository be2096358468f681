// Costs on the core reader's road: a successful driver request, and a tick
// conversion that needs no new snapshot (one boot-time clock read).
#include <fcntl.h>

#include <cstdint>

#include "benchmark/benchmark.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "utils/log_trace_client/qel_device_host_clock_handler.h"

namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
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
    // An hour between snapshots: after the first conversion none is taken.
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

}  // namespace
