#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perfetto/protozero/scattered_heap_buffer.h"
#include "perfetto/tracing.h"
#include "platform/perfetto/tracing_session.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"
#include "testing/temp_dir.h"
#include "testing/trace_decoding.h"
#include "testing/trace_test.pb.h"
#include "testing/wait.h"

namespace {

class TestDataSource : public perfetto::DataSource<TestDataSource> {};

// Data sources with state per sequence, to see what a clear resets: one
// whose descriptor handles clears, one whose does not.
struct MarkedState {
  int marks = 0;
};
struct MarkedTlsState {
  template <typename TraceContext>
  explicit MarkedTlsState(const TraceContext&) {}
  int marks = 0;
};
struct MarkedTraits : public perfetto::DefaultDataSourceTraits {
  using IncrementalStateType = MarkedState;
  using TlsStateType = MarkedTlsState;
};
class ClearedDataSource
    : public perfetto::DataSource<ClearedDataSource, MarkedTraits> {};
class UnclearedDataSource
    : public perfetto::DataSource<UnclearedDataSource, MarkedTraits> {};

}  // namespace

PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(TestDataSource);
PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(TestDataSource);
PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(ClearedDataSource, MarkedTraits);
PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(ClearedDataSource, MarkedTraits);
PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(UnclearedDataSource, MarkedTraits);
PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(UnclearedDataSource, MarkedTraits);

namespace {

using ::perfetto::protos::pbzero::CounterDescriptor;
using ::perfetto::protos::pbzero::TrackEvent;
using ::perfetto_service::TracingSession;
using ::qel_testing::DecodeTracePackets;
using ::qel_testing::DiffPacket;
using ::qel_testing::trace::TracePacket;
using ::testing::Contains;
using ::testing::IsEmpty;

constexpr char kName[] = "test.source";
constexpr char kMarkedName[] = "marked.source";

class TracingServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    perfetto::TracingInitArgs args;
    args.backends = perfetto::kSystemBackend;
    perfetto::Tracing::Initialize(args);
    perfetto::DataSourceDescriptor descriptor;
    descriptor.set_name(kName);
    TestDataSource::Register(descriptor);
    descriptor.set_name(kMarkedName);
    UnclearedDataSource::Register(descriptor);
    descriptor.set_handles_incremental_state_clear(true);
    ClearedDataSource::Register(descriptor);
  }

  static void WritePacket(uint64_t timestamp) {
    TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
      ctx.NewTracePacket()->set_timestamp(timestamp);
    });
  }

  // A packet with a name of `name_size` bytes, then a flush (one chunk).
  static void WriteChunk(uint64_t timestamp, size_t name_size) {
    TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
      auto packet = ctx.NewTracePacket();
      packet->set_timestamp(timestamp);
      packet->set_track_event()->set_name(std::string(name_size, 'n'));
      ctx.Flush();
    });
  }

  static std::vector<uint64_t> Timestamps(
      const std::vector<TracePacket>& packets) {
    std::vector<uint64_t> timestamps;
    for (const TracePacket& p : packets) timestamps.push_back(p.timestamp());
    return timestamps;
  }

  static std::string ReadFile(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), file)) > 0) {
      bytes.append(block, n);
    }
    std::fclose(file);
    return bytes;
  }
};

TEST_F(TracingServiceTest, InitializeAndRegisterOnce) {
  perfetto::TracingInitArgs other;
  other.backends = perfetto::kInProcessBackend;
  perfetto::Tracing::Initialize(other);
  perfetto::DataSourceDescriptor descriptor;
  descriptor.set_name("renamed");
  EXPECT_FALSE(TestDataSource::Register(descriptor));

  const perfetto_service::ClientState state =
      perfetto_service::GetClientState();
  EXPECT_TRUE(state.initialized);
  EXPECT_EQ(state.backends, perfetto::kSystemBackend);
  EXPECT_THAT(state.data_source_names, Contains(kName));
  EXPECT_THAT(state.data_source_names, ::testing::Not(Contains("renamed")));
  EXPECT_EQ(TracingSession::Start("renamed")->instance_count(), 0u);
  EXPECT_EQ(TracingSession::Start("unknown")->instance_count(), 0u);
}

