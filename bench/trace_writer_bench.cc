// Events per second through the firmware trace writer into tracing sessions,
// beside the same packets built and serialised with protobuf-lite messages
// and written by a minimal hand varint encoder.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
// Room for a session's worth of packets, so the baselines never reallocate.
constexpr size_t kTraceReserve = kEventsPerSession * 128;
constexpr uint64_t kFlowIdBase = 0x0003000200000000ull;
// The process track uuid of the baselines' thread tracks.
constexpr uint64_t kTrackUuid = 0x123456789ABCDEF;

const std::string* CounterNames() {
  static const std::string* const names = [] {
    auto* n = new std::string[kCounterNames];
    for (int i = 0; i < kCounterNames; ++i) n[i] = absl::StrCat("counter_", i);
    return n;
  }();
  return names;
}

// `count` sessions of the writer's data source.
class WriterSessions {
 public:
  WriterSessions(int count, const TracingSession::Options& options)
      : count_(count), options_(options) {
    TiravoPerfettoTracer::Init("Tiravo Firmware", kDataSource);
    Restart();
  }
  void MaybeRestart(benchmark::State& state, int64_t events) {
    if (events % kEventsPerSession != 0) return;
    state.PauseTiming();
    Restart();
    state.ResumeTiming();
  }
  // Clears the incremental state of every session, as a clear period does.
  void Clear() {
    for (auto& session : sessions_) session->ClearIncrementalState();
  }

 private:
  void Restart() {
    for (auto& session : sessions_) session->Stop();
    sessions_.clear();
    for (int i = 0; i < count_; ++i) {
      sessions_.push_back(TracingSession::Start(kDataSource, options_));
    }
  }
  const int count_;
  const TracingSession::Options options_;
  std::vector<std::unique_ptr<TracingSession>> sessions_;
};

// Runs `emit(events, ts)` once per iteration into `sessions` sessions,
// flushing every 64 events, and clearing their incremental state every
// `clear_every` events (0: never).
template <typename Emit>
void RunWriter(benchmark::State& state, int sessions, Emit emit,
               const TracingSession::Options& options = {},
               int64_t clear_every = 0) {
  WriterSessions writer(sessions, options);
  int64_t events = 0;
  uint64_t ts = 1000;
  for (auto _ : state) {
    emit(events, ts);
    ts += 1000;
    if (++events % 64 == 0) TiravoPerfettoTracer::Flush();
    if (clear_every != 0 && events % clear_every == 0) writer.Clear();
    writer.MaybeRestart(state, events);
  }
  state.SetItemsProcessed(events);
}

// Lambdas, not functions: each run inlines its emit, as before.
constexpr auto kEmitSlice = [](int64_t events, uint64_t ts) {
  TiravoPerfettoTracer::EmitTrace(42, events & 3, events % 6, "dsp_kernel", ts,
                                  ts + 500);
};

constexpr auto kEmitCounter = [](int64_t events, uint64_t ts) {
  const std::string* names = CounterNames();
  TiravoPerfettoTracer::EmitCounter(
      42, events % 6, names[events % kCounterNames], events * 17, ts);
};

void WriteSlices(benchmark::State& state, int sessions) {
  RunWriter(state, sessions, kEmitSlice);
}

void BM_WriterSlices(benchmark::State& state) { WriteSlices(state, 1); }
BENCHMARK(BM_WriterSlices);

void BM_WriterCounters(benchmark::State& state) {
  RunWriter(state, 1, kEmitCounter);
}
BENCHMARK(BM_WriterCounters);

void BM_WriterFlows(benchmark::State& state) {
  RunWriter(state, 1, [](int64_t events, uint64_t ts) {
    const uint64_t id = kFlowIdBase + (events >> 1);
    if (events % 2 == 0) {
      TiravoPerfettoTracer::EmitFlowBegin(42, events & 3, events % 6, "request",
                                          id, ts);
    } else {
      TiravoPerfettoTracer::EmitFlowEnd(42, events & 3, events % 6, "request",
                                        id, ts);
    }
  });
}
BENCHMARK(BM_WriterFlows);

