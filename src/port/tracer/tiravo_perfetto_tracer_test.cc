/*
 * Drives the tracer through in-process tracing sessions and compares the decoded packets, in the
 * order they were written, with text-format protos. Most tests build a fresh writer through the
 * peer, start a session, emit events, then stop the session and decode its trace; the process-wide
 * writer is used by the adapter test. The track mode comes from a system property read when a
 * writer is constructed, so a test sets the property before it makes its peer. Track uuids differ
 * between runs, so tests read them from the first descriptors and derive the other ids from them.
 * The long-capture tests at the end run the same events through buffers too small to hold them.
 */
#include "port/tracer/tiravo_perfetto_tracer.h"

#include <sys/mman.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "base/log_control.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/perfetto/tracing_session.h"
#include "port/tracer/qel_perfetto_tracer_adapter.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/trace_check.h"
#include "testing/trace_decoding.h"
#include "testing/trace_test.pb.h"

namespace hardware::vorels::qel::utils {

// Fresh writers for tests; the process-wide one is reached only through the
// static operations.
class TiravoPerfettoTracerTestPeer {
 public:
  // The track mode is settled here, from the system property, so SetCommonTrack has to run before
  // a peer is made. Every peer uses the same data source name, the one the sessions of these tests
  // ask for.
  TiravoPerfettoTracerTestPeer()
      : tracer_(
            new TiravoPerfettoTracer("Tiravo Firmware", "tiravo.firmware")) {}

  void Slice(int64_t key, int64_t vd, int8_t core, absl::string_view name,
             uint64_t start, uint64_t end) {
    tracer_->AddSlice(key, vd, core, name, start, end);
  }
  void Counter(int64_t key, int8_t core, absl::string_view name, uint64_t value,
               uint64_t time) {
    tracer_->AddCounter(key, core, name, value, time);
  }
  void BlockCounter(int64_t key, int8_t core, CounterBlockId id, uint64_t value,
                    uint64_t time) {
    tracer_->AddBlockCounter(key, core, id, value, time);
  }
  void FlowBegin(int64_t key, int64_t vd, int8_t core, absl::string_view name,
                 uint64_t id, uint64_t time) {
    // The leading flag tells the two ends of a flow apart: true for the begin, false for the end.
    // Everything else takes the same path.
    tracer_->AddFlow(true, key, vd, core, name, id, time);
  }
  void FlowEnd(int64_t key, int64_t vd, int8_t core, absl::string_view name,
               uint64_t id, uint64_t time) {
    tracer_->AddFlow(false, key, vd, core, name, id, time);
  }
  bool common_track() const { return tracer_->common_track_; }
  size_t process_pid_count() const { return tracer_->process_pids_.size(); }
  // Reports and resets the count of dropped events of this writer alone, which lets the
  // track-limit test check the numbers without the process-wide writer.
  void ReportDroppedEvents() { tracer_->ReportDroppedEvents(); }

 private:
  std::unique_ptr<TiravoPerfettoTracer> tracer_;
};

namespace {

using ::perfetto_service::TracingSession;
using ::qel_testing::DecodeTracePackets;
using ::qel_testing::DiffPacket;
using ::qel_testing::trace::TracePacket;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kDataSource[] = "tiravo.firmware";
constexpr char kCommonTrackProperty[] = "vendor.qel.telemetry_common_track";

// Stops first, because packets stay uncommitted until a flush or the stop; this way a test need
// not flush before it reads. Events emitted after this call are not in the result.
std::vector<TracePacket> StopAndDecode(TracingSession& session) {
  session.Stop();
  return DecodeTracePackets(session.ReadTrace());
}

// The session's trace as a file would give it to the trace processor.
std::vector<TracePacket> StopAndDecodeFile(TracingSession& session,
                                           const std::string& name) {
  session.Stop();
  const qel_testing::ScopedTempDir dir(name);
  const std::string path = dir.PathOf("trace.pftrace");
  // EXPECT rather than ASSERT, since an ASSERT can only return from a void function. The directory
  // object has to outlive the read below, as the file lives in it.
  EXPECT_TRUE(session.WriteTraceToFile(path).ok());
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return DecodeTracePackets(bytes.str());
}

// A pid is the low 31 bits of the process uuid, so it is never negative even if bit 31 of the uuid
// is set. For uuid 0x180400000 the mask leaves 0x400000, pid 4194304; the common uuid 0xFFFFFFF
// passes unchanged as 268435455.
int32_t Pid(uint64_t process_uuid) {
  return static_cast<int32_t>(process_uuid & 0x7FFFFFFF);
}

// Builds the text proto that DiffPacket compares with a decoded packet. The key is printed signed,
// so key -3 gives the process name qel_application_-3.
std::string ProcessDescriptor(uint64_t uuid, int64_t key) {
  return absl::StrFormat(
      R"(track_descriptor {
             uuid: %u
             process { pid: %d process_name: "qel_application_%d" }
           })",
      uuid, Pid(uuid), key);
}

// The tid is (pid << 32) | `thread_key`, which defaults to vd * 256 + core.
std::string ThreadDescriptor(uint64_t uuid, uint64_t parent, int64_t vd,
                             int core, int64_t thread_key = -1) {
  // The default of -1 selects the per-process formula; common-track tests pass the bare core
  // instead. The cast keeps the low 32 bits, so vd -1 on core 0 gives 4294967040, not a negative
  // number that would spill into the pid half.
  const uint32_t local =
      static_cast<uint32_t>(thread_key >= 0 ? thread_key : vd * 256 + core);
  // The pid is widened before the shift, as shifting a 32-bit value by 32 is undefined. With pid
  // 4194304, vd 2 and core 1 the low half is 513 and the tid is 4194304 * 2^32 + 513. Since a pid
  // has at most 31 bits, the result stays positive.
  const int64_t tid =
      static_cast<int64_t>(static_cast<uint64_t>(Pid(parent)) << 32 | local);
  return absl::StrFormat(
      R"(track_descriptor {
             uuid: %u
             parent_uuid: %u
             name: "vd_id_%d_physical_core_id_%d"
             thread {
               pid: %d
               tid: %d
               thread_name: "vd_id_%d_physical_core_id_%d"
             }
           })",
      uuid, parent, vd, core, Pid(parent), tid, vd, core);
}

// The uuid is a parameter because tests read it from the trace: unlike a thread's, a counter's
// uuid is not computed here from its process uuid. The core is part of the name, so one counter
// name on two cores gives two differently named tracks.
std::string CounterDescriptor(uint64_t uuid, uint64_t parent, int core,
                              const std::string& name) {
  return absl::StrFormat(
      R"(track_descriptor {
             uuid: %u
             parent_uuid: %u
             name: "QEL_CORE_%d_%s"
             counter { type: COUNTER_UNSPECIFIED unit: UNIT_COUNT }
           })",
      uuid, parent, core, name);
}

// A slice is two packets on one track, and only this first one carries the name.
std::string SliceBegin(uint64_t track, const std::string& name, uint64_t ts) {
  return absl::StrFormat(
      R"(timestamp: %u
           track_event {
             categories: "QEL"
             name: "%s"
             type: TYPE_SLICE_BEGIN
             track_uuid: %u
           })",
      ts, name, track);
}

// Has no name: the end is tied to its begin by the track uuid and the order on that track.
// DiffPacket would report a name here as a difference.
std::string SliceEnd(uint64_t track, uint64_t ts) {
  return absl::StrFormat(
      R"(timestamp: %u
               track_event {
                 categories: "QEL"
                 type: TYPE_SLICE_END
                 track_uuid: %u
               })",
      ts, track);
}

// The value is signed because the trace field is, while the writer takes unsigned values; callers
// pass the number as it reads after that conversion.
std::string CounterValue(uint64_t track, int64_t value, uint64_t ts) {
  return absl::StrFormat(
      R"(timestamp: %u
           track_event {
             categories: "QEL"
             type: TYPE_COUNTER
             track_uuid: %u
             counter_value: %d
           })",
      ts, track, value);
}

// Both ends of a flow are instant events and differ only in the field that holds the id, flow_ids
// for the begin and terminating_flow_ids for the end.
std::string Flow(bool begin, uint64_t track, const std::string& name,
                 uint64_t id, uint64_t ts) {
  return absl::StrFormat(
      R"(timestamp: %u
           track_event {
             categories: "QEL"
             name: "%s"
             type: TYPE_INSTANT
             track_uuid: %u
             %s: %u
           })",
      ts, name, track, begin ? "flow_ids" : "terminating_flow_ids", id);
}