// Every field kind the writers use, checked after a round trip through
// protobuf: negative int32 (ten-byte varint), int64, zero-valued enums,
// unpacked fixed64, strings from a view, three levels of nesting.
TEST_F(TracingServiceTest, EncodesTheWireFormat) {
  auto session = TracingSession::Start(kName);
  const char kBytes[] = "name+garbage";
  TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
    {
      auto packet = ctx.NewTracePacket();
      auto* track = packet->set_track_descriptor();
      track->set_uuid(~uint64_t{0});
      track->set_name(kBytes, 4);
      auto* process = track->set_process();
      process->set_pid(-2);
      process->set_process_name(std::string("proc"));
      track->set_parent_uuid(5);  // after the nested message closed
      track->set_thread()->set_tid(-(int64_t{1} << 40));
      auto* counter = track->set_counter();
      counter->set_type(CounterDescriptor::COUNTER_UNSPECIFIED);
      counter->set_unit(CounterDescriptor::UNIT_UNSPECIFIED);
    }
    auto packet = ctx.NewTracePacket();
    packet->set_timestamp(0);
    auto* event = packet->set_track_event();
    event->set_type(TrackEvent::TYPE_COUNTER);
    event->add_categories("a", 1);
    event->add_categories(std::string("b"));
    event->set_counter_value(INT64_MIN);
    event->add_flow_ids(1);
    event->add_flow_ids(~uint64_t{0});
    event->add_terminating_flow_ids(0);
    event->set_name(std::string(300, 'n'));  // a two-byte length
  });
  session->Stop();
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(DiffPacket(packets[0], R"(
              track_descriptor {
                uuid: 18446744073709551615
                name: "name"
                process { pid: -2 process_name: "proc" }
                parent_uuid: 5
                thread { tid: -1099511627776 }
                counter { type: COUNTER_UNSPECIFIED unit: UNIT_UNSPECIFIED }
              })"),
            "");
  const std::string event = R"(
    timestamp: 0
    track_event {
      type: TYPE_COUNTER
      categories: [ "a", "b" ]
      counter_value: -9223372036854775808
      flow_ids: [ 1, 18446744073709551615 ]
      terminating_flow_ids: 0
      name: "NAME"
    })";
  EXPECT_EQ(
      DiffPacket(packets[1],
                 absl::StrReplaceAll(event, {{"NAME", std::string(300, 'n')}})),
      "");
  // The negative pid takes ten bytes: look for its tag and encoding.
  const std::string bytes = session->ReadTrace();
  const std::string pid = {'\x08', '\xfe', '\xff', '\xff', '\xff', '\xff',
                           '\xff', '\xff', '\xff', '\xff', '\x01'};
  EXPECT_NE(bytes.find(pid), std::string::npos);
}

TEST_F(TracingServiceTest, NothingIsWrittenWithoutASession) {
  int calls = 0;
  TestDataSource::Trace([&](TestDataSource::TraceContext) { ++calls; });
  EXPECT_EQ(calls, 0);
  auto session = TracingSession::Start(kName);
  TestDataSource::Trace([&](TestDataSource::TraceContext) { ++calls; });
  EXPECT_EQ(calls, 1);
  session->Stop();
  TestDataSource::Trace([&](TestDataSource::TraceContext) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(session->ReadTrace(), "");
}

TEST_F(TracingServiceTest, FlushCommitsAndIsCounted) {
  auto session = TracingSession::Start(kName);
  WritePacket(1);
  WritePacket(2);
  EXPECT_EQ(session->committed_packet_count(), 0u);
  int callbacks = 0;
  TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
    ctx.NewTracePacket()->set_timestamp(3);
    ctx.Flush([&] { ++callbacks; });
  });
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(session->committed_packet_count(), 3u);
  EXPECT_EQ(session->flush_count(), 1u);
  WritePacket(4);
  EXPECT_EQ(session->committed_packet_count(), 3u);
  session->Stop();  // collects the rest
  EXPECT_EQ(session->committed_packet_count(), 4u);
  EXPECT_EQ(session->flush_count(), 1u);
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(packets[i].timestamp(), i + 1);
}

TEST_F(TracingServiceTest, FullChunksAreCommittedWithoutAFlush) {
  auto session = TracingSession::Start(kName);
  for (uint64_t i = 0; i < 20000; ++i) WritePacket(i);
  EXPECT_GT(session->committed_packet_count(), 0u);
  EXPECT_LT(session->committed_packet_count(), 20000u);
  session->Stop();
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 20000u);
  for (uint64_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].timestamp(), i);
  }
}

TEST_F(TracingServiceTest, AFullBufferDropsChunks) {
  TracingSession::Options options;
  options.buffer_size_bytes = 40000;
  auto session = TracingSession::Start(kName, options);
  for (uint64_t i = 0; i < 20000; ++i) WritePacket(i);
  session->Stop();
  EXPECT_GT(session->dropped_chunk_count(), 0u);
  EXPECT_LE(session->committed_bytes(), options.buffer_size_bytes);
  EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  EXPECT_EQ(packets.size(), session->committed_packet_count());
}

TEST_F(TracingServiceTest, SequencesPerThreadAndSession) {
  auto first = TracingSession::Start(kName);
  auto second = TracingSession::Start(kName);
  WritePacket(1);
  std::thread([] { WritePacket(2); }).join();
  WritePacket(3);
  first->Stop();
  second->Stop();
  for (TracingSession* session : {first.get(), second.get()}) {
    const std::vector<TracePacket> packets =
        DecodeTracePackets(session->ReadTrace());
    ASSERT_EQ(packets.size(), 3u);
    std::map<uint64_t, uint32_t> sequence;
    for (const TracePacket& p : packets) {
      ASSERT_TRUE(p.has_trusted_packet_sequence_id());
      sequence[p.timestamp()] = p.trusted_packet_sequence_id();
    }
    EXPECT_EQ(sequence[1], sequence[3]);
    // Numbered per session, above the ids the platform's service keeps.
    EXPECT_THAT((std::vector<uint32_t>{sequence[1], sequence[2]}),
                ::testing::UnorderedElementsAre(2u, 3u));
  }
}

// The outer packets of a serialised Trace, each with the byte count of its
// length field.
struct RawPacket {
  size_t length_bytes;
  std::string body;
};

bool ReadVarInt(const std::string& bytes, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *at < bytes.size(); shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes[(*at)++]);
    *value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

