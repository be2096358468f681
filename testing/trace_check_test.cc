/*
 * Tests CheckTrace, the packet-by-packet TraceChecker and TraceFileReader with small traces
 * written as text. Slice and Flow build packet texts that end in "|", so tests join them with +;
 * Trace puts three track descriptors before them and parses the lot into packets. Those packets go
 * straight to a checker, or through Serialised and WriteFile to a file that TraceFileReader reads
 * back. Expected counts follow from the timestamps and the order of the packets, so a change to
 * the common descriptors shifts the track and packet counts that several tests expect.
 */
#include "testing/trace_check.h"

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace qel_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using trace::TracePacket;

// A process (uuid 1, pid 7) with two named core rows (uuids 2 and 3), then
// the packets given, one text-format packet per "|"-separated part, all on
// sequence 1.
std::vector<TracePacket> Trace(const std::string& events) {
  // The order matters: the process descriptor opens sequence 1 and carries its first-packet mark.
  // A test packet that sets the mark again on sequence 1 therefore breaks a rule, and uuids 1 to 3
  // are already taken in whatever a test adds.
  std::vector<std::string> texts = {
      R"(first_packet_on_sequence: true
         track_descriptor { uuid: 1 process { pid: 7 } })",
      R"(track_descriptor {
           uuid: 2 parent_uuid: 1 name: "a"
           thread { pid: 7 tid: 1 thread_name: "a" } })",
      R"(track_descriptor {
           uuid: 3 parent_uuid: 1 name: "b"
           thread { pid: 7 tid: 2 thread_name: "b" } })"};
  // Texts from Slice and Flow end in a separator, so the split yields an empty last part; parsed,
  // it would become a stray packet without content. For the same reason Trace("") gives the three
  // descriptors alone.
  for (absl::string_view part : absl::StrSplit(events, '|')) {
    if (!part.empty()) texts.emplace_back(part);
  }
  std::vector<TracePacket> packets;
  for (const std::string& text : texts) {
    TracePacket packet;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return its packets. A text that does not parse fails the test and the loop goes on.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &packet))
        << text;
    // Tests about losses and sequences name a sequence in the text, and that choice must survive
    // the default.
    if (!packet.has_trusted_packet_sequence_id()) {
      packet.set_trusted_packet_sequence_id(1);
    }
    packets.push_back(packet);
  }
  return packets;
}

// Slice(2, 10, 20) becomes two packets on track 2, a begin at 10 and an end at 20. Nothing
// compares the two times, so Slice(2, 30, 10) is how a test writes an end that lies before its
// begin.
std::string Slice(int track, int begin, int end) {
  return absl::StrCat(
      "timestamp: ", begin, " track_event { type: TYPE_SLICE_BEGIN ",
      "track_uuid: ", track, " }|timestamp: ", end,
      " track_event { type: TYPE_SLICE_END track_uuid: ", track, " }|");
}

// Writes one end of a flow as an instant on track 2: Flow(true, 9, 12) puts 9 into flow_ids at
// time 12, while false puts it into terminating_flow_ids.
std::string Flow(bool begin, uint64_t id, int time) {
  return absl::StrCat(
      "timestamp: ", time, " track_event { type: TYPE_INSTANT track_uuid: 2 ",
      begin ? "flow_ids: " : "terminating_flow_ids: ", id, " }|");
}

// Covers shapes that are allowed: slices that touch at 20, one nested from 42 to 45 inside 40 to
// 50, one overlapping in time on another track, and flow 9 ended at 48 and begun anew at 60. That
// last flow stays open, which is no problem, hence two begun and one ended.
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

// Runs one broken trace per case and checks the number of problems as well as the first one's
// text, so a rule that fires on more than the intended mistake is noticed too.
TEST(TraceCheckTest, FindsWhatTheTraceProcessorWouldMisread) {
  struct Case {
    std::string packets;
    std::string problem;  // the first one found
    // Two where one mistake upsets both halves of a slice: Slice(2, 30, 10) has an end at 10 with
    // nothing open and a begin at 30 that stays open.
    size_t count = 1;
  };
  // The crossing slices 10-30 and 20-40 give two problems, as the end at 30 meets the slice begun
  // at 20 and the end at 40 the one begun at 10. Process pid -5 reads back as 4294967291, which is
  // 2^32 - 5, while the thread keeps -5. In the last case time order puts the begin at 5 first;
  // the begin at 10 was written before the loss mark, so the loss does not excuse it.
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
      {"trusted_packet_sequence_id: 2 timestamp: 1", "not marked so"},
      {"first_packet_on_sequence: true timestamp: 1", "is marked first"},
      // Loss marks excuse a lost half only on their own sequence (for a
      // slice) or after them.
      {"trusted_packet_sequence_id: 2 first_packet_on_sequence: true|"
       "trusted_packet_sequence_id: 2 previous_packet_dropped: 1|" +
           Slice(2, 30, 10),
       "has no open slice", 2},
      {Flow(false, 9, 10) + "previous_packet_dropped: 1", "never begun"},
      {Flow(true, 9, 10) + "previous_packet_dropped: 1|" + Flow(true, 9, 5),
       "begun again at 10"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.packets);
    const TraceCheck check = CheckTrace(Trace(c.packets));
    EXPECT_EQ(check.problem_count, c.count);
    // Leaves the test before problems[0] is read from an empty list.
    ASSERT_EQ(check.problems.size(), c.count);
    EXPECT_THAT(check.problems[0], HasSubstr(c.problem));
  }
}