void ExpectPackets(const std::vector<TracePacket>& actual,
                   const std::vector<std::string>& expected) {
  // Stops before the loop could index past the shorter list. The ASSERT leaves only this helper,
  // not the calling test, so a test that indexes packets itself needs its own size check first.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(absl::StrCat("packet ", i));
    EXPECT_EQ(DiffPacket(actual[i], expected[i]), "");
  }
}

// Resets the property on both sides of each test. It is a system property and outlives the writer
// that read it, so a value left behind would change the track mode of whatever runs next.
class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCommonTrack(""); }
  void TearDown() override { SetCommonTrack(""); }

  static void SetCommonTrack(const char* value) {
    // __system_property_set returns 0 on success. Without this check a refused write would go
    // unnoticed and the test would run in the wrong track mode.
    ASSERT_EQ(__system_property_set(kCommonTrackProperty, value), 0);
  }
};

TEST_F(TracerTest, FirstSliceOfAProcessWritesItsTracksFirst) {
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  ASSERT_EQ(session->instance_count(), 1u);
  tracer.Slice(7, 2, 1, "kernel", 100, 200);
  tracer.Slice(7, 2, 1, "kernel2", 300, 450);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  // Two descriptors, then a begin and an end for each slice: 2 + 2 * 2 = 6. The second slice is on
  // a known track and adds no descriptor.
  ASSERT_EQ(packets.size(), 6u);
  const uint64_t process = packets[0].track_descriptor().uuid();
  // A thread uuid is the process uuid plus 1 plus vd * 256 + core, here process + 514. The extra 1
  // keeps vd 0, core 0 from landing on the process uuid itself.
  const uint64_t thread = process + 1 + 2 * 256 + 1;
  ExpectPackets(
      packets,
      {ProcessDescriptor(process, 7), ThreadDescriptor(thread, process, 2, 1),
       SliceBegin(thread, "kernel", 100), SliceEnd(thread, 200),
       SliceBegin(thread, "kernel2", 300), SliceEnd(thread, 450)});
  EXPECT_GE(process, 1u);
  // A process uuid is nonzero and below 2^63, so adding a thread offset cannot wrap around 64
  // bits.
  EXPECT_LT(process, uint64_t{1} << 63);
  // All packets one writer puts into one session belong to a single sequence.
  for (const TracePacket& packet : packets) {
    EXPECT_EQ(packet.trusted_packet_sequence_id(),
              packets[0].trusted_packet_sequence_id());
  }
}

TEST_F(TracerTest, ThreadTrackUuidsFollowVirtualDeviceAndCore) {
  struct Case {
    int64_t vd;
    int8_t core;
    uint64_t offset;  // from the process uuid
  };
  // Each offset is 1 + vd * 256 + core; for vd 300, core 4 that is 1 + 76800 + 4 = 76805. A core
  // is at most 127, so nonnegative cores of neighbouring virtual devices cannot overlap. Core 100
  // is accepted here because per-process thread tracks, unlike counters, are not limited to cores
  // 0 to 5.
  const Case kCases[] = {
      {0, 0, 1},   {0, 1, 2},   {0, 5, 6},       {1, 0, 257},
      {2, 0, 513}, {2, 3, 516}, {300, 4, 76805}, {0, 100, 101},
  };
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  for (const Case& c : kCases) tracer.Slice(9, c.vd, c.core, "s", 1, 2);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  // One process descriptor, then a thread descriptor, a begin and an end per case, which puts the
  // descriptor of case i at index 1 + 3 * i and its begin right after.
  ASSERT_EQ(packets.size(), 1 + 3 * std::size(kCases));
  const uint64_t process = packets[0].track_descriptor().uuid();
  EXPECT_EQ(DiffPacket(packets[0], ProcessDescriptor(process, 9)), "");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(absl::StrCat("vd ", c.vd, " core ", c.core));
    const uint64_t thread = process + c.offset;
    EXPECT_EQ(DiffPacket(packets[1 + 3 * i],
                         ThreadDescriptor(thread, process, c.vd, c.core)),
              "");
    EXPECT_EQ(packets[2 + 3 * i].track_event().track_uuid(), thread);
  }
}

// The keys alternate to show that going back to key 1 finds its old tracks: the last slice adds
// two packets and no descriptor, so the total is 4 + 4 + 2 = 10. The second process starts at
// index 4. Negative keys are valid.
TEST_F(TracerTest, ProcessKeysGetTheirOwnTracks) {
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  tracer.Slice(1, 0, 0, "a", 1, 2);
  tracer.Slice(-3, 0, 0, "b", 3, 4);
  tracer.Slice(1, 0, 0, "c", 5, 6);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  ASSERT_EQ(packets.size(), 10u);
  const uint64_t first = packets[0].track_descriptor().uuid();
  const uint64_t second = packets[4].track_descriptor().uuid();
  EXPECT_NE(first, second);
  ExpectPackets(
      packets,
      {ProcessDescriptor(first, 1), ThreadDescriptor(first + 1, first, 0, 0),
       SliceBegin(first + 1, "a", 1), SliceEnd(first + 1, 2),
       ProcessDescriptor(second, -3),
       ThreadDescriptor(second + 1, second, 0, 0),
       SliceBegin(second + 1, "b", 3), SliceEnd(second + 1, 4),
       SliceBegin(first + 1, "c", 5), SliceEnd(first + 1, 6)});
}

TEST_F(TracerTest, CountersHaveATrackPerCoreAndName) {
  struct Case {
    int8_t core;
    const char* name;
    uint64_t value;
    int64_t written;
  };
  // The unsigned value is written bit for bit into a signed field. Up to 2^63 - 1 it reads the
  // same; 2^63 becomes INT64_MIN and all ones becomes -1. The name freq on cores 0, 1 and 3 also
  // has to give three separate tracks.
  const Case kCases[] = {
      {0, "freq", 0, 0},
      {1, "freq", 1, 1},
      {3, "freq", (uint64_t{1} << 63) - 1, INT64_MAX},
      {4, "busy", uint64_t{1} << 63, INT64_MIN},
      {5, "busy", ~uint64_t{0}, -1},
  };
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  for (const Case& c : kCases) tracer.Counter(4, c.core, c.name, c.value, 10);
  tracer.Counter(4, 0, "freq", 77, 20);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  // One process descriptor, a descriptor and a value for each case, and one more value at the end
  // for the revisited first counter, which is not described again: 1 + 10 + 1 = 12.
  ASSERT_EQ(packets.size(), 1 + 2 * std::size(kCases) + 1);
  const uint64_t process = packets[0].track_descriptor().uuid();
  EXPECT_EQ(DiffPacket(packets[0], ProcessDescriptor(process, 4)), "");
  std::vector<uint64_t> uuids;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(absl::StrCat("core ", c.core, " ", c.name));
    // The uuid is taken from the descriptor and then required in the value packet that follows,
    // which ties each value to its own track.
    const uint64_t uuid = packets[1 + 2 * i].track_descriptor().uuid();
    uuids.push_back(uuid);
    EXPECT_EQ(DiffPacket(packets[1 + 2 * i],
                         CounterDescriptor(uuid, process, c.core, c.name)),
              "");
    EXPECT_EQ(DiffPacket(packets[2 + 2 * i], CounterValue(uuid, c.written, 10)),
              "");
  }
  EXPECT_EQ(DiffPacket(packets.back(), CounterValue(uuids[0], 77, 20)), "");
  for (size_t i = 1; i < uuids.size(); ++i) EXPECT_NE(uuids[i], uuids[0]);
}