std::vector<RawPacket> RawPackets(const std::string& trace) {
  std::vector<RawPacket> packets;
  size_t at = 0;
  while (at < trace.size()) {
    EXPECT_EQ(trace[at++], '\x0a');
    const size_t length_start = at;
    uint64_t length = 0;
    if (!ReadVarInt(trace, &at, &length) || length > trace.size() - at) {
      ADD_FAILURE() << "truncated packet at " << length_start;
      break;
    }
    packets.push_back({at - length_start, trace.substr(at, length)});
    at += length;
  }
  return packets;
}

// The field numbers of a message's fields, in the order written.
std::vector<uint32_t> FieldOrder(const std::string& message) {
  std::vector<uint32_t> numbers;
  size_t at = 0;
  uint64_t key = 0;
  while (at < message.size() && ReadVarInt(message, &at, &key)) {
    numbers.push_back(static_cast<uint32_t>(key >> 3));
    uint64_t value = 0;
    switch (key & 7) {
      case 0:
        ReadVarInt(message, &at, &value);
        break;
      case 1:
        at += 8;
        break;
      case 2:
        ReadVarInt(message, &at, &value);
        at += value;
        break;
      case 5:
        at += 4;
        break;
    }
  }
  return numbers;
}

size_t VarIntSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// What the service adds to a producer's packets: the sequence id after the
// producer's bytes, and on a sequence's first packet the loss mark; the
// writer marks its own first packet. Outer lengths are minimal.
TEST_F(TracingServiceTest, TheServiceStampsWhatTheProducerWrote) {
  auto session = TracingSession::Start(kName);
  WritePacket(1);
  TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
    auto packet = ctx.NewTracePacket();
    packet->set_timestamp(2);
    packet->set_track_event()->set_name(std::string(200, 'n'));
  });
  std::thread([] { WritePacket(3); }).join();
  WritePacket(4);
  session->Stop();

  const std::string trace = session->ReadTrace();
  const std::vector<RawPacket> raw = RawPackets(trace);
  ASSERT_EQ(raw.size(), 4u);
  for (const RawPacket& packet : raw) {
    EXPECT_EQ(packet.length_bytes, VarIntSize(packet.body.size()));
  }
  EXPECT_EQ(raw[1].length_bytes, 2u);
  // Stop collects the writers in the order they were made: the packets of
  // this thread's sequence come first.
  const std::vector<uint32_t> first = {87, 8, 10, 42};
  EXPECT_EQ(FieldOrder(raw[0].body), first);
  EXPECT_EQ(FieldOrder(raw[1].body), (std::vector<uint32_t>{8, 11, 10}));
  EXPECT_EQ(FieldOrder(raw[2].body), (std::vector<uint32_t>{8, 10}));
  EXPECT_EQ(FieldOrder(raw[3].body), first);

  const std::vector<TracePacket> packets = DecodeTracePackets(trace);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(DiffPacket(packets[0], R"(timestamp: 1
                                      trusted_packet_sequence_id: 2
                                      first_packet_on_sequence: true
                                      previous_packet_dropped: 1)"),
            "");
  EXPECT_EQ(DiffPacket(packets[3], R"(timestamp: 3
                                      trusted_packet_sequence_id: 3
                                      first_packet_on_sequence: true
                                      previous_packet_dropped: 1)"),
            "");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(packets[i].trusted_packet_sequence_id(), 2u);
    EXPECT_FALSE(packets[i].has_first_packet_on_sequence());
    EXPECT_FALSE(packets[i].has_previous_packet_dropped());
  }
}

TEST_F(TracingServiceTest, TheNextPacketKeptAfterADropIsMarked) {
  TracingSession::Options options;
  options.buffer_size_bytes = 1000;
  auto session = TracingSession::Start(kName, options);
  const auto write_and_flush = [](uint64_t timestamp, size_t name_size) {
    TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
      auto packet = ctx.NewTracePacket();
      packet->set_timestamp(timestamp);
      if (name_size > 0) {
        packet->set_track_event()->set_name(std::string(name_size, 'n'));
      }
      ctx.Flush();
    });
  };
  write_and_flush(1, 0);
  write_and_flush(2, 2000);  // over the buffer: dropped
  EXPECT_EQ(session->dropped_chunk_count(), 1u);
  write_and_flush(3, 0);
  write_and_flush(4, 0);
  session->Stop();

  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(DiffPacket(packets[1], R"(timestamp: 3
                                      previous_packet_dropped: 1)"),
            "");
  EXPECT_EQ(DiffPacket(packets[2], "timestamp: 4"), "");
  EXPECT_FALSE(packets[2].has_previous_packet_dropped());
  EXPECT_TRUE(packets[0].first_packet_on_sequence());
  EXPECT_EQ(packets[0].previous_packet_dropped(), 1u);
  EXPECT_FALSE(packets[1].has_first_packet_on_sequence());
}

// What a session says it holds is what its trace holds, whichever way its
// data came in (a flush, the collection at stop; full chunks and drops in
// AFullBufferDropsChunks) and whether or not a packet carries the loss mark,
// whose extra bytes can lengthen the packet's own length field.
TEST_F(TracingServiceTest, CommittedBytesAreTheTracesSize) {
  for (size_t name_size = 100; name_size < 130; ++name_size) {
    SCOPED_TRACE(absl::StrCat("name of ", name_size));
    auto session = TracingSession::Start(kName);
    const auto write = [&](uint64_t timestamp, bool flush) {
      TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
        auto packet = ctx.NewTracePacket();
        packet->set_timestamp(timestamp);
        packet->set_track_event()->set_name(std::string(name_size, 'n'));
        if (flush) ctx.Flush();
      });
    };
    write(1, /*flush=*/true);
    EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
    write(2, /*flush=*/true);
    EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
    write(3, /*flush=*/false);
    session->Stop();
    EXPECT_EQ(session->committed_packet_count(), 3u);
    EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
  }
}

