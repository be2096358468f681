// Events per second through the firmware trace writer into a tracing
// session, beside the same packets built and serialised with protobuf-lite
// messages.
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "bench/trace_bench.pb.h"
#include "benchmark/benchmark.h"
#include "platform/perfetto/tracing_session.h"
#include "port/tracer/tiravo_perfetto_tracer.h"

namespace {

using ::hardware::vorels::qel::utils::TiravoPerfettoTracer;
using ::perfetto_service::TracingSession;

constexpr char kDataSource[] = "tiravo.firmware";
// Sessions are restarted (outside the timing) before their buffer fills.
constexpr int64_t kEventsPerSession = 1 << 16;
constexpr int kCounterNames = 8;
// Room for a session's worth of packets, so the baseline never reallocates.
constexpr size_t kTraceReserve = kEventsPerSession * 128;

const std::string* CounterNames() {
  static const std::string* const names = [] {
    auto* n = new std::string[kCounterNames];
    for (int i = 0; i < kCounterNames; ++i) n[i] = absl::StrCat("counter_", i);
    return n;
  }();
  return names;
}

class WriterSession {
 public:
  WriterSession() {
    TiravoPerfettoTracer::Init("Tiravo Firmware", kDataSource);
    Restart();
  }
  void MaybeRestart(benchmark::State& state, int64_t events) {
    if (events % kEventsPerSession != 0) return;
    state.PauseTiming();
    Restart();
    state.ResumeTiming();
  }

 private:
  void Restart() {
    if (session_ != nullptr) session_->Stop();
    session_.reset();
    session_ = TracingSession::Start(kDataSource);
  }
  std::unique_ptr<TracingSession> session_;
};

void BM_WriterSlices(benchmark::State& state) {
  WriterSession session;
  int64_t events = 0;
  uint64_t ts = 1000;
  for (auto _ : state) {
    TiravoPerfettoTracer::EmitTrace(42, events & 3, events % 6, "dsp_kernel",
                                    ts, ts + 500);
    ts += 1000;
    if (++events % 64 == 0) TiravoPerfettoTracer::Flush();
    session.MaybeRestart(state, events);
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_WriterSlices);

void BM_WriterCounters(benchmark::State& state) {
  WriterSession session;
  const std::string* names = CounterNames();
  int64_t events = 0;
  uint64_t ts = 1000;
  for (auto _ : state) {
    TiravoPerfettoTracer::EmitCounter(
        42, events % 6, names[events % kCounterNames], events * 17, ts);
    ts += 1000;
    if (++events % 64 == 0) TiravoPerfettoTracer::Flush();
    session.MaybeRestart(state, events);
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_WriterCounters);

// What an emit costs with no tracing session.
void BM_WriterSlicesNoSession(benchmark::State& state) {
  TiravoPerfettoTracer::Init("Tiravo Firmware", kDataSource);
  int64_t events = 0;
  for (auto _ : state) {
    TiravoPerfettoTracer::EmitTrace(42, events & 3, events % 6, "dsp_kernel",
                                    events, events + 1);
    ++events;
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_WriterSlicesNoSession);

// The baseline appends each serialised packet to a Trace buffer, as the
// service stores them; the buffer is reset at the same points the writer's
// session is restarted.
void AppendPacket(const qel_bench::TracePacket& packet, std::string* trace) {
  trace->push_back(0x0A);
  const size_t size = packet.ByteSizeLong();
  for (size_t v = size;; v >>= 7) {
    if (v < 0x80) {
      trace->push_back(static_cast<char>(v));
      break;
    }
    trace->push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  packet.AppendToString(trace);
}

// The baseline's counterpart of WriterSession::MaybeRestart.
void MaybeResetTrace(benchmark::State& state, int64_t events,
                     std::string* trace) {
  if (events % kEventsPerSession != 0) return;
  state.PauseTiming();
  std::string().swap(*trace);
  trace->reserve(kTraceReserve);
  state.ResumeTiming();
}

void BM_LiteSlices(benchmark::State& state) {
  std::string trace;
  trace.reserve(kTraceReserve);
  int64_t events = 0;
  uint64_t ts = 1000;
  const uint64_t uuid = 0x123456789ABCDEF;
  for (auto _ : state) {
    const int64_t offset = (events & 3) * 256 + events % 6 + 1;
    {
      qel_bench::TracePacket packet;
      packet.set_timestamp(ts);
      packet.set_trusted_packet_sequence_id(1);
      qel_bench::TrackEvent* event = packet.mutable_track_event();
      event->add_categories("QEL");
      event->set_name("dsp_kernel");
      event->set_type(qel_bench::TrackEvent::TYPE_SLICE_BEGIN);
      event->set_track_uuid(uuid + offset);
      AppendPacket(packet, &trace);
    }
    {
      qel_bench::TracePacket packet;
      packet.set_timestamp(ts + 500);
      packet.set_trusted_packet_sequence_id(1);
      qel_bench::TrackEvent* event = packet.mutable_track_event();
      event->add_categories("QEL");
      event->set_type(qel_bench::TrackEvent::TYPE_SLICE_END);
      event->set_track_uuid(uuid + offset);
      AppendPacket(packet, &trace);
    }
    ts += 1000;
    MaybeResetTrace(state, ++events, &trace);
  }
  benchmark::DoNotOptimize(trace.data());
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_LiteSlices);

void BM_LiteCounters(benchmark::State& state) {
  std::string trace;
  trace.reserve(kTraceReserve);
  int64_t events = 0;
  uint64_t ts = 1000;
  for (auto _ : state) {
    qel_bench::TracePacket packet;
    packet.set_timestamp(ts);
    packet.set_trusted_packet_sequence_id(1);
    qel_bench::TrackEvent* event = packet.mutable_track_event();
    event->add_categories("QEL");
    event->set_type(qel_bench::TrackEvent::TYPE_COUNTER);
    event->set_track_uuid(0x1000 + events % (6 * kCounterNames));
    event->set_counter_value(events * 17);
    AppendPacket(packet, &trace);
    ts += 1000;
    MaybeResetTrace(state, ++events, &trace);
  }
  benchmark::DoNotOptimize(trace.data());
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_LiteCounters);

}  // namespace