// Every count and problem of `check`, for comparing whole results.
std::string Summary(const TraceCheck& check) {
  return absl::StrCat(
      "tracks ", check.process_tracks, "/", check.thread_tracks, "/",
      check.counter_tracks, " events ", check.events, " slices ", check.slices,
      " flows ", check.flows_begun, "/", check.flows_ended, " sequences ",
      check.sequences, " losses ", check.loss_marks, " undescribed ",
      check.undescribed_events, "/", check.undescribed_tracks, " cut ",
      check.cut_by_loss, " orphans ", check.orphan_thread_tracks, " problems ",
      check.problem_count, ": ", absl::StrJoin(check.problems, "; "));
}

// Feeds the same packets to checkers with different windows, whose results must agree with
// CheckTrace in Summary's text. The five problems are the two crossed ends of slices 5-8 and 6-9
// on track 3, flow 9 ending at 11 before its begin at 12, flow 4 ending at 70 without a begin, and
// the slice begun at 80 that stays open.
TEST(TraceCheckTest, PacketByPacketInASmallWindowFindsWhatTheWholeTraceDoes) {
  // Events a few places out of timestamp order, on two tracks and a flow,
  // with rules broken among them.
  const std::vector<TracePacket> packets =
      Trace(Slice(2, 10, 20) + Slice(3, 5, 8) + Slice(3, 6, 9) +
            Flow(true, 9, 12) + Slice(2, 30, 60) + Slice(2, 40, 50) +
            Slice(2, 22, 25) + Flow(false, 9, 11) + Flow(false, 4, 70) +
            "timestamp: 80 track_event { type: TYPE_SLICE_BEGIN "
            "track_uuid: 3 }");
  const TraceCheck whole = CheckTrace(packets);
  EXPECT_EQ(whole.problem_count, 5u);
  // Begins are what is counted here: six from Slice and the one at 80 that has no end.
  EXPECT_EQ(whole.slices, 7u);
  // The flow's end at 11 comes after 8 later events.
  for (const size_t window : {size_t{8}, size_t{12}, packets.size()}) {
    SCOPED_TRACE(window);
    // Those eight are the events at 20, 12, 30, 60, 40, 50, 22 and 25, so the window of 8 tests
    // the limit itself.
    TraceChecker checker(window);
    for (const TracePacket& packet : packets) checker.Add(packet);
    EXPECT_EQ(Summary(checker.Finish()), Summary(whole));
  }
  // A window too small to sort them says so.
  TraceChecker checker(1);
  for (const TracePacket& packet : packets) checker.Add(packet);
  const TraceCheck narrow = checker.Finish();
  EXPECT_GT(narrow.problem_count, whole.problem_count);
  EXPECT_THAT(absl::StrJoin(narrow.problems, "\n"),
              HasSubstr("events out of order"));
}

// Track 5 gets two counters before its descriptor and one after it; track 6 is never described.
// That makes three undescribed events on two tracks, and three readable ones: the counter at 4 and
// both halves of the slice. Early events are counted without becoming problems.
TEST(TraceCheckTest, CountsEventsBeforeTheFirstDescriptorOfTheirTrack) {
  const TraceCheck check = CheckTrace(Trace(
      "timestamp: 1 track_event { type: TYPE_COUNTER track_uuid: 5 }|"
      "timestamp: 2 track_event { type: TYPE_COUNTER track_uuid: 5 }|"
      "timestamp: 3 track_event { type: TYPE_COUNTER track_uuid: 6 }|"
      "track_descriptor { uuid: 5 parent_uuid: 1 name: \"c\" counter {} }|"
      "timestamp: 4 track_event { type: TYPE_COUNTER track_uuid: 5 }|" +
      Slice(2, 5, 6)));
  EXPECT_EQ(check.events, 6u);
  EXPECT_EQ(check.undescribed_events, 3u);
  EXPECT_EQ(check.undescribed_tracks, 2u);
  EXPECT_EQ(check.counter_tracks, 1u);
  EXPECT_EQ(check.readable_events, 3u);
  EXPECT_EQ(check.counters_before_descriptor, 3u);
  EXPECT_EQ(check.problem_count, 0u) << absl::StrJoin(check.problems, "\n");
}