// Far more tracks than the writer caches, many alike but for one part of
// their key (so that some meet in the cache), revisited in another order:
// every event still lands on its own track.
TEST_F(TracerTest, RevisitedTracksKeepTheirOwnTrack) {
  // One entry per distinct track. The position in the list serves as timestamp and, for counters,
  // as value, so a decoded packet leads back to the entry it came from.
  struct Event {
    int64_t process_key;
    int64_t vd;  // 0: a counter named `name`; otherwise a slice
    int8_t core;
    std::string name;
  };
  std::vector<Event> events;
  const std::vector<std::string> names = {"",
                                          "a",
                                          "b",
                                          "ab",
                                          "ba",
                                          "aab",
                                          "abb",
                                          "counter_",
                                          "sixteen_bytes_ab",
                                          "sixteen_bytes_ba",
                                          "seventeen_bytes_a",
                                          "seventeen_bytes_b"};
  // Six cores with 12 counters and 3 threads each give 90 entries; the loop after this one adds
  // 900, for 990 in all.
  for (int8_t core = 0; core < 6; ++core) {
    for (const std::string& name : names) events.push_back({1, 0, core, name});
    for (int64_t vd : {int64_t{1}, int64_t{5}, int64_t{1} << 20}) {
      events.push_back({1, vd, core, ""});
    }
  }
  for (int i = 0; i < 300; ++i) {
    // Names alike but for their last bytes; processes alike but for their
    // key, for counters and for threads.
    events.push_back({2, 0, 2, absl::StrFormat("counter_%03d", i)});
    events.push_back({100 + i, 0, 4, "freq"});
    events.push_back({100 + i, 1, 3, ""});
  }
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  // Each event twice, the second time in reverse and spread out; its value
  // (or slice start) is its index.
  const auto emit = [&](size_t i) {
    const Event& e = events[i];
    if (e.name.empty() && e.vd != 0) {
      tracer.Slice(e.process_key, e.vd, e.core, "s", i, i);
    } else {
      tracer.Counter(e.process_key, e.core, e.name, i, i);
    }
  };
  for (size_t i = 0; i < events.size(); ++i) emit(i);
  for (size_t n = 0; n < events.size(); ++n) {
    // Walks the list backwards in steps of 7, modulo its length: with 990 entries it starts at
    // 983, then 976. This visits each entry exactly once only because 7 does not divide 990. If
    // the number of entries becomes a multiple of 7, choose another step, or some tracks are never
    // revisited.
    emit((events.size() - 1 - n) * 7 % events.size());
  }
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  std::map<uint64_t, const TracePacket*> tracks;
  for (const TracePacket& p : packets) {
    // Points into packets, which must stay unchanged while the map is in use.
    if (p.has_track_descriptor()) tracks[p.track_descriptor().uuid()] = &p;
  }
  size_t checked = 0;
  for (const TracePacket& p : packets) {
    // Skips descriptors and slice ends, so that a slice counts once, like a counter value.
    if (!p.has_track_event() ||
        p.track_event().type() ==
            qel_testing::trace::TrackEvent::TYPE_SLICE_END) {
      continue;
    }
    const size_t i = static_cast<size_t>(p.timestamp());
    ASSERT_LT(i, events.size());
    const Event& e = events[i];
    SCOPED_TRACE(absl::StrCat("event ", i));
    // Checked before the lookup because operator[] on a missing uuid would insert a null pointer,
    // which the next statement would dereference. The same holds for the parent below.
    ASSERT_EQ(tracks.count(p.track_event().track_uuid()), 1u);
    const auto& track =
        tracks[p.track_event().track_uuid()]->track_descriptor();
    const std::string name =
        e.name.empty() && e.vd != 0
            ? absl::StrCat("vd_id_", e.vd, "_physical_core_id_", e.core)
            : absl::StrCat("QEL_CORE_", e.core, "_", e.name);
    EXPECT_EQ(track.name(), name);
    ASSERT_EQ(tracks.count(track.parent_uuid()), 1u);
    EXPECT_EQ(tracks[track.parent_uuid()]
                  ->track_descriptor()
                  .process()
                  .process_name(),
              absl::StrCat("qel_application_", e.process_key));
    ++checked;
  }
  // The checks above only cover packets that are present; this count makes a lost event fail too.
  // Each of the 990 entries was emitted twice, so 1980 are due.
  EXPECT_EQ(checked, 2 * events.size());
}

TEST(CounterBlockName, PrintsTheIdsInDecimal) {
  // The ids appear as digits even when they are small or above 127, never as characters, in the
  // form first - second:third.
  EXPECT_EQ(CounterBlockName({0, 0, 0}), "Counter 0 - 0:0");
  EXPECT_EQ(CounterBlockName({254, 255, 65535}), "Counter 254 - 255:65535");
}

// A block counter is the named counter CounterBlockName(id): one track, one
// descriptor per session, in both track modes.
TEST_F(TracerTest, BlockCountersAreTheCountersOfTheirName) {
  // Mixes block counters and named counters in one session: whichever comes first creates the
  // track and writes its descriptor, and the other form has to find that same track. If the two
  // forms made different names or keys, an extra descriptor would change the packet count.
  for (const bool common : {false, true}) {
    SCOPED_TRACE(common ? "common" : "per process");
    SetCommonTrack(common ? "1" : "0");
    TiravoPerfettoTracerTestPeer tracer;
    auto session = TracingSession::Start(kDataSource);
    tracer.BlockCounter(3, 1, {7, 2, 300}, 10, 100);
    // Spells out the name of block {7, 2, 300}, so this value joins the track made by the line
    // above. The pair for block 8 runs the other way round, with the named counter first.
    tracer.Counter(3, 1, "Counter 7 - 2:300", 11, 101);
    tracer.BlockCounter(3, 1, {7, 2, 300}, 12, 102);
    tracer.BlockCounter(3, 2, {7, 2, 300}, 13, 103);
    tracer.Counter(3, 1, "Counter 8 - 2:300", 14, 104);
    tracer.BlockCounter(3, 1, {8, 2, 300}, 15, 105);
    // A second process key after the first one's counters are cached.
    tracer.BlockCounter(4, 1, {7, 2, 300}, 16, 106);
    // Core 6 has no counter table, so this event adds no packet in either mode.
    tracer.BlockCounter(3, 6, {7, 2, 300}, 17, 107);
    const std::vector<TracePacket> packets = StopAndDecode(*session);

    const uint64_t process = packets[0].track_descriptor().uuid();
    // The calls for key 3 give 10 packets: one process descriptor, three counter descriptors and
    // six values. Key 4 adds a single value in common mode, where it shares the first track, and a
    // process descriptor, a counter descriptor and a value otherwise.
    ASSERT_EQ(packets.size(), common ? 11u : 13u);
    const uint64_t a = packets[1].track_descriptor().uuid();
    const uint64_t b = packets[5].track_descriptor().uuid();
    const uint64_t c = packets[7].track_descriptor().uuid();
    std::vector<std::string> expected = {
        ProcessDescriptor(process, common ? 65535 : 3),
        CounterDescriptor(a, process, 1, "Counter 7 - 2:300"),
        CounterValue(a, 10, 100),
        CounterValue(a, 11, 101),
        CounterValue(a, 12, 102),
        CounterDescriptor(b, process, 2, "Counter 7 - 2:300"),
        CounterValue(b, 13, 103),
        CounterDescriptor(c, process, 1, "Counter 8 - 2:300"),
        CounterValue(c, 14, 104),
        CounterValue(c, 15, 105)};
    if (common) {
      expected.push_back(CounterValue(a, 16, 106));
    } else {
      const uint64_t other = packets[10].track_descriptor().uuid();
      const uint64_t d = packets[11].track_descriptor().uuid();
      expected.push_back(ProcessDescriptor(other, 4));
      expected.push_back(CounterDescriptor(d, other, 1, "Counter 7 - 2:300"));
      expected.push_back(CounterValue(d, 16, 106));
    }
    if (common) {
      EXPECT_EQ(process, TiravoPerfettoTracer::kCommonProcessUuid);
    }
    ExpectPackets(packets, expected);
  }
}

TEST_F(TracerTest, FlowsCarryTheirIdUnchanged) {
  // The top bit is set on purpose: a flow id is an unsigned field and must not be turned into a
  // signed number as counter values are.
  const uint64_t kFlowId = 0xFFFF00020003ABCDull;
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  tracer.FlowBegin(5, 1, 2, "submit", kFlowId, 1000);
  tracer.FlowEnd(5, 1, 3, "done", kFlowId, 2000);
  // No begin was emitted for id 42, and its time lies before that of the previous event. The
  // writer neither pairs flows nor sorts by time; packets come out in call order.
  tracer.FlowEnd(5, 1, 3, "orphan", 42, 1500);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  ASSERT_EQ(packets.size(), 6u);
  const uint64_t process = packets[0].track_descriptor().uuid();
  ExpectPackets(packets, {ProcessDescriptor(process, 5),
                          ThreadDescriptor(process + 259, process, 1, 2),
                          Flow(true, process + 259, "submit", kFlowId, 1000),
                          ThreadDescriptor(process + 260, process, 1, 3),
                          Flow(false, process + 260, "done", kFlowId, 2000),
                          Flow(false, process + 260, "orphan", 42, 1500)});
}