// A session stops without waiting for a writer in the middle of a packet:
// it keeps what the writer had completed, and nothing the writer does next.
TEST_F(TracingServiceTest, StopTakesTheCompletedPacketsWithoutWaiting) {
  auto session = TracingSession::Start(kName);
  absl::Notification writing, stopped;
  std::thread writer([&] {
    TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
      ctx.NewTracePacket()->set_timestamp(1);
      auto open = ctx.NewTracePacket();  // completes the first
      open->set_timestamp(2);
      writing.Notify();
      stopped.WaitForNotification();
      open->set_track_event()->set_name(std::string(100000, 'n'));  // grows
      ctx.NewTracePacket()->set_timestamp(3);
      ctx.Flush();
    });
    WritePacket(4);
  });
  writing.WaitForNotification();
  session->Stop();
  stopped.Notify();
  writer.join();
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].timestamp(), 1u);
  EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
  EXPECT_EQ(session->flush_count(), 0u);
}

TEST_F(TracingServiceTest, NestedTraceCallsDoNothing) {
  auto session = TracingSession::Start(kName);
  int inner = 0;
  TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
    ctx.NewTracePacket()->set_timestamp(1);
    TestDataSource::Trace([&](TestDataSource::TraceContext) { ++inner; });
  });
  EXPECT_EQ(inner, 0);
  WritePacket(2);
  session->Stop();
  EXPECT_EQ(DecodeTracePackets(session->ReadTrace()).size(), 2u);
}

TEST_F(TracingServiceTest, AHandleKeptPastTheNextPacketLeavesItAlone) {
  auto session = TracingSession::Start(kName);
  TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
    auto first = ctx.NewTracePacket();
    first->set_timestamp(1);
    auto second = ctx.NewTracePacket();  // completes the first
    second->set_track_event()->set_track_uuid(9);
    EXPECT_FALSE(first);
    second->set_timestamp(2);
  });
  session->Stop();
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(
      DiffPacket(packets[1], "timestamp: 2 track_event { track_uuid: 9 }"), "");
}

// Fields encoded once off any writer and copied into the packets of two
// sessions read as if each packet had set them.
TEST_F(TracingServiceTest, HeapBufferedBytesCopyIntoPackets) {
  auto first = TracingSession::Start(kName);
  auto second = TracingSession::Start(kName);
  protozero::HeapBuffered<perfetto::protos::pbzero::TracePacket> event;
  event->set_timestamp(1);
  event->set_track_event()->set_name("stale");
  event.Reset();
  event->set_timestamp(7);
  auto* track_event = event->set_track_event();
  track_event->set_name("copied");
  track_event->set_track_uuid(3);
  const size_t size = event.Finalize();
  EXPECT_EQ(event.Finalize(), size);
  TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
    auto packet = ctx.NewTracePacket();
    auto* own = packet->set_track_event();
    own->set_track_uuid(1);
    packet->AppendRawProtoBytes(event.data(), size);  // ends `own` first
  });
  for (TracingSession* session : {first.get(), second.get()}) {
    session->Stop();
    const std::vector<TracePacket> packets =
        DecodeTracePackets(session->ReadTrace());
    ASSERT_EQ(packets.size(), 1u);
    TracePacket fields = packets[0];
    fields.clear_trusted_packet_sequence_id();
    fields.clear_first_packet_on_sequence();
    fields.clear_previous_packet_dropped();
    // The two track events merge as the parser reads them: 3 wins over 1.
    EXPECT_EQ(DiffPacket(fields, R"(timestamp: 7
                                             track_event {
                                               name: "copied"
                                               track_uuid: 3
                                             })"),
              "");
  }
}

TEST_F(TracingServiceTest, WritesTheTraceFile) {
  auto session = TracingSession::Start(kName);
  WritePacket(5);
  session->Stop();
  const qel_testing::ScopedTempDir dir("service_test");
  const std::string path = dir.PathOf("trace.pftrace");
  ASSERT_TRUE(session->WriteTraceToFile(path).ok());
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string read(1024, '\0');
  read.resize(std::fread(read.data(), 1, read.size(), file));
  std::fclose(file);
  EXPECT_EQ(read, session->ReadTrace());
  EXPECT_FALSE(session->WriteTraceToFile("/nonexistent/dir/x").ok());
}

// The fill policies on one sequence: chunks of equal size, many more than
// the buffer holds, then one small chunk that would fit in what is left.
struct FillCase {
  const char* name;
  TracingSession::FillPolicy policy;
};

