// One pass of the core reader over full slices into null sinks, beside a
// plain copy of the same bytes; and the latency from a firmware signal to the
// Android log record through the simulated driver.
#include <android/log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "platform/qel_driver/telemetry_slice_writer.h"
#include "utils/log_trace_client/include/qel_capi.h"
#include "utils/log_trace_client/qel_log_trace_reader.h"

namespace hardware::vorels::qel::utils {
namespace {

constexpr uint32_t kBufferSize = 0x30000;
constexpr uint32_t kSliceSize = kBufferSize / 3;

// Converts ticks as nanoseconds; its wait parks the reader thread until the
// reader is destroyed, so the benchmark runs the passes itself.
class ParkedKernelInterface : public QelKernelInterface {
 public:
  explicit ParkedKernelInterface(uint8_t* buffer)
      : buffer_(buffer), event_fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~ParkedKernelInterface() override { close(event_fd_); }
  absl::StatusOr<TelemetryBuffers> Init() override {
    TelemetryBuffers buffers{};
    buffers.non_secure_buffer = buffer_;
    buffers.non_secure_size = kBufferSize;
    return buffers;
  }
  absl::Status Deinit() override { return absl::OkStatus(); }
  absl::Status WaitForEvent(absl::Duration) override {
    pollfd p = {event_fd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    uint64_t counter;
    if (read(event_fd_, &counter, sizeof(counter)) != 8) {
      return absl::InternalError("read");
    }
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) override {
    return tick;
  }
  absl::StatusOr<absl::Duration> DeviceTickToDuration(uint64_t tick) override {
    return absl::Nanoseconds(tick);
  }
  absl::Status Notify() override {
    const uint64_t one = 1;
    return write(event_fd_, &one, sizeof(one)) == 8
               ? absl::OkStatus()
               : absl::InternalError("write");
  }
  int EventFd() const override { return event_fd_; }

 private:
  uint8_t* buffer_;
  int event_fd_;
};

class NullLogOutput : public LogOutput {
 public:
  void Log(const char* message, size_t, uint32_t) override {
    benchmark::DoNotOptimize(message);
  }
};

class NullTracer : public QelPerfettoTracerInterface {
 public:
  void Init(absl::string_view, absl::string_view) override {}
  void EmitTrace(int64_t, int64_t, int8_t, absl::string_view name, uint64_t,
                 uint64_t) override {
    benchmark::DoNotOptimize(name.data());
  }
  void EmitCounter(int64_t, int8_t, absl::string_view name, uint64_t,
                   uint64_t) override {
    benchmark::DoNotOptimize(name.data());
  }
  void EmitFlowBegin(int64_t, int64_t, int8_t, absl::string_view name, uint64_t,
                     uint64_t) override {
    benchmark::DoNotOptimize(name.data());
  }
  void EmitFlowEnd(int64_t, int64_t, int8_t, absl::string_view name, uint64_t,
                   uint64_t) override {
    benchmark::DoNotOptimize(name.data());
  }
  void Flush() override {}
};

enum class Stream { kLog, kTrace };

// Fills the three slices of `buffer` with packets until the next would not
// fit; returns the packets and payload+header bytes per pass.
std::pair<int64_t, int64_t> FillSlices(uint8_t* buffer, Stream stream) {
  int64_t packets = 0;
  int64_t bytes = 0;
  for (int k = 0; k < 3; ++k) {
    qel_sim::TelemetrySliceWriter writer(buffer + k * kSliceSize, kSliceSize);
    for (uint64_t n = 0;; ++n) {
      qel_sim::TelemetryPacketSpec packet;
      if (stream == Stream::kLog) {
        packet = qel_sim::LogPacket(
            3, 1000 + n,
            absl::StrCat("frame ", n, " done in ", n % 977, " us"));
      } else {
        switch (n % 4) {
          case 0:
            packet = qel_sim::SlicePacket(n, n + 50, "inference_layer");
            break;
          case 1:
            packet = qel_sim::CounterPacket(n, n * 3, "dsp_load");
            break;
          case 2: {
            std::array<qel_sim::CounterBlockEntry, 8> entries;
            for (uint8_t e = 0; e < 8; ++e) entries[e] = {e, 1, 2, e * 10u};
            packet = qel_sim::CounterBlockPacket(n, entries);
            break;
          }
          default:
            packet = qel_sim::FlowPacket(n, n % 2, "request");
        }
      }
      // Keep the last packet clear of the read index at 0.
      if (writer.write_index() + 20 + packet.payload.size() + 300 >
          writer.data_size()) {
        break;
      }
      if (!writer.Write(packet)) break;
      ++packets;
      bytes += 20 + packet.payload.size();
    }
  }
  return {packets, bytes};
}

void BM_Pass(benchmark::State& state, Stream stream) {
  // Keeps the start's warning about the missing secure buffer out of the
  // figures.
  const int previous = __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
  std::vector<uint8_t> buffer(kBufferSize);
  auto [packets, bytes] = FillSlices(buffer.data(), stream);
  QelLogTraceReader reader(
      std::make_unique<ParkedKernelInterface>(buffer.data()),
      std::make_unique<NullLogOutput>(), std::make_unique<NullTracer>());
  const bool started = reader.Start().ok();
  __android_log_set_minimum_priority(previous);
  if (!started) {
    state.SkipWithError("start failed");
    return;
  }
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      __atomic_store_n(
          reinterpret_cast<uint32_t*>(buffer.data() + k * kSliceSize + 8), 0,
          __ATOMIC_RELEASE);
    }
    // The reader thread is parked in its wait: this is the only pass.
    benchmark::DoNotOptimize(reader.ProcessBuffers());
  }
  state.SetItemsProcessed(state.iterations() * packets);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK_CAPTURE(BM_Pass, log_packets, Stream::kLog);
BENCHMARK_CAPTURE(BM_Pass, trace_packets, Stream::kTrace);

void BM_PlainCopy(benchmark::State& state, Stream stream) {
  std::vector<uint8_t> buffer(kBufferSize);
  auto [packets, bytes] = FillSlices(buffer.data(), stream);
  std::vector<uint8_t> out(kBufferSize);
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      std::memcpy(out.data() + k * kSliceSize,
                  buffer.data() + k * kSliceSize + 64, bytes / 3);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * packets);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK_CAPTURE(BM_PlainCopy, log_packets, Stream::kLog);
BENCHMARK_CAPTURE(BM_PlainCopy, trace_packets, Stream::kTrace);

std::atomic<int64_t> records_seen{0};

void CountingLogger(const __android_logger_data* data, const char*) {
  if (data->tag != nullptr && std::strcmp(data->tag, "QEL_LOG") == 0) {
    records_seen.fetch_add(1, std::memory_order_release);
  }
}

void BM_SignalToLogRecord(benchmark::State& state) {
  qel_sim::SimulatedQelDriver driver;
  qel_sim::TelemetrySliceWriter slice = qel_sim::TelemetrySliceWriter::ForSlice(
      driver, qel_sim::DriverRegion::kNonSecureCore, 0);
  __android_log_set_logger(&CountingLogger);
  QelReaderHandle reader = nullptr;
  QelCapi_CreateLogTraceReader(&reader);
  if (reader == nullptr) {
    state.SkipWithError("create failed");
    __android_log_set_logger(&__android_log_stderr_logger);
    return;
  }
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const int64_t before = records_seen.load(std::memory_order_acquire);
    slice.Write(qel_sim::LogPacket(3, 1000, "latency probe"));
    const absl::Time start = absl::Now();
    driver.SignalTelemetry();
    while (records_seen.load(std::memory_order_acquire) == before) {
    }
    latencies_us.push_back(absl::ToDoubleMicroseconds(absl::Now() - start));
  }
  QelCapi_DestroyLogTraceReader(reader);
  __android_log_set_logger(&__android_log_stderr_logger);
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[std::min(
        latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_SignalToLogRecord)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace hardware::vorels::qel::utils
