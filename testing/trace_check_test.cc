#include "testing/trace_check.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace qel_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using trace::TracePacket;

// A process (uuid 1, pid 7) with two named core rows (uuids 2 and 3), then
// the packets given, one text-format packet per "|"-separated part, all on
// sequence 1.
std::vector<TracePacket> Trace(const std::string& events) {
  std::vector<std::string> texts = {
      R"(first_packet_on_sequence: true
         track_descriptor { uuid: 1 process { pid: 7 } })",
      R"(track_descriptor {
           uuid: 2 parent_uuid: 1 name: "a"
           thread { pid: 7 tid: 1 thread_name: "a" } })",
      R"(track_descriptor {
           uuid: 3 parent_uuid: 1 name: "b"
           thread { pid: 7 tid: 2 thread_name: "b" } })"};
  for (absl::string_view part : absl::StrSplit(events, '|')) {
    if (!part.empty()) texts.emplace_back(part);
  }
  std::vector<TracePacket> packets;
  for (const std::string& text : texts) {
    TracePacket packet;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &packet))
        << text;
    if (!packet.has_trusted_packet_sequence_id()) {
      packet.set_trusted_packet_sequence_id(1);
    }
    packets.push_back(packet);
  }
  return packets;
}

std::string Slice(int track, int begin, int end) {
  return absl::StrCat(
      "timestamp: ", begin, " track_event { type: TYPE_SLICE_BEGIN ",
      "track_uuid: ", track, " }|timestamp: ", end,
      " track_event { type: TYPE_SLICE_END track_uuid: ", track, " }|");
}

std::string Flow(bool begin, uint64_t id, int time) {
  return absl::StrCat(
      "timestamp: ", time, " track_event { type: TYPE_INSTANT track_uuid: 2 ",
      begin ? "flow_ids: " : "terminating_flow_ids: ", id, " }|");
}

TEST(TraceCheckTest, ATraceTheTraceProcessorReadsAsMeant) {
  const TraceCheck check =
      CheckTrace(Trace(Slice(2, 10, 20) + Slice(2, 20, 30) + Slice(2, 40, 50) +
                       Slice(2, 42, 45) + Slice(3, 15, 25) + Flow(true, 9, 12) +
                       Flow(false, 9, 48) + Flow(true, 9, 60)));
  EXPECT_THAT(check.problems, IsEmpty());
  EXPECT_EQ(check.problem_count, 0u);
  EXPECT_EQ(check.process_tracks, 1u);
  EXPECT_EQ(check.thread_tracks, 2u);
  EXPECT_EQ(check.slices, 5u);
  EXPECT_EQ(check.flows_begun, 2u);
  EXPECT_EQ(check.flows_ended, 1u);
  EXPECT_EQ(check.sequences, 1u);
}

TEST(TraceCheckTest, FindsWhatTheTraceProcessorWouldMisread) {
  struct Case {
    std::string packets;
    std::string problem;  // the first one found
    size_t count = 1;
  };
  const Case kCases[] = {
      {R"(track_descriptor {
            uuid: 4 parent_uuid: 1 name: "c" thread { pid: 7 tid: 3 } })",
       "has no thread_name"},
      {R"(track_descriptor {
            uuid: 4 parent_uuid: 1 name: "c"
            thread { pid: 7 tid: 2 thread_name: "c" } })",
       "are one thread (pid 7, tid 2)"},
      {R"(track_descriptor { uuid: 8 process { pid: -5 } }|
          track_descriptor {
            uuid: 4 parent_uuid: 8 name: "c"
            thread { pid: -5 tid: 3 thread_name: "c" } })",
       "has pid -5, its process 4294967291"},
      {R"(track_descriptor {
            uuid: 4 parent_uuid: 9 name: "c"
            thread { pid: 7 tid: 3 thread_name: "c" } })",
       "has no process track"},
      {Slice(2, 10, 30) + Slice(2, 20, 40),
       "closes the slice begun at 20, not its own", 2},
      {Slice(2, 30, 10), "has no open slice", 2},
      {"timestamp: 5 track_event { type: TYPE_SLICE_BEGIN track_uuid: 2 }",
       "never ends"},
      {Flow(false, 9, 10) + Flow(true, 9, 20),
       "flow 9 ends at 10 but was never begun"},
      {Flow(true, 9, 10) + Flow(true, 9, 20), "begun again at 20 while open"},
      {"timestamp: 1 track_event { type: TYPE_INSTANT track_uuid: 5 }",
       "undescribed track 5"},
      {"trusted_packet_sequence_id: 2 timestamp: 1", "not marked so"},
      {"first_packet_on_sequence: true timestamp: 1", "is marked first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.packets);
    const TraceCheck check = CheckTrace(Trace(c.packets));
    EXPECT_EQ(check.problem_count, c.count);
    ASSERT_EQ(check.problems.size(), c.count);
    EXPECT_THAT(check.problems[0], HasSubstr(c.problem));
  }
}

TEST(TraceCheckTest, ParsingRejectsWhatTheProtoDoesNotKnow) {
  std::vector<TracePacket> packets;
  std::string error;
  EXPECT_FALSE(ParseTracePackets("\x0a\x05garbage", &packets, &error));
  // Packet with field 99, a varint.
  EXPECT_FALSE(ParseTracePackets(std::string("\x0a\x03\x98\x06\x01", 5),
                                 &packets, &error));
  EXPECT_THAT(error, HasSubstr("unknown fields"));
  ASSERT_TRUE(
      ParseTracePackets(std::string("\x0a\x02\x40\x05", 4), &packets, &error));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].timestamp(), 5u);
}

}  // namespace
}  // namespace qel_testing