class FillPolicyTest : public TracingServiceTest,
                       public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillPolicyTest, KeepsWhatThePolicySays) {
  const bool ring =
      GetParam().policy == TracingSession::FillPolicy::kRingBuffer;
  TracingSession::Options options;
  options.buffer_size_bytes = 4000;
  options.fill_policy = GetParam().policy;
  auto session = TracingSession::Start(kName, options);
  constexpr uint64_t kChunks = 40;
  for (uint64_t i = 0; i < kChunks; ++i) WriteChunk(i, 500);
  const size_t kept = session->committed_packet_count();
  ASSERT_GT(kept, 1u);
  ASSERT_LT(kept, kChunks);
  WriteChunk(kChunks, 1);
  session->Stop();

  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  EXPECT_EQ(packets.size(), session->committed_packet_count());
  EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
  EXPECT_LE(session->committed_bytes(), options.buffer_size_bytes);
  // Every packet written is kept or counted as dropped, one per chunk.
  EXPECT_EQ(packets.size() + session->dropped_packet_count(), kChunks + 1);
  EXPECT_EQ(session->dropped_chunk_count(), session->dropped_packet_count());
  std::vector<uint64_t> expected;
  if (ring) {
    // The newest, the small chunk among them; the oldest gave way.
    ASSERT_EQ(packets.size(), kept + 1);
    for (uint64_t t = kChunks + 1 - packets.size(); t <= kChunks; ++t) {
      expected.push_back(t);
    }
    EXPECT_EQ(session->overwritten_chunk_count(),
              session->dropped_chunk_count());
    EXPECT_EQ(session->overwritten_packet_count(),
              session->dropped_packet_count());
    EXPECT_FALSE(packets[0].has_first_packet_on_sequence());
  } else {
    // The oldest; nothing after the first refusal, small or not.
    ASSERT_EQ(packets.size(), kept);
    for (uint64_t t = 0; t < kept; ++t) expected.push_back(t);
    EXPECT_EQ(session->overwritten_chunk_count(), 0u);
    EXPECT_TRUE(packets[0].first_packet_on_sequence());
  }
  EXPECT_EQ(Timestamps(packets), expected);
  // The first packet kept says that the sequence may have lost packets
  // before it; no other does, as the rest follow one another.
  EXPECT_EQ(packets[0].previous_packet_dropped(), 1u);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_FALSE(packets[i].has_previous_packet_dropped()) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, FillPolicyTest,
    ::testing::Values(FillCase{"Ring", TracingSession::FillPolicy::kRingBuffer},
                      FillCase{"Discard",
                               TracingSession::FillPolicy::kDiscard}),
    [](const ::testing::TestParamInfo<FillCase>& info) {
      return info.param.name;
    });

TEST_F(TracingServiceTest, TheRingIsTheDefault) {
  EXPECT_EQ(TracingSession::Options().fill_policy,
            TracingSession::FillPolicy::kRingBuffer);
}

// In a ring, a sequence whose oldest chunk gives way gets the loss mark on
// its next chunk, whether that is in the buffer already (this thread's
// sequence) or comes later (the other's); the session's size accounts for
// the marks, which can lengthen a packet's length field.
TEST_F(TracingServiceTest, ARingMarksTheSequencesThatLostChunks) {
  for (size_t name_size = 110; name_size < 130; ++name_size) {
    SCOPED_TRACE(absl::StrCat("name of ", name_size));
    TracingSession::Options options;
    options.buffer_size_bytes = 10 * (name_size + 16);
    auto session = TracingSession::Start(kName, options);
    WriteChunk(1, name_size);
    std::thread([&] {
      for (uint64_t t = 100; t < 130; ++t) WriteChunk(t, name_size);
    }).join();
    WriteChunk(2, name_size);
    session->Stop();
    const std::vector<TracePacket> packets =
        DecodeTracePackets(session->ReadTrace());
    EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets.back().timestamp(), 2u);
    EXPECT_EQ(packets.back().previous_packet_dropped(), 1u);
    EXPECT_EQ(packets[0].previous_packet_dropped(), 1u);
    EXPECT_GT(packets[0].timestamp(), 100u);
    EXPECT_EQ(packets[packets.size() - 2].timestamp(), 129u);
    EXPECT_EQ(packets.size() + session->dropped_packet_count(), 32u);
  }
}

// What a clear of a session's incremental state reaches: the instances of
// that session whose data source handles clears, and only their
// incremental state.
TEST_F(TracingServiceTest, AClearReachesTheDataSourcesThatHandleIt) {
  auto cleared = TracingSession::Start(kMarkedName);
  auto other = TracingSession::Start(kMarkedName);
  ASSERT_EQ(cleared->instance_count(), 2u);
  const auto mark = [](auto ctx) {
    ++ctx.GetIncrementalState()->marks;
    ++ctx.GetCustomTlsState()->marks;
  };
  ClearedDataSource::Trace(mark);
  UnclearedDataSource::Trace(mark);
  cleared->ClearIncrementalState();
  EXPECT_EQ(cleared->incremental_state_clear_count(), 1u);
  EXPECT_EQ(other->incremental_state_clear_count(), 0u);

  // Per instance, in session order: incremental marks, thread-local marks.
  const auto marks_of = [](auto trace) {
    std::vector<std::pair<int, int>> marks;
    trace([&](auto ctx) {
      marks.emplace_back(ctx.GetIncrementalState()->marks,
                         ctx.GetCustomTlsState()->marks);
    });
    return marks;
  };
  using Marks = std::vector<std::pair<int, int>>;
  EXPECT_EQ(marks_of([](auto fn) { ClearedDataSource::Trace(fn); }),
            (Marks{{0, 1}, {1, 1}}));
  EXPECT_EQ(marks_of([](auto fn) { UnclearedDataSource::Trace(fn); }),
            (Marks{{1, 1}, {1, 1}}));
  // A thread that traces for the first time after a clear starts fresh.
  std::thread([&] {
    EXPECT_EQ(marks_of([](auto fn) { ClearedDataSource::Trace(fn); }),
              (Marks{{0, 0}, {0, 0}}));
  }).join();
  // A stopped session clears nothing.
  cleared->Stop();
  cleared->ClearIncrementalState();
  EXPECT_EQ(cleared->incremental_state_clear_count(), 1u);
}