// Names are views into a payload: the byte after the name is unmapped, so
// any read past the view's end faults.
TEST_F(TracerTest, NamesAreReadToTheViewsLengthOnly) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* pages = static_cast<char*>(map);
  // Makes the second page inaccessible, so the first byte after the name faults when it is read.
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  const std::string text = "dsp_kernel";
  // Places the name so that its last byte is the last byte of the readable page.
  char* name = pages + page - text.size();
  std::memcpy(name, text.data(), text.size());
  const absl::string_view view(name, text.size());
  // The bytes after this view are readable, so an overrun would not fault here; it would show as a
  // name longer than dsp in the last packet.
  const absl::string_view prefix(name, 3);

  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  tracer.Slice(1, 0, 0, view, 1, 2);
  tracer.Counter(1, 0, view, 3, 4);
  tracer.FlowBegin(1, 0, 0, prefix, 5, 6);
  const std::vector<TracePacket> packets = StopAndDecode(*session);
  // The decoded packets own their strings, so the checks below do not need the mapping.
  munmap(map, 2 * page);

  ASSERT_EQ(packets.size(), 7u);
  EXPECT_EQ(packets[2].track_event().name(), "dsp_kernel");
  EXPECT_EQ(packets[4].track_descriptor().name(), "QEL_CORE_0_dsp_kernel");
  EXPECT_EQ(packets[6].track_event().name(), "dsp");
}

TEST_F(TracerTest, CommonTrackModeSharesOneProcessTrack) {
  SetCommonTrack("true");
  TiravoPerfettoTracerTestPeer tracer;
  ASSERT_TRUE(tracer.common_track());
  auto session = TracingSession::Start(kDataSource);
  // Process keys 1, 2 and 9 and virtual devices 3, 4 and 9 all collapse here: only the core
  // selects the thread track, and the core and name select the counter track. The first two slices
  // and the flow therefore share one track and one descriptor.
  tracer.Slice(1, 3, 0, "a", 1, 2);
  tracer.Slice(2, 4, 0, "b", 3, 4);
  tracer.FlowBegin(9, 9, 0, "f", 77, 5);
  tracer.Slice(1, 3, 1, "c", 6, 7);
  tracer.Slice(1, 3, 5, "d", 8, 9);
  tracer.Counter(1, 4, "freq", 10, 11);
  tracer.Counter(2, 4, "freq", 12, 13);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  ASSERT_EQ(packets.size(), 16u);
  const uint64_t kCommon = 0xFFFFFFF;
  const uint64_t core0 = packets[1].track_descriptor().uuid();
  const uint64_t core1 = packets[7].track_descriptor().uuid();
  const uint64_t core5 = packets[10].track_descriptor().uuid();
  const uint64_t counter = packets[13].track_descriptor().uuid();
  ExpectPackets(
      packets,
      {R"(track_descriptor {
              uuid: 268435455
              process { pid: 268435455 process_name: "qel_application_65535" }
            })",
       ThreadDescriptor(core0, kCommon, 0, 0, 0), SliceBegin(core0, "a", 1),
       SliceEnd(core0, 2), SliceBegin(core0, "b", 3), SliceEnd(core0, 4),
       Flow(true, core0, "f", 77, 5), ThreadDescriptor(core1, kCommon, 1, 1, 1),
       SliceBegin(core1, "c", 6), SliceEnd(core1, 7),
       ThreadDescriptor(core5, kCommon, 5, 5, 5), SliceBegin(core5, "d", 8),
       SliceEnd(core5, 9), CounterDescriptor(counter, kCommon, 4, "freq"),
       CounterValue(counter, 10, 11), CounterValue(counter, 12, 13)});
  EXPECT_NE(core0, core1);
  EXPECT_NE(core1, core5);
}

// As the trace processor reads them: each core a named row of its own under
// its process, whatever the process uuid's high bit, in both modes.
TEST_F(TracerTest, CoreRowsAreNamedThreadsOfTheirProcess) {
  for (const bool common : {false, true}) {
    SCOPED_TRACE(common ? "common-track mode" : "per-process tracks");
    SetCommonTrack(common ? "true" : "false");
    TiravoPerfettoTracerTestPeer tracer;
    auto session = TracingSession::Start(kDataSource);
    // 40 processes: some uuid's bit 31 is set but with odds of 2^-40.
    uint64_t time = 0;
    // 40 processes, 2 virtual devices and 6 cores make 480 thread tracks, or 6 in common mode,
    // where only the core counts. Time moves on by 2 per slice, so no two slices overlap or share
    // a timestamp.
    for (int64_t key = 0; key < 40; ++key) {
      for (const int64_t vd : {0, 12}) {
        for (int8_t core = 0; core < 6; ++core) {
          tracer.Slice(key, vd, core, "s", time + 1, time + 2);
          time += 2;
        }
      }
    }
    const std::vector<TracePacket> packets =
        StopAndDecodeFile(*session, "core_rows");
    const qel_testing::TraceCheck check = qel_testing::CheckTrace(packets);
    EXPECT_THAT(check.problems, IsEmpty());
    EXPECT_EQ(check.problem_count, 0u);
    EXPECT_EQ(check.process_tracks, common ? 1u : 40u);
    EXPECT_EQ(check.thread_tracks, common ? 6u : 40u * 12u);
    for (const TracePacket& packet : packets) {
      // Event packets pass through here as well: reading an unset track_descriptor gives the
      // default message, which has no thread.
      if (!packet.track_descriptor().has_thread()) continue;
      const auto& track = packet.track_descriptor();
      EXPECT_EQ(track.thread().thread_name(), track.name());
      EXPECT_GE(track.thread().pid(), 0);
    }
  }
}

// On the phone the trace also holds the kernel's processes and threads,
// whose ids stay below 2^22, and the trace processor finds a thread by its
// tid alone: in both modes and however many sessions, no track's pid or
// tid is one of theirs, and no two thread tracks share a tid. Some 1 in 512
// process uuids have their low 31 bits below 2^22: 2048 processes meet one
// but for odds of 2%.
TEST_F(TracerTest, TrackIdsStayClearOfThePhonesOwn) {
  constexpr int64_t kMinId = int64_t{1} << 22;
  for (const bool common : {false, true}) {
    // With one session the aim is many process uuids; with two and eight it is to see that the ids
    // do not depend on how many sessions are running.
    for (const int sessions : {1, 2, 8}) {
      SCOPED_TRACE(absl::StrCat(common ? "common-track mode, " : "", sessions,
                                " sessions"));
      SetCommonTrack(common ? "true" : "false");
      TiravoPerfettoTracerTestPeer tracer;
      std::vector<std::unique_ptr<TracingSession>> started;
      for (int i = 0; i < sessions; ++i) {
        started.push_back(TracingSession::Start(kDataSource));
      }
      ASSERT_EQ(started.back()->instance_count(), 1u);
      // Within the track limit: a process and four threads each.
      const int64_t keys = sessions == 1 ? 2048 : 8;
      uint64_t time = 0;
      for (int64_t key = 0; key < keys; ++key) {
        // The negative virtual device fills the upper bits of the tid's low half, which must
        // neither make the tid negative nor disturb its pid half.
        for (const int64_t vd : {int64_t{0}, int64_t{-1}}) {
          for (const int8_t core : {0, 5}) {
            tracer.Slice(key, vd, core, "s", time + 1, time + 2);
            time += 2;
          }
        }
      }
      std::map<int64_t, uint64_t> track_of_tid;
      std::set<int32_t> pids;
      for (auto& session : started) {
        for (const TracePacket& packet : StopAndDecode(*session)) {
          const auto& track = packet.track_descriptor();
          if (track.has_process()) {
            EXPECT_GE(track.process().pid(), kMinId);
            pids.insert(track.process().pid());
          }
          if (!track.has_thread()) continue;
          EXPECT_GE(track.thread().pid(), kMinId);
          EXPECT_GE(track.thread().tid(), kMinId);
          // A track keeps its tid in every session.
          const auto [it, added] =
              track_of_tid.emplace(track.thread().tid(), track.uuid());
          EXPECT_EQ(it->second, track.uuid())
              << "tid " << track.thread().tid() << " on two tracks";
        }
      }
      // Sets and maps merge what the sessions repeat, so these are counts of distinct ids. Fewer
      // pids than keys would mean that two processes share one.
      EXPECT_EQ(pids.size(), common ? 1u : static_cast<size_t>(keys));
      EXPECT_EQ(track_of_tid.size(), common ? 2u : 4u * keys);
    }
  }
}

