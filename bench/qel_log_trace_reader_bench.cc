// One pass of the core reader over full slices into null sinks, beside a
// plain copy of the same bytes; a pass of log packets through liblog beside
// snprintf and liblog on the same lines; and the latency from a firmware
// signal to the Android log record through the simulated driver.
#include <android/log.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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
#include "utils/log_trace_client/qel_log_output.h"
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
    pollfd p[2] = {{event_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    for (const pollfd& fired : p) {
      uint64_t counter;
      if ((fired.revents & POLLIN) != 0 &&
          read(fired.fd, &counter, sizeof(counter)) != 8) {
        return absl::InternalError("read");
      }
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
  absl::Status AddWakeDescriptor(int wake_fd) override {
    wake_fd_ = wake_fd;
    return absl::OkStatus();
  }

 private:
  uint8_t* buffer_;
  int event_fd_;
  int wake_fd_ = -1;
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
  void EmitBlockCounter(int64_t, int8_t, CounterBlockId id, uint64_t,
                        uint64_t) override {
    benchmark::DoNotOptimize(id);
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

// kMixed: every kind of packet, one workload change per 64 packets and
// one log line per 8.
enum class Stream { kLog, kTrace, kMixed };

qel_sim::TelemetryPacketSpec LogLine(uint64_t n) {
  return qel_sim::LogPacket(
      3, 1000 + n, absl::StrCat("frame ", n, " done in ", n % 977, " us"));
}

qel_sim::TelemetryPacketSpec TracePacket(uint64_t n) {
  switch (n % 4) {
    case 0:
      return qel_sim::SlicePacket(n, n + 50, "inference_layer");
    case 1:
      return qel_sim::CounterPacket(n, n * 3, "dsp_load");
    case 2: {
      std::array<qel_sim::CounterBlockEntry, 8> entries;
      for (uint8_t e = 0; e < 8; ++e) entries[e] = {e, 1, 2, e * 10u};
      return qel_sim::CounterBlockPacket(n, entries);
    }
    default:
      return qel_sim::FlowPacket(n, n % 2, "request");
  }
}

qel_sim::TelemetryPacketSpec MixedPacket(uint64_t n) {
  if (n % 64 == 0) {
    return qel_sim::ContextPacket(0x0003000200000000ull | (n / 64),
                                  n % 128 == 0 ? "camera" : "");
  }
  if (n % 8 == 1) return LogLine(n);
  return TracePacket(n);
}

// Fills the three slices of `buffer` with packets until the next would not
// fit; returns the packets and payload+header bytes per pass. Adds the
// payloads to `payloads` when it is not null.
std::pair<int64_t, int64_t> FillSlices(
    uint8_t* buffer, Stream stream,
    std::vector<std::string>* payloads = nullptr) {
  int64_t packets = 0;
  int64_t bytes = 0;
  for (int k = 0; k < 3; ++k) {
    qel_sim::TelemetrySliceWriter writer(buffer + k * kSliceSize, kSliceSize);
    for (uint64_t n = 0;; ++n) {
      qel_sim::TelemetryPacketSpec packet;
      switch (stream) {
        case Stream::kLog:
          packet = LogLine(n);
          break;
        case Stream::kTrace:
          packet = TracePacket(n);
          break;
        case Stream::kMixed:
          packet = MixedPacket(n);
          break;
      }
      // Keep the last packet clear of the read index at 0.
      if (writer.write_index() + 20 + packet.payload.size() + 300 >
          writer.data_size()) {
        break;
      }
      if (!writer.Write(packet)) break;
      if (payloads != nullptr) payloads->push_back(packet.payload);
      ++packets;
      bytes += 20 + packet.payload.size();
    }
  }
  return {packets, bytes};
}

void DiscardRecord(const __android_logger_data*, const char* message) {
  benchmark::DoNotOptimize(message);
}

// Runs passes of a reader over slices filled with `stream`, logging through
// `log_output`.
void RunPasses(benchmark::State& state, Stream stream,
               std::unique_ptr<LogOutput> log_output) {
  // Keeps the start's warning about the missing secure buffer out of the
  // figures.
  const int previous = __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
  std::vector<uint8_t> buffer(kBufferSize);
  auto [packets, bytes] = FillSlices(buffer.data(), stream);
  QelLogTraceReader reader(
      std::make_unique<ParkedKernelInterface>(buffer.data()),
      std::move(log_output), std::make_unique<NullTracer>());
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

void BM_Pass(benchmark::State& state, Stream stream) {
  RunPasses(state, stream, std::make_unique<NullLogOutput>());
}
BENCHMARK_CAPTURE(BM_Pass, log_packets, Stream::kLog);
BENCHMARK_CAPTURE(BM_Pass, trace_packets, Stream::kTrace);
BENCHMARK_CAPTURE(BM_Pass, mixed_packets, Stream::kMixed);

// Log packets through QelLogOutput and liblog, whose logger drops the
// records.
void BM_LogPassThroughLiblog(benchmark::State& state) {
  __android_log_set_logger(&DiscardRecord);
  RunPasses(state, Stream::kLog, std::make_unique<QelLogOutput>());
  __android_log_set_logger(&__android_log_stderr_logger);
}
BENCHMARK(BM_LogPassThroughLiblog);

// The reference: the same lines written with snprintf and liblog by hand.
void BM_HandLogLinesThroughLiblog(benchmark::State& state) {
  __android_log_set_logger(&DiscardRecord);
  std::vector<uint8_t> buffer(kBufferSize);
  std::vector<std::string> payloads;
  const int64_t packets =
      FillSlices(buffer.data(), Stream::kLog, &payloads).first;
  char line[1024];
  for (auto _ : state) {
    for (int64_t n = 0; n < packets; ++n) {
      const std::string& payload = payloads[n];
      snprintf(line, sizeof(line), "[%.6fs] %u:%u:%u:%u:[%s,%s],%.*s ",
               static_cast<double>(1000 + n) * 1e-9, 0u, 65535u, 65535u,
               4294967295u, "Unspecified", "", static_cast<int>(payload.size()),
               payload.data());
      __android_log_write(ANDROID_LOG_INFO, "QEL_LOG", line);
    }
  }
  __android_log_set_logger(&__android_log_stderr_logger);
  state.SetItemsProcessed(state.iterations() * packets);
}
BENCHMARK(BM_HandLogLinesThroughLiblog);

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

// Where the signalling thread and the reader thread run. Threads inherit
// the creating thread's CPU mask, so the reader is pinned by creating it
// while pinned.
enum class Placement { kTwoCpus, kOneCpu };

bool PinCurrentThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

void BM_SignalToLogRecord(benchmark::State& state, Placement placement) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  const int reader_cpu = cpus[cpus.size() - 1];
  const int signal_cpu =
      placement == Placement::kTwoCpus ? cpus[cpus.size() - 2] : reader_cpu;
  state.counters["reader_cpu"] = reader_cpu;
  state.counters["signal_cpu"] = signal_cpu;

  qel_sim::SimulatedQelDriver driver;
  qel_sim::TelemetrySliceWriter slice = qel_sim::TelemetrySliceWriter::ForSlice(
      driver, qel_sim::DriverRegion::kNonSecureCore, 0);
  __android_log_set_logger(&CountingLogger);
  QelReaderHandle reader = nullptr;
  if (PinCurrentThread(reader_cpu)) QelCapi_CreateLogTraceReader(&reader);
  if (reader == nullptr || !PinCurrentThread(signal_cpu)) {
    state.SkipWithError("create or pinning failed");
  } else {
    std::vector<double> latencies_us;
    for (auto _ : state) {
      const int64_t before = records_seen.load(std::memory_order_acquire);
      slice.Write(qel_sim::LogPacket(3, 1000, "latency probe"));
      const absl::Time start = absl::Now();
      driver.SignalTelemetry();
      while (records_seen.load(std::memory_order_acquire) == before) {
        // On one CPU the reader runs only when this thread steps aside.
        if (placement == Placement::kOneCpu) sched_yield();
      }
      latencies_us.push_back(absl::ToDoubleMicroseconds(absl::Now() - start));
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
      state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
      state.counters["p99_us"] = latencies_us[std::min(
          latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
    }
  }
  if (reader != nullptr) QelCapi_DestroyLogTraceReader(reader);
  __android_log_set_logger(&__android_log_stderr_logger);
  pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
}
BENCHMARK_CAPTURE(BM_SignalToLogRecord, two_cpus, Placement::kTwoCpus)
    ->Iterations(2000)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SignalToLogRecord, one_cpu, Placement::kOneCpu)
    ->Iterations(2000)
    ->UseRealTime();

}  // namespace
}  // namespace hardware::vorels::qel::utils