TEST_F(TracingServiceTest, TheClearPeriodClearsOnItsOwn) {
  TracingSession::Options options;
  options.incremental_state_clear_period_ms = 1;
  auto session = TracingSession::Start(kMarkedName, options);
  ClearedDataSource::Trace([](ClearedDataSource::TraceContext ctx) {
    ++ctx.GetIncrementalState()->marks;
  });
  const uint64_t clears = session->incremental_state_clear_count();
  ASSERT_TRUE(qel_testing::WaitFor(
      [&] { return session->incremental_state_clear_count() > clears; },
      absl::Seconds(60)));
  ClearedDataSource::Trace([](ClearedDataSource::TraceContext ctx) {
    EXPECT_EQ(ctx.GetIncrementalState()->marks, 0);
  });
  session->Stop();
}

TEST_F(TracingServiceTest, WritesIntoTheFileAsTheSessionRuns) {
  const qel_testing::ScopedTempDir dir("service_test");
  TracingSession::Options options;
  options.write_into_file = dir.PathOf("trace.pftrace");
  options.file_write_period_ms = 0;
  auto session = TracingSession::Start(kName, options);
  for (uint64_t t = 1; t <= 3; ++t) WriteChunk(t, 10);
  EXPECT_EQ(session->committed_packet_count(), 3u);
  session->WriteIntoFileNow();
  EXPECT_EQ(session->committed_packet_count(), 0u);
  EXPECT_EQ(session->committed_bytes(), 0u);
  EXPECT_EQ(session->ReadTrace(), "");
  EXPECT_EQ(session->file_packet_count(), 3u);
  EXPECT_EQ(Timestamps(DecodeTracePackets(ReadFile(options.write_into_file))),
            (std::vector<uint64_t>{1, 2, 3}));
  WriteChunk(4, 10);
  WritePacket(5);  // collected at Stop
  session->Stop();
  EXPECT_EQ(session->ReadTrace(), "");
  const std::string file = ReadFile(options.write_into_file);
  EXPECT_EQ(session->file_bytes(), file.size());
  EXPECT_EQ(session->file_packet_count(), 5u);
  EXPECT_TRUE(session->file_status().ok());
  const std::vector<TracePacket> packets = DecodeTracePackets(file);
  EXPECT_EQ(Timestamps(packets), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // One sequence, marked as such once, however many writes it took.
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].trusted_packet_sequence_id(),
              TracingSession::kFirstProducerSequenceId);
    EXPECT_EQ(packets[i].has_previous_packet_dropped(), i == 0) << i;
    EXPECT_EQ(packets[i].has_first_packet_on_sequence(), i == 0) << i;
  }
}

// Between two writes into the file the buffer's policy holds: a ring that
// wraps in between loses its oldest chunks, and the file says so.
TEST_F(TracingServiceTest, TheFileTellsWhatARingLostBetweenWrites) {
  const qel_testing::ScopedTempDir dir("service_test");
  TracingSession::Options options;
  options.buffer_size_bytes = 2000;
  options.write_into_file = dir.PathOf("trace.pftrace");
  options.file_write_period_ms = 0;
  auto session = TracingSession::Start(kName, options);
  WriteChunk(1, 100);
  session->WriteIntoFileNow();
  for (uint64_t t = 10; t < 100; ++t) WriteChunk(t, 100);
  session->Stop();
  const std::vector<TracePacket> packets =
      DecodeTracePackets(ReadFile(options.write_into_file));
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets.size(), session->file_packet_count());
  EXPECT_EQ(packets.size() + session->dropped_packet_count(), 91u);
  EXPECT_EQ(packets[0].timestamp(), 1u);
  EXPECT_GT(packets[1].timestamp(), 10u);
  EXPECT_EQ(packets[1].previous_packet_dropped(), 1u);
  EXPECT_EQ(packets.back().timestamp(), 99u);
}

TEST_F(TracingServiceTest, TheFileWritePeriodWritesOnItsOwn) {
  const qel_testing::ScopedTempDir dir("service_test");
  TracingSession::Options options;
  options.write_into_file = dir.PathOf("trace.pftrace");
  options.file_write_period_ms = 1;
  auto session = TracingSession::Start(kName, options);
  WriteChunk(1, 10);
  ASSERT_TRUE(qel_testing::WaitFor(
      [&] { return session->file_packet_count() == 1; }, absl::Seconds(60)));
  EXPECT_EQ(session->committed_packet_count(), 0u);
  EXPECT_EQ(DecodeTracePackets(ReadFile(options.write_into_file)).size(), 1u);
  session->Stop();
}