TEST_F(TracerTest, CommonTrackModeFollowsTheProperty) {
  struct Case {
    const char* value;
    bool common;
  };
  // Upper, lower and capitalised spellings of true and the exact text 1 switch the mode on;
  // everything else leaves it off. The match covers the whole text, so a leading space or zero is
  // enough to miss.
  const Case kCases[] = {{"true", true}, {"TRUE", true},   {"True", true},
                         {"1", true},    {"false", false}, {"FALSE", false},
                         {"0", false},   {"", false},      {"yes", false},
                         {" 1", false},  {"01", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("\"", c.value, "\""));
    SetCommonTrack(c.value);
    // Has to exist before the tracer, as the warning is logged while the constructor reads the
    // property.
    qel_testing::ScopedLogCapture capture;
    TiravoPerfettoTracerTestPeer tracer;
    EXPECT_EQ(tracer.common_track(), c.common);
    // A value that is neither a known true nor a known false falls back to per-process tracks and
    // logs one warning, as yes and 01 do. Recognised false values stay silent.
    const bool malformed = !c.common && std::string(c.value) != "false" &&
                           std::string(c.value) != "FALSE" &&
                           std::string(c.value) != "0" &&
                           std::string(c.value) != "";
    EXPECT_EQ(capture.EntriesContaining("Expected bool value").size(),
              malformed ? 1u : 0u);
  }
}

TEST_F(TracerTest, EventsOnCoresWithoutTablesAreDropped) {
  struct Case {
    bool common;
    int8_t core;
  };
  // Tables exist for cores 0 to 5. Counters need one in both modes, so 6 is the first core refused
  // at the top and -1 at the bottom.
  const Case kCases[] = {{false, 6}, {false, -1}, {false, 127},
                         {true, 6},  {true, -1},  {true, -128}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.common ? "common " : "", "core ", c.core));
    SetCommonTrack(c.common ? "1" : "0");
    TiravoPerfettoTracerTestPeer tracer;
    auto session = TracingSession::Start(kDataSource);
    tracer.Counter(1, c.core, "freq", 1, 2);
    tracer.BlockCounter(1, c.core, {1, 2, 3}, 1, 2);
    // Slices and flows depend on the core tables only in common mode. With per-process tracks a
    // slice on core 6 or 127 is valid and would write packets.
    if (c.common) {
      tracer.Slice(1, 0, c.core, "s", 1, 2);
      tracer.FlowBegin(1, 0, c.core, "f", 3, 4);
      tracer.FlowEnd(1, 0, c.core, "f", 3, 5);
    }
    // Not even the process descriptor appears: the core is refused before anything is written for
    // the event.
    EXPECT_THAT(StopAndDecode(*session), IsEmpty());
  }
}

TEST_F(TracerTest, ThreadTrackThatWouldBeItsProcessTrackIsDropped) {
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  // For vd 0 and core -1 the thread uuid would be process + 1 + 0 - 1, the uuid of the process
  // track itself. Writing it would give one uuid two meanings, so the slice is dropped and the
  // following one on core 0 is unaffected.
  tracer.Slice(1, 0, -1, "lost", 1, 2);
  tracer.Slice(1, 0, 0, "kept", 3, 4);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  ASSERT_EQ(packets.size(), 4u);
  const uint64_t process = packets[0].track_descriptor().uuid();
  EXPECT_EQ(
      DiffPacket(packets[1], ThreadDescriptor(process + 1, process, 0, 0)), "");
  EXPECT_EQ(packets[2].track_event().name(), "kept");
}

TEST_F(TracerTest, EveryLaterSessionGetsTheDescriptorsItNeeds) {
  TiravoPerfettoTracerTestPeer tracer;
  // Tracks made while nothing traces.
  tracer.Slice(3, 1, 2, "early", 1, 2);
  tracer.Counter(3, 2, "freq", 5, 3);

  // Both sessions start after the tracks exist, the second in the middle of the events.
  // Descriptors are written per session, just before the first event that needs them, so what one
  // session has seen says nothing about the other.
  auto first = TracingSession::Start(kDataSource);
  tracer.Slice(3, 1, 2, "one", 10, 11);
  auto second = TracingSession::Start(kDataSource);
  tracer.Slice(3, 1, 2, "two", 20, 21);
  tracer.Counter(3, 2, "freq", 6, 22);
  tracer.FlowBegin(3, 1, 2, "f", 9, 23);
  tracer.FlowEnd(3, 1, 2, "f", 9, 24);

  // The second session is stopped while the first is still open, and the first keeps its packets.
  const std::vector<TracePacket> in_second = StopAndDecode(*second);
  const std::vector<TracePacket> in_first = StopAndDecode(*first);
  ASSERT_EQ(in_first.size(), 10u);
  const uint64_t process = in_first[0].track_descriptor().uuid();
  // Offset 1 + 1 * 256 + 2 = 259 for vd 1, core 2.
  const uint64_t thread = process + 1 + 256 + 2;
  const uint64_t counter = in_first[6].track_descriptor().uuid();
  ExpectPackets(
      in_first,
      {ProcessDescriptor(process, 3), ThreadDescriptor(thread, process, 1, 2),
       SliceBegin(thread, "one", 10), SliceEnd(thread, 11),
       SliceBegin(thread, "two", 20), SliceEnd(thread, 21),
       CounterDescriptor(counter, process, 2, "freq"),
       CounterValue(counter, 6, 22), Flow(true, thread, "f", 9, 23),
       Flow(false, thread, "f", 9, 24)});
  // Without slice one, which came before this session, but with the same uuids as in the first.
  // The first session's descriptors are not repeated when this one starts.
  ExpectPackets(
      in_second,
      {ProcessDescriptor(process, 3), ThreadDescriptor(thread, process, 1, 2),
       SliceBegin(thread, "two", 20), SliceEnd(thread, 21),
       CounterDescriptor(counter, process, 2, "freq"),
       CounterValue(counter, 6, 22), Flow(true, thread, "f", 9, 23),
       Flow(false, thread, "f", 9, 24)});
  // Each session's writer starts a sequence of its own.
  EXPECT_TRUE(in_first[0].first_packet_on_sequence());
  EXPECT_TRUE(in_second[0].first_packet_on_sequence());
}

TEST_F(TracerTest, CommonProcessTrackPrecedesCountersInALaterSession) {
  SetCommonTrack("true");
  TiravoPerfettoTracerTestPeer tracer;
  tracer.Slice(1, 0, 0, "before", 1, 2);
  auto session = TracingSession::Start(kDataSource);
  // The first event of this session is a counter, whose parent is the shared process track made
  // earlier by a slice. The process descriptor must still come first here, and the thread
  // descriptor waits until the slice needs it at index 3.
  tracer.Counter(1, 3, "freq", 4, 5);
  tracer.Slice(1, 0, 0, "after", 6, 7);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(packets[0].track_descriptor().uuid(), 0xFFFFFFFu);
  EXPECT_TRUE(packets[0].track_descriptor().has_process());
  EXPECT_EQ(packets[1].track_descriptor().parent_uuid(), 0xFFFFFFFu);
  EXPECT_TRUE(packets[1].track_descriptor().has_counter());
  EXPECT_TRUE(packets[3].track_descriptor().has_thread());
  EXPECT_EQ(packets[4].track_event().name(), "after");
}

TEST_F(TracerTest, WithoutASessionNothingIsWritten) {
  TiravoPerfettoTracerTestPeer tracer;
  tracer.Slice(1, 0, 0, "s", 1, 2);
  tracer.Counter(1, 0, "c", 1, 2);
  tracer.FlowBegin(1, 0, 0, "f", 1, 2);
  tracer.FlowEnd(1, 0, 0, "f", 1, 3);
  // Flushing with no session running is allowed and leaves no mark: events emitted before the
  // session are not kept for it, and the flush is not counted in it.
  TiravoPerfettoTracer::Flush();
  auto session = TracingSession::Start(kDataSource);
  session->Stop();
  EXPECT_EQ(session->ReadTrace(), "");
  EXPECT_EQ(session->flush_count(), 0u);
}