// Counters are resolved in file order, other events once the whole trace is
// read, and a thread track needs its process track.
TEST(TraceCheckTest, ReadableEventsAreThoseTheTraceProcessorImports) {
  const std::string counter_track =
      "track_descriptor { uuid: 5 parent_uuid: 1 name: \"c\" counter {} }|";
  const std::string counter =
      "timestamp: 1 track_event { type: TYPE_COUNTER track_uuid: 5 }|";
  const std::string late_thread =
      "track_descriptor { uuid: 4 parent_uuid: 1 name: \"d\" "
      "thread { pid: 7 tid: 4 thread_name: \"d\" } }|";
  // Parent 8 has no descriptor in the trace, unlike parent 1, which Trace describes.
  const std::string orphan_thread =
      "track_descriptor { uuid: 4 parent_uuid: 8 name: \"d\" "
      "thread { pid: 7 tid: 4 thread_name: \"d\" } }|";
  struct Case {
    const char* name;
    std::string events;
    // Kept counts the events in the trace, readable those whose track can be resolved. The counter
    // written before its descriptor gives 1 and 0, while the slice written before its thread's
    // descriptor gives 2 and 2.
    size_t events_kept;
    size_t readable;
  };
  const Case kCases[] = {
      {"a counter after its track's descriptor", counter_track + counter, 1, 1},
      {"a counter before it", counter + counter_track, 1, 0},
      {"a slice before its thread track's descriptor",
       Slice(4, 2, 3) + late_thread, 2, 2},
      {"a slice on a thread track without its process track",
       orphan_thread + Slice(4, 2, 3), 2, 0},
      {"a flow on a track never described",
       "timestamp: 2 track_event { type: TYPE_INSTANT track_uuid: 9 "
       "flow_ids: 1 }|",
       1, 0},
      {"a slice on a described thread track", Slice(3, 2, 3), 2, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TraceCheck check = CheckTrace(Trace(c.events));
    EXPECT_EQ(check.events, c.events_kept);
    EXPECT_EQ(check.readable_events, c.readable);
  }
}

TEST(TraceCheckTest, WhatALossTookIsCountedNotAProblem) {
  // Sequence 2 lost its first packets (a process track among them), then
  // more after a slice begin and a flow begin; a flow may end on another
  // sequence than the one that lost its begin.
  const std::string lossy =
      "trusted_packet_sequence_id: 2 previous_packet_dropped: 1 "
      "track_descriptor { uuid: 4 parent_uuid: 8 name: \"c\" "
      "thread { pid: 9 tid: 3 thread_name: \"c\" } }|"
      "trusted_packet_sequence_id: 2 "
      "timestamp: 10 track_event { type: TYPE_SLICE_END track_uuid: 3 }|"
      "trusted_packet_sequence_id: 2 "
      "timestamp: 11 track_event { type: TYPE_INSTANT track_uuid: 3 "
      "terminating_flow_ids: 8 }|"
      "trusted_packet_sequence_id: 2 "
      "timestamp: 12 track_event { type: TYPE_SLICE_BEGIN track_uuid: 3 }|"
      "trusted_packet_sequence_id: 2 "
      "timestamp: 13 track_event { type: TYPE_INSTANT track_uuid: 3 "
      "flow_ids: 6 }|"
      "trusted_packet_sequence_id: 2 previous_packet_dropped: 1 "
      "timestamp: 20 track_event { type: TYPE_SLICE_BEGIN track_uuid: 3 }|"
      "trusted_packet_sequence_id: 2 "
      "timestamp: 21 track_event { type: TYPE_SLICE_END track_uuid: 3 }|"
      "trusted_packet_sequence_id: 2 "
      "timestamp: 22 track_event { type: TYPE_INSTANT track_uuid: 3 "
      "flow_ids: 6 }|" +
      Flow(false, 7, 30);
  const TraceCheck check = CheckTrace(Trace(lossy));
  EXPECT_EQ(check.loss_marks, 2u);
  // The five halves are the slice end at 10, the end of flow 8 at 11, the slice begun at 12 and
  // cut by the second loss, flow 6 begun at 13 and again at 22, and the end of flow 7 at 30. The
  // last is on sequence 1 and is excused by the losses on sequence 2.
  EXPECT_EQ(check.cut_by_loss, 5u);
  // Track 4 names parent 8, which has no descriptor here; the loss mark keeps that from being a
  // problem.
  EXPECT_EQ(check.orphan_thread_tracks, 1u);
  EXPECT_EQ(check.sequences, 2u);
  EXPECT_EQ(check.slices, 2u);
  EXPECT_EQ(check.undescribed_events, 0u);
  EXPECT_EQ(check.problem_count, 0u) << absl::StrJoin(check.problems, "\n");

  // A buffer that stopped taking packets leaves no mark after its last.
  const std::string open_at_end = Slice(2, 1, 2) +
                                  "timestamp: 3 track_event { "
                                  "type: TYPE_SLICE_BEGIN track_uuid: 2 }";
  // Without word of a loss, the slice begun at 3 is a problem. The same packets finished with
  // tail_lost set give one half cut by loss instead.
  EXPECT_EQ(CheckTrace(Trace(open_at_end)).problem_count, 1u);
  TraceChecker checker;
  for (const TracePacket& packet : Trace(open_at_end)) checker.Add(packet);
  const TraceCheck tail_lost = checker.Finish(/*tail_lost=*/true);
  EXPECT_EQ(tail_lost.problem_count, 0u);
  EXPECT_EQ(tail_lost.cut_by_loss, 1u);
}

// Replaces the whole file, so a loop can reuse one path with shorter content, and binary mode
// keeps the bytes as given. ASSERT needs a void function, and its failure returns from this
// helper, not from the test that called it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  ASSERT_TRUE(file.good()) << path;
}