// Slices into 1, 2, 4 and 8 sessions at once.
void BM_WriterSlicesSessions(benchmark::State& state) {
  WriteSlices(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_WriterSlicesSessions)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

// Between clears, a session that asks for periodic clears of incremental
// state (Arg 1; a period longer than the run) costs what one that does not
// (Arg 0) costs per event.
TracingSession::Options ClearPeriodOptions(const benchmark::State& state) {
  TracingSession::Options options;
  if (state.range(0) != 0) {
    options.incremental_state_clear_period_ms = 24 * 3600 * 1000;
  }
  return options;
}

void BM_WriterSlicesClearPeriod(benchmark::State& state) {
  RunWriter(state, 1, kEmitSlice, ClearPeriodOptions(state));
}
BENCHMARK(BM_WriterSlicesClearPeriod)->Arg(0)->Arg(1);

void BM_WriterCountersClearPeriod(benchmark::State& state) {
  RunWriter(state, 1, kEmitCounter, ClearPeriodOptions(state));
}
BENCHMARK(BM_WriterCountersClearPeriod)->Arg(0)->Arg(1);

// What clears cost, spread over the events: a clear every Arg events of a
// mix of slices and counters on 72 tracks, each of which is described again
// after it.
void BM_WriterMixClearedEvery(benchmark::State& state) {
  RunWriter(
      state, 1,
      [](int64_t events, uint64_t ts) {
        if (events % 2 == 0) {
          kEmitSlice(events >> 1, ts);
        } else {
          kEmitCounter(events >> 1, ts);
        }
      },
      {}, state.range(0));
}
BENCHMARK(BM_WriterMixClearedEvery)->Arg(0)->Arg(1 << 10)->Arg(1 << 14);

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

// The baselines append each serialised packet to a Trace buffer, as the
// service stores them; the buffer is reset at the same points the writer's
// session is restarted.
void MaybeResetTrace(benchmark::State& state, int64_t events,
                     std::string* trace) {
  if (events % kEventsPerSession != 0) return;
  state.PauseTiming();
  std::string().swap(*trace);
  trace->reserve(kTraceReserve);
  state.ResumeTiming();
}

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

// Runs `write(trace, events, ts)` once per iteration.
template <typename Write>
void RunLite(benchmark::State& state, Write write) {
  std::string trace;
  trace.reserve(kTraceReserve);
  int64_t events = 0;
  uint64_t ts = 1000;
  for (auto _ : state) {
    write(&trace, events, ts);
    ts += 1000;
    MaybeResetTrace(state, ++events, &trace);
  }
  benchmark::DoNotOptimize(trace.data());
  state.SetItemsProcessed(events);
}

// Sets what every event packet holds and returns its track event.
qel_bench::TrackEvent* LiteEvent(qel_bench::TracePacket& packet, uint64_t ts,
                                 qel_bench::TrackEvent::Type type,
                                 uint64_t track) {
  packet.set_timestamp(ts);
  packet.set_trusted_packet_sequence_id(1);
  qel_bench::TrackEvent* event = packet.mutable_track_event();
  event->add_categories("QEL");
  event->set_type(type);
  event->set_track_uuid(track);
  return event;
}

void BM_LiteSlices(benchmark::State& state) {
  RunLite(state, [](std::string* trace, int64_t events, uint64_t ts) {
    const uint64_t track = kTrackUuid + (events & 3) * 256 + events % 6 + 1;
    {
      qel_bench::TracePacket packet;
      LiteEvent(packet, ts, qel_bench::TrackEvent::TYPE_SLICE_BEGIN, track)
          ->set_name("dsp_kernel");
      AppendPacket(packet, trace);
    }
    qel_bench::TracePacket packet;
    LiteEvent(packet, ts + 500, qel_bench::TrackEvent::TYPE_SLICE_END, track);
    AppendPacket(packet, trace);
  });
}
BENCHMARK(BM_LiteSlices);

void BM_LiteCounters(benchmark::State& state) {
  RunLite(state, [](std::string* trace, int64_t events, uint64_t ts) {
    qel_bench::TracePacket packet;
    LiteEvent(packet, ts, qel_bench::TrackEvent::TYPE_COUNTER,
              0x1000 + events % (6 * kCounterNames))
        ->set_counter_value(events * 17);
    AppendPacket(packet, trace);
  });
}
BENCHMARK(BM_LiteCounters);

void BM_LiteFlows(benchmark::State& state) {
  RunLite(state, [](std::string* trace, int64_t events, uint64_t ts) {
    const uint64_t id = kFlowIdBase + (events >> 1);
    qel_bench::TracePacket packet;
    qel_bench::TrackEvent* event =
        LiteEvent(packet, ts, qel_bench::TrackEvent::TYPE_INSTANT,
                  kTrackUuid + (events & 3) * 256 + events % 6 + 1);
    event->set_name("request");
    if (events % 2 == 0) {
      event->add_flow_ids(id);
    } else {
      event->add_terminating_flow_ids(id);
    }
    AppendPacket(packet, trace);
  });
}
BENCHMARK(BM_LiteFlows);

// The same bytes as the protobuf-lite baselines, written field by field
// straight into the trace: the floor of what an encoder of these packets
// can cost. Packets and their event are below 128 bytes, so each length is
// one byte, filled in when the message ends.
class HandEncoder {
 public:
  HandEncoder() : trace_(new uint8_t[kTraceReserve]) {}

  void Begin() {
    at_ = trace_.get() + size_;
    *at_++ = 0x0A;
    packet_length_ = at_++;
  }
  void VarInt(uint32_t field, uint64_t value) {
    Raw(field << 3);
    Raw(value);
  }
  void Bytes(uint32_t field, const char* data, size_t size) {
    Raw(field << 3 | 2);
    *at_++ = static_cast<uint8_t>(size);
    std::memcpy(at_, data, size);
    at_ += size;
  }
  void Fixed64(uint32_t field, uint64_t value) {
    Raw(field << 3 | 1);
    std::memcpy(at_, &value, 8);
    at_ += 8;
  }
  void Nest(uint32_t field) {
    Raw(field << 3 | 2);
    nested_length_ = at_++;
  }
  void Unnest() {
    *nested_length_ = static_cast<uint8_t>(at_ - nested_length_ - 1);
  }
  void End() {
    *packet_length_ = static_cast<uint8_t>(at_ - packet_length_ - 1);
    size_ = static_cast<size_t>(at_ - trace_.get());
  }
  const uint8_t* data() const { return trace_.get(); }
  // The counterpart of WriterSessions::MaybeRestart.
  void MaybeReset(benchmark::State& state, int64_t events) {
    if (events % kEventsPerSession != 0) return;
    state.PauseTiming();
    size_ = 0;
    state.ResumeTiming();
  }

 private:
  void Raw(uint64_t value) {
    while (value >= 0x80) {
      *at_++ = static_cast<uint8_t>(value) | 0x80;
      value >>= 7;
    }
    *at_++ = static_cast<uint8_t>(value);
  }

  std::unique_ptr<uint8_t[]> trace_;
  size_t size_ = 0;
  uint8_t* at_ = nullptr;
  uint8_t* packet_length_ = nullptr;
  uint8_t* nested_length_ = nullptr;
};

// A packet with a track event on `track`, its fields before those of each
// kind, in field-number order as protobuf-lite writes them.
void BeginHandEvent(HandEncoder& out, uint64_t ts, int type, uint64_t track) {
  out.Begin();
  out.VarInt(8, ts);
  out.VarInt(10, 1);
  out.Nest(11);
  out.VarInt(9, type);
  out.VarInt(11, track);
  out.Bytes(22, "QEL", 3);
}

void EndHandEvent(HandEncoder& out) {
  out.Unnest();
  out.End();
}

// Runs `write(out, events, ts)` once per iteration.
template <typename Write>
void RunHandEncoder(benchmark::State& state, Write write) {
  HandEncoder out;
  int64_t events = 0;
  uint64_t ts = 1000;
  for (auto _ : state) {
    write(out, events, ts);
    ts += 1000;
    out.MaybeReset(state, ++events);
  }
  benchmark::DoNotOptimize(out.data());
  state.SetItemsProcessed(events);
}

void BM_HandSlices(benchmark::State& state) {
  RunHandEncoder(state, [](HandEncoder& out, int64_t events, uint64_t ts) {
    const uint64_t track = kTrackUuid + (events & 3) * 256 + events % 6 + 1;
    BeginHandEvent(out, ts, 1, track);
    out.Bytes(23, "dsp_kernel", 10);
    EndHandEvent(out);
    BeginHandEvent(out, ts + 500, 2, track);
    EndHandEvent(out);
  });
}
BENCHMARK(BM_HandSlices);

void BM_HandCounters(benchmark::State& state) {
  RunHandEncoder(state, [](HandEncoder& out, int64_t events, uint64_t ts) {
    BeginHandEvent(out, ts, 4, 0x1000 + events % (6 * kCounterNames));
    out.VarInt(30, static_cast<uint64_t>(events * 17));
    EndHandEvent(out);
  });
}
BENCHMARK(BM_HandCounters);

void BM_HandFlows(benchmark::State& state) {
  RunHandEncoder(state, [](HandEncoder& out, int64_t events, uint64_t ts) {
    BeginHandEvent(out, ts, 3,
                   kTrackUuid + (events & 3) * 256 + events % 6 + 1);
    out.Bytes(23, "request", 7);
    out.Fixed64(events % 2 == 0 ? 47 : 48, kFlowIdBase + (events >> 1));
    EndHandEvent(out);
  });
}
BENCHMARK(BM_HandFlows);

}  // namespace
