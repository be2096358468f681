/*
 * Checks that TrackEventEncoder produces, byte for byte, the packet that perfetto's own pbzero
 * writer produces. One Event value feeds both sides: Pbzero serializes it into the expected
 * string, and Encode passes it to the encoder method for its kind, whose result is then read
 * through data() and size(). Further tests reuse one encoder to check that a call replaces the
 * previous packet and that a refused name leaves the size at zero.
 */
#include "port/tracer/track_event_encoder.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "perfetto/protozero/scattered_heap_buffer.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"
#include "protos/perfetto/trace/track_event/track_event.pbzero.h"

namespace hardware::vorels::qel::utils {
namespace {

using ::perfetto::protos::pbzero::TracePacket;
using ::perfetto::protos::pbzero::TrackEvent;

enum class Kind { kSliceBegin, kSliceEnd, kCounter, kFlowBegin, kFlowEnd };

// One input for both serializers. Slices ignore value, and slice ends and counters ignore name, so
// the table below fills those cells with 0 or an empty string.
struct Event {
  Kind kind;
  uint64_t time_ns;
  uint64_t track_uuid;
  std::string name;
  uint64_t value;  // counter value or flow id
};

// The packet as the pbzero messages write it, fields in the writer's order.
std::string Pbzero(const Event& e) {
  protozero::HeapBuffered<TracePacket> packet;
  packet->set_timestamp(e.time_ns);
  TrackEvent* event = packet->set_track_event();
  event->add_categories("QEL", 3);
  switch (e.kind) {
    case Kind::kSliceBegin:
      // Protobuf readers accept fields in any order, but the tests compare raw bytes, so the order
      // of these setters matters: here the name goes first, while the flow case writes it after
      // the type and the track.
      event->set_name(e.name);
      event->set_type(TrackEvent::TYPE_SLICE_BEGIN);
      event->set_track_uuid(e.track_uuid);
      break;
    case Kind::kSliceEnd:
      event->set_type(TrackEvent::TYPE_SLICE_END);
      event->set_track_uuid(e.track_uuid);
      break;
    case Kind::kCounter:
      event->set_type(TrackEvent::TYPE_COUNTER);
      event->set_track_uuid(e.track_uuid);
      // The bits are reinterpreted, not clamped: ~uint64_t{0} becomes -1 and 1 << 63 becomes the
      // smallest int64_t.
      event->set_counter_value(static_cast<int64_t>(e.value));
      break;
    case Kind::kFlowBegin:
    case Kind::kFlowEnd:
      event->set_type(TrackEvent::TYPE_INSTANT);
      event->set_track_uuid(e.track_uuid);
      event->set_name(e.name);
      // Both flow kinds are instants and differ only in the field that carries the id.
      if (e.kind == Kind::kFlowBegin) {
        event->add_flow_ids(e.value);
      } else {
        event->add_terminating_flow_ids(e.value);
      }
      break;
  }
  // Finalize closes the nested track event and yields the total size, so it has to come before the
  // bytes are read.
  const size_t size = packet.Finalize();
  return std::string(reinterpret_cast<const char*>(packet.data()), size);
}

bool Encode(TrackEventEncoder& encoder, const Event& e) {
  const EncodedTrackUuid track(e.track_uuid);
  switch (e.kind) {
    case Kind::kSliceBegin:
      return encoder.SliceBegin(e.time_ns, track, e.name);
    case Kind::kSliceEnd:
      return encoder.SliceEnd(e.time_ns, track);
    case Kind::kCounter:
      return encoder.Counter(e.time_ns, track, static_cast<int64_t>(e.value));
    case Kind::kFlowBegin:
    case Kind::kFlowEnd:
      return encoder.Flow(e.kind == Kind::kFlowBegin, e.time_ns, track, e.name,
                          e.value);
  }
  // Reached only when kind holds none of the enumerators; the caller's ASSERT_TRUE then fails.
  return false;
}

TEST(TrackEventEncoderTest, WritesThePbzeroBytesOfEachEvent) {
  const std::string long_name(300, 'n');  // a two-byte length
  // Varints carry seven bits a byte, so 20000, being above 16383, needs a three-byte name length.
  const std::string huge_name(20000, 'h');
  const std::vector<Event> events = {
      {Kind::kSliceBegin, 1000, 0x123456789ABCDEF, "dsp_kernel", 0},
      {Kind::kSliceBegin, 0, 1, "", 0},
      {Kind::kSliceBegin, ~uint64_t{0}, (uint64_t{1} << 63) - 1, long_name, 0},
      {Kind::kSliceEnd, 1500, 0x123456789ABCDEF, "", 0},
      {Kind::kSliceEnd, 0, 0, "", 0},
      {Kind::kCounter, 77, 0x1000, "", 17},
      {Kind::kCounter, 77, 0x1000, "", 0},
      {Kind::kCounter, 77, 0x1000, "", ~uint64_t{0}},  // -1 in the int64 field
      {Kind::kCounter, 77, 0x1000, "", uint64_t{1} << 63},
      {Kind::kFlowBegin, 5, 42, "request", 0x0003000200000000ull},
      {Kind::kFlowEnd, 5, 42, "request", 0x0003000200000000ull},
      {Kind::kFlowBegin, 5, 42, "", 0},
      {Kind::kFlowEnd, 5, 42, huge_name, ~uint64_t{0}},
  };
  // One encoder serves all rows, so leftovers of an earlier, longer packet would show up as a
  // mismatch too.
  TrackEventEncoder encoder;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(absl::StrCat("event ", i));
    ASSERT_TRUE(Encode(encoder, events[i]));
    // Packets can contain zero bytes, hence the explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoder.data()),
                          encoder.size()),
              Pbzero(events[i]));
  }
}

TEST(TrackEventEncoderTest, AShorterEventAfterALongerOneReplacesIt) {
  TrackEventEncoder encoder;
  ASSERT_TRUE(
      encoder.SliceBegin(1, EncodedTrackUuid(2), std::string(1000, 'x')));
  ASSERT_TRUE(encoder.SliceEnd(3, EncodedTrackUuid(4)));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoder.data()),
                        encoder.size()),
            Pbzero({Kind::kSliceEnd, 3, 4, "", 0}));
}

TEST(TrackEventEncoderTest, ANameTooLargeForAPacketIsRefused) {
  TrackEventEncoder encoder;
  const EncodedTrackUuid track(2);
  // This success makes the size nonzero first, so the zero below shows that a refusal drops the
  // old packet.
  ASSERT_TRUE(encoder.Counter(1, track, 3));
  // Only the size is read before the refusal.
  const absl::string_view too_large(
      "x", protozero::proto_utils::kMaxMessageLength + 1);
  EXPECT_FALSE(encoder.SliceBegin(1, track, too_large));
  EXPECT_EQ(encoder.size(), 0u);
  EXPECT_FALSE(encoder.Flow(true, 1, track, too_large, 4));
  EXPECT_EQ(encoder.size(), 0u);
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
