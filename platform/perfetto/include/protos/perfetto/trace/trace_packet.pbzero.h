// Writer of perfetto.protos.TracePacket. `trusted_packet_sequence_id` and
// `previous_packet_dropped` are the tracing service's to write (it appends
// them after the producer's bytes), so they have no setter here.
#ifndef PROTOS_PERFETTO_TRACE_TRACE_PACKET_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACE_PACKET_PBZERO_H_

#include <cstdint>

#include "perfetto/protozero/message.h"
#include "protos/perfetto/trace/track_event/track_descriptor.pbzero.h"
#include "protos/perfetto/trace/track_event/track_event.pbzero.h"

namespace perfetto::protos::pbzero {

class TracePacket : public ::protozero::Message {
 public:
  enum : int32_t {
    kTimestampFieldNumber = 8,
    kTrustedPacketSequenceIdFieldNumber = 10,
    kTrackEventFieldNumber = 11,
    // uint32 bit mask; 1: packets of this sequence were lost before this one.
    kPreviousPacketDroppedFieldNumber = 42,
    kTrackDescriptorFieldNumber = 60,
    kFirstPacketOnSequenceFieldNumber = 87,
  };

  void set_timestamp(uint64_t value) {
    AppendVarInt(kTimestampFieldNumber, value);
  }
  TrackEvent* set_track_event() {
    return BeginNestedMessage<TrackEvent>(kTrackEventFieldNumber);
  }
  TrackDescriptor* set_track_descriptor() {
    return BeginNestedMessage<TrackDescriptor>(kTrackDescriptorFieldNumber);
  }
  void set_first_packet_on_sequence(bool value) {
    AppendVarInt(kFirstPacketOnSequenceFieldNumber, value ? 1 : 0);
  }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACE_PACKET_PBZERO_H_
