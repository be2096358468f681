#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perfetto/tracing.h"
#include "platform/perfetto/tracing_session.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"
#include "testing/trace_decoding.h"
#include "testing/trace_test.pb.h"

namespace {

class TestDataSource : public perfetto::DataSource<TestDataSource> {};

}  // namespace

PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(TestDataSource);
PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(TestDataSource);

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

class TracingServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    perfetto::TracingInitArgs args;
    args.backends = perfetto::kSystemBackend;
    perfetto::Tracing::Initialize(args);
    perfetto::DataSourceDescriptor descriptor;
    descriptor.set_name(kName);
    TestDataSource::Register(descriptor);
  }

  static void WritePacket(uint64_t timestamp) {
    TestDataSource::Trace([&](TestDataSource::TraceContext ctx) {
      ctx.NewTracePacket()->set_timestamp(timestamp);
    });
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
  std::vector<uint32_t> all;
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
    EXPECT_NE(sequence[1], sequence[2]);
    all.push_back(sequence[1]);
    all.push_back(sequence[2]);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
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

TEST_F(TracingServiceTest, WritesTheTraceFile) {
  auto session = TracingSession::Start(kName);
  WritePacket(5);
  session->Stop();
  const std::string path = ::testing::TempDir() + "/service_test.pftrace";
  ASSERT_TRUE(session->WriteTraceToFile(path).ok());
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string read(1024, '\0');
  read.resize(std::fread(read.data(), 1, read.size(), file));
  std::fclose(file);
  EXPECT_EQ(read, session->ReadTrace());
  EXPECT_FALSE(session->WriteTraceToFile("/nonexistent/dir/x").ok());
}

// Writers on several threads while sessions start and stop: every session
// decodes, and each sequence keeps its order.
TEST_F(TracingServiceTest, ConcurrentWritersAndSessions) {
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      uint64_t ts = 0;
      while (!done.load()) {
        WritePacket(++ts);
        if (ts % 64 == 0) {
          TestDataSource::Trace(
              [](TestDataSource::TraceContext ctx) { ctx.Flush(); });
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto session = TracingSession::Start(kName);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    session->Stop();
    std::map<uint32_t, uint64_t> last;
    for (const TracePacket& p : DecodeTracePackets(session->ReadTrace())) {
      uint64_t& previous = last[p.trusted_packet_sequence_id()];
      ASSERT_GT(p.timestamp(), previous);
      previous = p.timestamp();
    }
  }
  done = true;
  for (std::thread& writer : writers) writer.join();
}

}  // namespace