TEST_F(TracerTest, FlushCommitsToEverySession) {
  TiravoPerfettoTracerTestPeer tracer;
  auto first = TracingSession::Start(kDataSource);
  auto second = TracingSession::Start(kDataSource);
  tracer.Slice(1, 0, 0, "s", 1, 2);
  EXPECT_EQ(first->committed_packet_count(), 0u);
  // Flush is static, yet it commits what a peer's writer has written: it works on the sessions of
  // the data source, not on one writer. Each session then holds two descriptors and two slice
  // packets.
  TiravoPerfettoTracer::Flush();
  for (TracingSession* session : {first.get(), second.get()}) {
    EXPECT_EQ(session->committed_packet_count(), 4u);
    EXPECT_EQ(session->flush_count(), 1u);
  }
  tracer.Slice(1, 0, 0, "s", 3, 4);
  TiravoPerfettoTracer::Flush();
  // The second slice adds only its begin and end, 4 + 2 = 6, as its tracks are already described.
  EXPECT_EQ(first->committed_packet_count(), 6u);
  EXPECT_EQ(first->flush_count(), 2u);
}

TEST_F(TracerTest, TracksStopAtTheLimit) {
  TiravoPerfettoTracerTestPeer tracer;
  qel_testing::ScopedLogCapture capture;
  // One process track and kMaxTracks - 1 counters fill the table.
  const size_t kCounters = TiravoPerfettoTracer::kMaxTracks - 1;
  // The first call creates the process track and c0. Names up to c16382 fill the 16384 entries,
  // and the last 10 calls are refused.
  for (size_t i = 0; i < kCounters + 10; ++i) {
    tracer.Counter(1, 0, absl::StrCat("c", i), i, i);
  }
  auto session = TracingSession::Start(kDataSource);
  // c16383 is the first name that found no room, so it is refused again, and the slice would need
  // a new thread track. That makes 10 + 2 = 12 dropped events.
  tracer.Counter(1, 0, absl::StrCat("c", kCounters), 1, 1);
  tracer.Slice(1, 0, 0, "s", 1, 2);
  // A track made before the limit was reached keeps working, including in a session that started
  // later, and its descriptors can still be written.
  tracer.Counter(1, 0, "c5", 7, 8);
  const std::vector<TracePacket> packets = StopAndDecode(*session);

  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].track_descriptor().name(), "QEL_CORE_0_c5");
  EXPECT_EQ(packets[2].track_event().counter_value(), 7);
  // The limit is logged once, however many events are refused; the running count goes into the
  // reports below instead.
  EXPECT_EQ(capture.EntriesContaining("Trace track limit").size(), 1u);

  // Each flush reports what was dropped since the last one.
  tracer.ReportDroppedEvents();
  // Nothing was dropped since the previous report, so this call logs nothing. The third call
  // reports the single event in between, which leaves two reports.
  tracer.ReportDroppedEvents();
  tracer.Counter(1, 0, "one more", 1, 1);
  tracer.ReportDroppedEvents();
  const std::vector<qel_testing::CapturedLog> reports =
      capture.EntriesContaining("trace events that needed a new track");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(reports[0].text,
            "Dropped 12 trace events that needed a new track beyond the "
            "limit of 16384 tracks");
  EXPECT_THAT(reports[1].text, ::testing::StartsWith("Dropped 1 trace"));

  // Processes that get no track take no pid.
  for (int64_t key = 2; key < 1000; ++key) tracer.Slice(key, 0, 0, "s", 1, 2);
  EXPECT_EQ(tracer.process_pid_count(), 1u);
}

TEST_F(TracerTest, VerboseDiagnostics) {
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  // Created after the tracer and the session so that their own messages stay out: each captured
  // entry has to have verbosity 5.
  qel_testing::ScopedLogCapture capture;
  const int previous = base_logging::SetGlobalVLogLevel(5);
  tracer.Slice(1, 0, 0, "kern", 100, 200);
  tracer.Counter(1, 0, "freq", 3, 300);
  tracer.FlowBegin(1, 0, 0, "go", 0xABC, 400);
  tracer.FlowEnd(1, 0, 0, "go", 0xABC, 500);
  // Restored before the checks, as the level is global and would otherwise carry over into later
  // tests.
  base_logging::SetGlobalVLogLevel(previous);

  std::vector<std::string> lines;
  for (const qel_testing::CapturedLog& entry : capture.entries()) {
    EXPECT_EQ(entry.verbosity, 5) << entry.text;
    lines.push_back(entry.text);
  }
  const std::string all = absl::StrJoin(lines, "\n");
  // The texts are matched as parts of the joined log, so their order is not checked here. Flow ids
  // are logged in decimal: 0xABC is 2748.
  for (const char* expected :
       {"EmitTrace called for : kern", "EmitCounter called for : freq",
        "EmitFlowBegin called for : go", "EmitFlowEnd called for : go",
        "Check if perfetto is enabled...",
        "Perfetto is enabled, going to add process track",
        "Process Track : ", "Track : ", "Start Trace : 100",
        "End Trace added with time : 200", ", request_id : 2748"}) {
    EXPECT_THAT(all, HasSubstr(expected));
  }
}

TEST_F(TracerTest, ThreadTrackAsksForASessionWhetherOrNotOneExists) {
  TiravoPerfettoTracerTestPeer tracer;
  const int previous = base_logging::SetGlobalVLogLevel(5);
  std::vector<std::string> without_session;
  {
    qel_testing::ScopedLogCapture capture;
    tracer.Slice(1, 0, 0, "alone", 100, 200);
    for (const qel_testing::CapturedLog& entry : capture.entries()) {
      without_session.push_back(entry.text);
    }
  }
  std::vector<std::string> with_session;
  {
    // The session starts before the capture, and key 2 gives this slice new tracks, as key 1 did
    // for the one above.
    auto session = TracingSession::Start(kDataSource);
    qel_testing::ScopedLogCapture capture;
    tracer.Slice(2, 0, 0, "seen", 100, 200);
    for (const qel_testing::CapturedLog& entry : capture.entries()) {
      with_session.push_back(entry.text);
    }
  }
  base_logging::SetGlobalVLogLevel(previous);

  EXPECT_THAT(without_session, Contains("Check if perfetto is enabled..."));
  EXPECT_THAT(without_session,
              Not(Contains(HasSubstr("Perfetto is enabled, going to add"))));
  // std::find compares whole messages and stops at the first match, so the positions can be
  // compared once both are known to exist.
  const auto check = std::find(with_session.begin(), with_session.end(),
                               "Check if perfetto is enabled...");
  const auto descriptor =
      std::find(with_session.begin(), with_session.end(),
                "Perfetto is enabled, going to add thread track descriptor");
  ASSERT_NE(check, with_session.end());
  ASSERT_NE(descriptor, with_session.end());
  EXPECT_LT(check, descriptor);
}

// The process-wide writer: the one the core reader reaches through the
// adapter.
TEST_F(TracerTest, AdapterReachesTheProcessWideWriter) {
  // This test relies on no earlier one in the executable having emitted through the static
  // operations, since the first use fixes the writer's name for the process. The other tests use
  // peers and, of the static operations, only Flush.
  qel_testing::ScopedLogCapture capture;
  std::unique_ptr<QelPerfettoTracerInterface> tracer(
      new QelPerfettoTracerAdapter());
  tracer->Init("Tiravo Firmware", kDataSource);
  // Ignored except for its log line: the first name stays the only data source, and a session
  // asking for the second name gets no instance.
  tracer->Init("Other", "other.source");
  const std::vector<qel_testing::CapturedLog> info = capture.EntriesContaining(
      "Initialized Perfetto, it will take about ~4ms for the tracing to be "
      "enabled");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].severity, absl::LogSeverity::kInfo);
  EXPECT_EQ(info[0].file, "src/port/tracer/tiravo_perfetto_tracer.h");
  const perfetto_service::ClientState client =
      perfetto_service::GetClientState();
  EXPECT_TRUE(client.initialized);
  EXPECT_EQ(client.backends, perfetto::kSystemBackend);
  EXPECT_THAT(client.data_source_names, ElementsAre(kDataSource));
  EXPECT_EQ(TracingSession::Start("other.source")->instance_count(), 0u);

  auto session = TracingSession::Start(kDataSource);
  tracer->EmitTrace(1, 2, 3, "slice", 10, 20);
  tracer->EmitCounter(1, 3, "count", 5, 30);
  tracer->EmitFlowBegin(1, 2, 3, "flow", 99, 40);
  tracer->EmitFlowEnd(1, 2, 3, "flow", 99, 50);
  tracer->EmitBlockCounter(1, 3, {1, 2, 3}, 6, 60);
  tracer->Flush();
  EXPECT_EQ(session->flush_count(), 1u);
  const std::vector<TracePacket> packets = StopAndDecode(*session);
  // Two descriptors and two slice packets, a counter descriptor with its value, two flow events on
  // the known thread, and a descriptor with its value for the block counter.
  ASSERT_EQ(packets.size(), 10u);
  const uint64_t block = packets[8].track_descriptor().uuid();
  const uint64_t process = packets[0].track_descriptor().uuid();
  const uint64_t thread = process + 1 + 2 * 256 + 3;
  const uint64_t counter = packets[4].track_descriptor().uuid();
  ExpectPackets(
      packets,
      {ProcessDescriptor(process, 1), ThreadDescriptor(thread, process, 2, 3),
       SliceBegin(thread, "slice", 10), SliceEnd(thread, 20),
       CounterDescriptor(counter, process, 3, "count"),
       CounterValue(counter, 5, 30), Flow(true, thread, "flow", 99, 40),
       Flow(false, thread, "flow", 99, 50),
       CounterDescriptor(block, process, 3, "Counter 1 - 2:3"),
       CounterValue(block, 6, 60)});
}