// A write into the file that fails loses what it held, which is counted;
// what comes after stays in the buffer.
TEST_F(TracingServiceTest, AFailedWriteIntoTheFileIsCountedAsALoss) {
  FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  std::fclose(full);
  TracingSession::Options options;
  options.write_into_file = "/dev/full";
  options.file_write_period_ms = 0;
  auto session = TracingSession::Start(kName, options);
  EXPECT_TRUE(session->file_status().ok());
  WriteChunk(1, 10);
  WriteChunk(2, 10);
  session->WriteIntoFileNow();
  EXPECT_FALSE(session->file_status().ok());
  EXPECT_EQ(session->dropped_chunk_count(), 2u);
  EXPECT_EQ(session->dropped_packet_count(), 2u);
  EXPECT_EQ(session->file_packet_count(), 0u);
  WriteChunk(3, 10);
  session->Stop();
  const std::vector<TracePacket> packets =
      DecodeTracePackets(session->ReadTrace());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(DiffPacket(packets[0],
                       "timestamp: 3 previous_packet_dropped: 1 "
                       "track_event { name: 'nnnnnnnnnn' }"),
            "");
  EXPECT_EQ(session->committed_bytes(), session->ReadTrace().size());
}

// Where each framed packet of a serialised Trace ends.
std::vector<size_t> PacketEnds(const std::string& trace) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < trace.size()) {
    size_t length = 0;
    int shift = 0;
    ++at;  // field 1's tag
    while (at < trace.size()) {
      const auto byte = static_cast<uint8_t>(trace[at++]);
      length |= size_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    at += length;
    ends.push_back(at);
  }
  return ends;
}

// A write that fails partway (at a file size limit here) leaves the file
// ending at the last whole packet it wrote, which count as written; the
// rest are lost, and the next packet kept says so.
TEST_F(TracingServiceTest, AWriteThatFailsPartwayIsCutBackToAWholePacket) {
  constexpr uint64_t kChunks = 20;
  // The same packets in a buffer: what the file would hold.
  std::string whole;
  {
    auto session = TracingSession::Start(kName);
    for (uint64_t t = 1; t <= kChunks; ++t) WriteChunk(t, 30);
    session->Stop();
    whole = session->ReadTrace();
  }
  const std::vector<size_t> ends = PacketEnds(whole);
  ASSERT_EQ(ends.size(), kChunks);
  rlimit unlimited;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  ASSERT_GT(unlimited.rlim_cur, whole.size());
  // Process-wide: restored however the test ends.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  const absl::Cleanup restore = [&] {
    setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, previous_handler);
  };
  const qel_testing::ScopedTempDir dir("service_test");
  // Inside the first packet, at a packet's end, one byte past, mid-trace.
  for (const size_t limit : {size_t{1}, ends[2], ends[2] + 1, ends[9] - 3}) {
    SCOPED_TRACE(absl::StrCat("limit ", limit));
    TracingSession::Options options;
    options.write_into_file = dir.PathOf("trace.pftrace");
    options.file_write_period_ms = 0;
    auto session = TracingSession::Start(kName, options);
    for (uint64_t t = 1; t <= kChunks; ++t) WriteChunk(t, 30);
    rlimit limited = unlimited;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    session->WriteIntoFileNow();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    EXPECT_FALSE(session->file_status().ok());
    WriteChunk(kChunks + 1, 30);
    session->Stop();

    const size_t kept = static_cast<size_t>(
        std::upper_bound(ends.begin(), ends.end(), limit) - ends.begin());
    const std::string file = ReadFile(options.write_into_file);
    EXPECT_EQ(file, whole.substr(0, kept == 0 ? 0 : ends[kept - 1]));
    EXPECT_EQ(session->file_bytes(), file.size());
    EXPECT_EQ(session->file_packet_count(), kept);
    EXPECT_EQ(session->dropped_packet_count(), kChunks - kept);
    EXPECT_EQ(session->dropped_chunk_count(), kChunks - kept);
    const std::vector<TracePacket> after =
        DecodeTracePackets(session->ReadTrace());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].timestamp(), kChunks + 1);
    EXPECT_EQ(after[0].previous_packet_dropped(), 1u);
  }
}