// Wraps the packets, in the order given, in one Trace message, which is the form that both
// ParseTracePackets and TraceFileReader take.
std::string Serialised(const std::vector<TracePacket>& packets) {
  trace::Trace whole;
  for (const TracePacket& packet : packets) *whole.add_packet() = packet;
  return whole.SerializeAsString();
}

// Takes the same bytes by two routes, ParseTracePackets over the string and TraceFileReader over
// the file, and expects equal packets in equal order. The negative counter value goes through the
// comparison too.
TEST(TraceCheckTest, AFileReadPacketByPacketIsTheTraceParsedWhole) {
  const ScopedTempDir dir("trace_check_test");
  const std::string bytes =
      Serialised(Trace(Slice(2, 10, 20) + Flow(true, 9, 12) +
                       "timestamp: 1 track_event { type: TYPE_COUNTER "
                       "track_uuid: 5 counter_value: -3 }"));
  const std::string path = dir.PathOf("trace");
  WriteFile(path, bytes);
  std::vector<TracePacket> whole;
  std::string error;
  ASSERT_TRUE(ParseTracePackets(bytes, &whole, &error)) << error;
  TraceFileReader file(path);
  TracePacket packet;
  size_t n = 0;
  while (file.Next(&packet)) {
    // Keeps a reader that returns too many packets from indexing past the end of the parsed ones.
    ASSERT_LT(n, whole.size());
    EXPECT_EQ(packet.SerializeAsString(), whole[n].SerializeAsString());
    ++n;
  }
  EXPECT_EQ(file.error(), "");
  EXPECT_EQ(n, whole.size());
  // The total includes the framing around the packets, so it reaches the size of the file.
  EXPECT_EQ(file.bytes_read(), bytes.size());
  // Asked again after the end, the reader still returns false.
  EXPECT_FALSE(file.Next(&packet));
}

// Damages a valid file of three packets in different places. Packets before the damage are still
// handed out: cutting the last byte spoils the third packet, so two are read, while bytes added at
// the end leave the three intact.
TEST(TraceCheckTest, AFileReadPacketByPacketStopsAtWhatIsNotATrace) {
  const ScopedTempDir dir("trace_check_test");
  const std::string good = Serialised(Trace(""));
  struct Case {
    std::string bytes;
    std::string error;
    size_t packets;  // read before the error
  };
  // The row that adds a lone zero byte builds a std::string with an explicit length, since a plain
  // literal would end at the zero and add nothing.
  const Case kCases[] = {
      {good.substr(0, good.size() - 1), "not a serialised Trace packet", 2},
      {good + "\x0a", "ends inside a packet", 3},
      {good + "\x12\x00", "not a serialised Trace", 3},
      {good + std::string("\x00", 1), "not a serialised Trace", 3},
      {good + "\x0a\x03\x98\x06\x01", "unknown fields", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    const std::string path = dir.PathOf("trace");
    WriteFile(path, c.bytes);
    TraceFileReader file(path);
    TracePacket packet;
    size_t n = 0;
    while (file.Next(&packet)) ++n;
    EXPECT_EQ(n, c.packets);
    EXPECT_THAT(file.error(), HasSubstr(c.error));
  }
  // A file that does not exist shows up in the same way as a damaged one: Next returns false and
  // error() tells why.
  TraceFileReader missing(dir.PathOf("none"));
  TracePacket packet;
  EXPECT_FALSE(missing.Next(&packet));
  EXPECT_THAT(missing.error(), HasSubstr("No such file"));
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
  // The vector has been through two failed parses by now, so a size of 1 also shows that they left
  // no packets behind.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].timestamp(), 5u);
}

}  // namespace
}  // namespace qel_testing