TEST_F(TracerTest, TraceFileParsesWithProtoc) {
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  tracer.Slice(12, 1, 0, "decoded", 100, 200);
  tracer.Counter(12, 1, "level", uint64_t{1} << 63, 300);
  tracer.FlowBegin(12, 1, 0, "flow", 0x123456789, 400);
  session->Stop();

  // Decodes with the protoc tool instead of the test's own decoder, so that a mistake shared by
  // the writer and that decoder would still show.
  const qel_testing::ScopedTempDir dir("tracer_test");
  const std::string trace_path = dir.PathOf("trace.pftrace");
  const std::string text_path = dir.PathOf("trace.txt");
  ASSERT_TRUE(session->WriteTraceToFile(trace_path).ok());
  const std::string command = absl::StrCat(
      QEL_PROTOC, " --decode=qel_testing.trace.Trace -I", QEL_SOURCE_DIR, " ",
      QEL_SOURCE_DIR, "/testing/trace_test.proto < ", trace_path, " > ",
      text_path);
  // The command uses shell redirection for input and output; a nonzero status means that protoc
  // could not run or rejected the bytes.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream text_file(text_path);
  std::stringstream text;
  text << text_file.rdbuf();
  // 2^63 appears as the lowest signed value, and flow id 0x123456789 as 4886718345.
  for (const char* expected :
       {"process_name: \"qel_application_12\"",
        "name: \"vd_id_1_physical_core_id_0\"", "name: \"decoded\"",
        "type: TYPE_SLICE_BEGIN", "type: TYPE_SLICE_END",
        "counter_value: -9223372036854775808", "unit: UNIT_COUNT",
        "flow_ids: 4886718345", "timestamp: 400"}) {
    EXPECT_THAT(text.str(), HasSubstr(expected));
  }
}

// After a clear of a session's incremental state, every track its next
// events are on is described again, parents first, and the first packet
// says that the state was cleared; a session that is not cleared goes on
// as before.
TEST_F(TracerTest, AClearDescribesTheTracksAgainInThatSessionOnly) {
  TiravoPerfettoTracerTestPeer tracer;
  auto cleared = TracingSession::Start(kDataSource);
  auto other = TracingSession::Start(kDataSource);
  tracer.Slice(4, 1, 0, "a", 1, 2);
  tracer.Counter(4, 1, "freq", 3, 4);
  // Only this session is cleared. The counter comes next on purpose: its track and its process are
  // described at once, while the thread has to wait for the next slice.
  cleared->ClearIncrementalState();
  tracer.Counter(4, 1, "freq", 5, 6);
  tracer.Slice(4, 1, 0, "b", 7, 8);
  tracer.Slice(4, 1, 0, "c", 9, 10);

  const std::vector<TracePacket> in_other = StopAndDecode(*other);
  const std::vector<TracePacket> in_cleared = StopAndDecode(*cleared);
  ASSERT_EQ(in_other.size(), 11u);
  const uint64_t process = in_other[0].track_descriptor().uuid();
  const uint64_t thread = process + 1 + 256;
  const uint64_t counter = in_other[4].track_descriptor().uuid();
  const std::string process_descriptor = ProcessDescriptor(process, 4);
  const std::string thread_descriptor = ThreadDescriptor(thread, process, 1, 0);
  const std::string counter_descriptor =
      CounterDescriptor(counter, process, 1, "freq");
  ExpectPackets(
      in_other,
      {process_descriptor, thread_descriptor, SliceBegin(thread, "a", 1),
       SliceEnd(thread, 2), counter_descriptor, CounterValue(counter, 3, 4),
       CounterValue(counter, 5, 6), SliceBegin(thread, "b", 7),
       SliceEnd(thread, 8), SliceBegin(thread, "c", 9), SliceEnd(thread, 10)});
  // The flag goes on the first packet after the clear, the process descriptor at index 6. Text
  // format lets the extra field simply be put in front of the usual descriptor text. Slice c adds
  // no descriptor, so a clear causes one new round and not a lasting repetition.
  ExpectPackets(
      in_cleared,
      {process_descriptor, thread_descriptor, SliceBegin(thread, "a", 1),
       SliceEnd(thread, 2), counter_descriptor, CounterValue(counter, 3, 4),
       "sequence_flags: 1 " + process_descriptor, counter_descriptor,
       CounterValue(counter, 5, 6), thread_descriptor,
       SliceBegin(thread, "b", 7), SliceEnd(thread, 8),
       SliceBegin(thread, "c", 9), SliceEnd(thread, 10)});
  // Still one sequence: the clear starts no new one.
  for (const TracePacket& packet : in_cleared) {
    EXPECT_EQ(packet.trusted_packet_sequence_id(),
              in_cleared[0].trusted_packet_sequence_id());
  }
  EXPECT_EQ(in_cleared[6].has_first_packet_on_sequence(), false);
}

// Long captures: many bursts of events on a few tracks, each burst flushed
// as the reader does, into sessions whose buffers hold a dozen bursts.
struct CaptureCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  TracingSession::FillPolicy policy;
  // Whether the incremental state of the sessions is cleared at intervals during the capture.
  bool clears;
  int sessions;
};

class LongCaptureTest : public TracerTest,
                        public ::testing::WithParamInterface<CaptureCase> {};

// What the trace processor would make of one session's trace.
struct CaptureReading {
  std::vector<uint64_t> event_times;  // distinct, in trace order
  size_t event_packets = 0;
  size_t undescribed_events = 0;  // packets, before the first clear kept
  size_t flags = 0;               // packets saying a clear came
};

// Reads `packets` of a capture whose events have distinct times (a slice's
// two packets share one) and whose clears came just before the events of
// `clear_times`. Fails the test for an event, after the first clear kept,
// on a track not described since the last clear, and for a flag that is
// not where a clear came (or a clear between two kept events without one).
CaptureReading ReadCapture(const std::vector<TracePacket>& packets,
                           const std::vector<uint64_t>& clear_times) {
  CaptureReading reading;
  // Uuids described since the last flag, or since the start of what was kept.
  std::set<uint64_t> described;
  bool cleared = false;       // a flag was read
  bool flag_pending = false;  // and no event since
  for (const TracePacket& packet : packets) {
    if (packet.has_sequence_flags()) {
      EXPECT_EQ(packet.sequence_flags(), 1u);
      EXPECT_TRUE(packet.has_track_descriptor());
      ++reading.flags;
      // Emptied before this packet's own descriptor is added below, since the flagged packet is
      // itself the first descriptor of the new round.
      described.clear();
      cleared = flag_pending = true;
    }
    if (packet.has_track_descriptor()) {
      const auto& track = packet.track_descriptor();
      // Checked only after a flag: before it, a ring buffer may have overwritten the parent's
      // descriptor while keeping the child's.
      if (cleared && track.has_parent_uuid()) {
        EXPECT_EQ(described.count(track.parent_uuid()), 1u);
      }
      described.insert(track.uuid());
      continue;
    }
    const uint64_t time = packet.timestamp();
    // Counts packets, so a slice adds two here and one to event_times.
    ++reading.event_packets;
    const bool on_described =
        described.count(packet.track_event().track_uuid()) == 1;
    if (cleared) {
      EXPECT_TRUE(on_described) << "event at " << time;
    } else if (!on_described) {
      ++reading.undescribed_events;
    }
    // The end of a slice shares the time of its begin. It is counted above, but must not be judged
    // again for a clear, as the begin has already consumed the flag.
    if (!reading.event_times.empty() && reading.event_times.back() == time) {
      continue;
    }
    // A clear came between the last event and this one exactly when a
    // flag did.
    const uint64_t last =
        reading.event_times.empty() ? 0 : reading.event_times.back();
    // Takes the first clear later than the last event and asks whether it came no later than this
    // one. With the last event at 60, a clear recorded as 61 and this event at 61, the answer is
    // yes; if this event were a later one still before the next clear, it would be no.
    const bool clear_between =
        std::upper_bound(clear_times.begin(), clear_times.end(), last) !=
            clear_times.end() &&
        *std::upper_bound(clear_times.begin(), clear_times.end(), last) <= time;
    // For the first event kept, with no flag before it, nothing can be said: an earlier clear may
    // have lost its flag to the ring buffer.
    if (flag_pending || !reading.event_times.empty()) {
      EXPECT_EQ(clear_between, flag_pending) << "event at " << time;
    }
    flag_pending = false;
    reading.event_times.push_back(time);
  }
  return reading;
}