// A failed write marks the next packet kept of each sequence it cost, which
// adds bytes to a buffer that took chunks while the write went on: at every
// fill level, under either policy, the buffer stays within its size, and
// one that discards refuses what comes after. The file is a pipe whose
// reader reads nothing, then leaves while the write waits.
TEST_P(FillPolicyTest, AFailedWriteKeepsTheBufferWithinItsSize) {
  constexpr uint64_t kBefore = 20;   // chunks moved by the write, > the pipe
  constexpr uint64_t kDuring = 30;   // chunks committed while it waits
  constexpr size_t kNameSize = 400;  // about 420 bytes a chunk
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  const absl::Cleanup restore = [&] { std::signal(SIGPIPE, previous_handler); };
  // What the chunks that come during the write take, unmarked.
  size_t during_bytes;
  {
    auto session = TracingSession::Start(kName);
    for (uint64_t t = 1; t <= kBefore; ++t) WriteChunk(t, kNameSize);
    const size_t before = session->committed_bytes();
    for (uint64_t t = 1; t <= kDuring; ++t) WriteChunk(t, kNameSize);
    during_bytes = session->committed_bytes() - before;
    session->Stop();
  }
  const qel_testing::ScopedTempDir dir("service_test");
  const std::string fifo = dir.PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Full to the byte, then a few bytes to spare (a loss mark is 2 or 3).
  for (size_t spare = 0; spare <= 5; ++spare) {
    SCOPED_TRACE(absl::StrCat(spare, " bytes to spare"));
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    TracingSession::Options options;
    options.buffer_size_bytes = during_bytes + spare;
    options.fill_policy = GetParam().policy;
    options.write_into_file = fifo;
    options.file_write_period_ms = 0;
    auto session = TracingSession::Start(kName, options);
    std::thread write;
    // However the case ends, the reader is closed and the write over before
    // the session goes.
    const absl::Cleanup end_write = [&] {
      if (reader >= 0) close(reader);
      if (write.joinable()) write.join();
    };
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    ASSERT_TRUE(session->file_status().ok());
    uint64_t t = 1;
    for (; t <= kBefore; ++t) WriteChunk(t, kNameSize);
    write = std::thread([&] { session->WriteIntoFileNow(); });
    ASSERT_TRUE(qel_testing::WaitFor(
        [&] { return session->committed_packet_count() == 0; },
        absl::Seconds(60)));
    for (; t <= kBefore + kDuring; ++t) WriteChunk(t, kNameSize);
    EXPECT_EQ(session->committed_bytes(), during_bytes);
    close(reader);
    reader = -1;
    write.join();
    EXPECT_FALSE(session->file_status().ok());
    EXPECT_LE(session->committed_bytes(), options.buffer_size_bytes);
    const size_t kept = session->committed_packet_count();
    WriteChunk(t, 1);
    EXPECT_LE(session->committed_bytes(), options.buffer_size_bytes);
    const bool mark_fitted = kept == kDuring;
    if (GetParam().policy == TracingSession::FillPolicy::kDiscard &&
        !mark_fitted) {
      EXPECT_EQ(session->committed_packet_count(), kept);
    }
    session->Stop();
    const std::string trace = session->ReadTrace();
    EXPECT_EQ(session->committed_bytes(), trace.size());
    const std::vector<TracePacket> packets = DecodeTracePackets(trace);
    EXPECT_EQ(packets.size(), session->committed_packet_count());
    EXPECT_EQ(packets.size() + session->file_packet_count() +
                  session->dropped_packet_count(),
              t);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].previous_packet_dropped(), 1u);
    // A full buffer had no room for the mark; 5 bytes are room enough.
    if (spare == 0) {
      EXPECT_FALSE(mark_fitted);
    } else if (spare == 5) {
      EXPECT_TRUE(mark_fitted);
    }
  }
}

TEST_F(TracingServiceTest, AFileThatCannotBeOpenedLeavesTheTraceInTheBuffer) {
  TracingSession::Options options;
  options.write_into_file = "/nonexistent/dir/trace.pftrace";
  auto session = TracingSession::Start(kName, options);
  EXPECT_FALSE(session->file_status().ok());
  WriteChunk(1, 10);
  session->Stop();
  EXPECT_EQ(session->file_packet_count(), 0u);
  EXPECT_EQ(DecodeTracePackets(session->ReadTrace()).size(), 1u);
}

// Writers on several threads while sessions start and stop: every session
// decodes, and each sequence keeps its order.
// Four threads that each call `write` with 1, 2, 3, ... until destroyed.
class WriterThreads {
 public:
  explicit WriterThreads(std::function<void(uint64_t)> write) {
    for (int t = 0; t < 4; ++t) {
      threads_.emplace_back([this, write] {
        for (uint64_t ts = 1; !done_.load(); ++ts) write(ts);
      });
    }
  }
  ~WriterThreads() {
    done_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

void ExpectEachSequenceInOrder(const std::vector<TracePacket>& packets) {
  std::map<uint32_t, uint64_t> last;
  for (const TracePacket& p : packets) {
    uint64_t& previous = last[p.trusted_packet_sequence_id()];
    ASSERT_GT(p.timestamp(), previous);
    previous = p.timestamp();
  }
}

TEST_F(TracingServiceTest, ConcurrentWritersAndSessions) {
  const WriterThreads writers([](uint64_t ts) {
    WritePacket(ts);
    if (ts % 64 == 0) {
      TestDataSource::Trace(
          [](TestDataSource::TraceContext ctx) { ctx.Flush(); });
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto session = TracingSession::Start(kName);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    session->Stop();
    ExpectEachSequenceInOrder(DecodeTracePackets(session->ReadTrace()));
  }
}

// The same with periodic clears and file writes running beside the writers,
// which use their incremental state on every packet.
TEST_F(TracingServiceTest, ConcurrentWritersClearsAndFileWrites) {
  const WriterThreads writers([](uint64_t ts) {
    ClearedDataSource::Trace([&](ClearedDataSource::TraceContext ctx) {
      ++ctx.GetIncrementalState()->marks;
      ctx.NewTracePacket()->set_timestamp(ts);
      if (ts % 64 == 0) ctx.Flush();
    });
  });
  const qel_testing::ScopedTempDir dir("service_test");
  for (int round = 0; round < 10; ++round) {
    TracingSession::Options options;
    options.buffer_size_bytes = 8192;
    options.incremental_state_clear_period_ms = 1;
    options.write_into_file = dir.PathOf("trace.pftrace");
    options.file_write_period_ms = 1;
    auto session = TracingSession::Start(kMarkedName, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session->Stop();
    const std::vector<TracePacket> packets =
        DecodeTracePackets(ReadFile(options.write_into_file));
    EXPECT_EQ(packets.size(), session->file_packet_count());
    ExpectEachSequenceInOrder(packets);
  }
}

}  // namespace