TEST_P(LongCaptureTest, KeptEventsAreDescribed) {
  const CaptureCase& c = GetParam();
  TiravoPerfettoTracerTestPeer tracer;
  TracingSession::Options options;
  // Far too small for 200 bursts of 21 event packets each, so that both policies have to drop
  // chunks.
  options.buffer_size_bytes = 8 * 1024;
  options.fill_policy = c.policy;
  std::vector<std::unique_ptr<TracingSession>> sessions;
  for (int i = 0; i < c.sessions; ++i) {
    sessions.push_back(TracingSession::Start(kDataSource, options));
  }
  // Session i is cleared every kClearEvery bursts, at its own offset: a
  // few times in what a buffer holds.
  constexpr int kBursts = 200;
  constexpr int kClearEvery = 4;
  std::vector<std::vector<uint64_t>> clear_times(sessions.size());
  uint64_t time = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (size_t i = 0; i < sessions.size() && c.clears; ++i) {
      // Session 0 is cleared at bursts 4, 8, 12 and so on, session 1 at 2, 6, 10. The offset i * 4
      // / 2 reaches 4 for a third session, which no remainder of 4 can equal, so with more
      // sessions this formula has to change.
      if (burst % kClearEvery == static_cast<int>(i) * kClearEvery / 2 &&
          burst > 0) {
        sessions[i]->ClearIncrementalState();
        // The time the next event will have, as ReadCapture expects: each event increments time
        // before it uses it.
        clear_times[i].push_back(time + 1);
      }
    }
    // Each burst has 3 * (2 + 2 + 1) = 15 distinct times, so the whole capture runs from 1 to 3000
    // without a gap. The continuity check below depends on this.
    for (int64_t process = 1; process <= 3; ++process) {
      for (int64_t vd = 0; vd < 2; ++vd) {
        ++time;
        tracer.Slice(process, vd, 0, "slice", time, time);
      }
      for (const char* counter : {"c0", "c1"}) {
        ++time;
        tracer.Counter(process, 1, counter, time, time);
      }
      ++time;
      tracer.FlowBegin(process, 0, 0, "flow", time, time);
    }
    TiravoPerfettoTracer::Flush();
  }

  for (size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(absl::StrCat("session ", i));
    TracingSession& session = *sessions[i];
    const std::vector<TracePacket> packets = StopAndDecode(session);
    const CaptureReading reading = ReadCapture(packets, clear_times[i]);
    const qel_testing::TraceCheck check = qel_testing::CheckTrace(packets);
    ASSERT_FALSE(reading.event_times.empty());
    // Shows that the buffer did overflow; otherwise the checks below would say nothing about lost
    // data.
    EXPECT_GT(session.dropped_chunk_count(), 0u);
    const uint64_t first = reading.event_times.front();
    const uint64_t last = reading.event_times.back();
    // What is kept is one run of events, without a gap.
    EXPECT_EQ(last - first + 1, reading.event_times.size());
    if (c.policy == TracingSession::FillPolicy::kRingBuffer) {
      // The newest: the last burst.
      EXPECT_EQ(last, time);
      EXPECT_GT(first, 1u);
      // A ring loses data only by overwriting old chunks, so the two counts agree.
      EXPECT_EQ(session.overwritten_chunk_count(),
                session.dropped_chunk_count());
    } else {
      // The oldest, and nothing after the first chunk refused.
      EXPECT_EQ(first, 1u);
      EXPECT_LT(last, time);
      EXPECT_EQ(session.overwritten_chunk_count(), 0u);
      // The descriptors were written at the start, ahead of their events, and that is the part a
      // discarding buffer keeps.
      EXPECT_EQ(reading.undescribed_events, 0u);
    }
    // What the trace processor reads of it: all that a discarding buffer
    // kept; of a ring that wrapped, all but the counters before the first
    // clear kept (at most a clear period's), or nothing without clears.
    EXPECT_EQ(check.events, reading.event_packets);
    if (c.policy == TracingSession::FillPolicy::kDiscard) {
      EXPECT_EQ(check.readable_events, check.events);
    } else if (c.clears) {
      // The bound is 4 bursts of 3 processes with 2 counters, 24 values: the most that can lie
      // before the first clear kept. The strict check after it shows that some were indeed
      // unreadable.
      EXPECT_GE(check.readable_events + kClearEvery * 3 * 2, check.events);
      EXPECT_LT(check.readable_events, check.events);
    } else {
      EXPECT_EQ(check.readable_events, 0u);
    }
    if (!c.clears) {
      EXPECT_EQ(reading.flags, 0u);
      // A ring without clears has lost the descriptors of what it kept.
      if (c.policy == TracingSession::FillPolicy::kRingBuffer) {
        // Each descriptor was written once, near the start, and has been overwritten since, so no
        // kept event has one.
        EXPECT_EQ(reading.undescribed_events, reading.event_packets);
      }
    } else {
      EXPECT_GT(reading.flags, 0u);
    }
  }
}

// Two sessions appear only together with clears, to check that their different clear offsets do
// not affect each other.
INSTANTIATE_TEST_SUITE_P(
    PoliciesClearsAndSessions, LongCaptureTest,
    ::testing::Values(
        CaptureCase{"RingOneSession", TracingSession::FillPolicy::kRingBuffer,
                    false, 1},
        CaptureCase{"RingClearedOneSession",
                    TracingSession::FillPolicy::kRingBuffer, true, 1},
        CaptureCase{"RingClearedTwoSessions",
                    TracingSession::FillPolicy::kRingBuffer, true, 2},
        CaptureCase{"DiscardOneSession", TracingSession::FillPolicy::kDiscard,
                    false, 1},
        CaptureCase{"DiscardClearedOneSession",
                    TracingSession::FillPolicy::kDiscard, true, 1},
        CaptureCase{"DiscardClearedTwoSessions",
                    TracingSession::FillPolicy::kDiscard, true, 2}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) {
      return info.param.name;
    });

// A counter whose name leaves no room for its track's descriptor is
// refused before anything is written, track or descriptor; the next
// counter of a fitting name is written whole.
TEST_F(TracerTest, ACounterNameThatLeavesNoRoomIsRefused) {
  const size_t size = protozero::proto_utils::kMaxMessageLength;
  // Pages never touched cost nothing.
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // Only the first 20 bytes are written. They form the fitting name below, and the rest of the
  // mapping serves just to make the view long.
  std::memset(map, 'n', 20);
  const absl::string_view huge(static_cast<const char*>(map), size);
  TiravoPerfettoTracerTestPeer tracer;
  auto session = TracingSession::Start(kDataSource);
  tracer.Counter(5, 0, huge, 1, 2);
  tracer.Counter(5, 0, huge.substr(0, 20), 3, 4);
  const std::vector<TracePacket> packets = StopAndDecode(*session);
  munmap(map, size);

  // Process descriptor, counter descriptor and value, all for the second call; a leftover from the
  // refused one would raise the count.
  ASSERT_EQ(packets.size(), 3u);
  const uint64_t process = packets[0].track_descriptor().uuid();
  const uint64_t counter = packets[1].track_descriptor().uuid();
  ExpectPackets(packets,
                {ProcessDescriptor(process, 5),
                 CounterDescriptor(counter, process, 0, std::string(20, 'n')),
                 CounterValue(counter, 3, 4)});
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
