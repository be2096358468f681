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
  // Bits of sequence_flags.
  enum SequenceFlags : uint32_t {
    SEQ_UNSPECIFIED = 0,
    // This packet and later ones on the sequence refer to nothing written
    // before it.
    SEQ_INCREMENTAL_STATE_CLEARED = 1,
    // The packet needs state written earlier on its sequence.
    SEQ_NEEDS_INCREMENTAL_STATE = 2,
  };

  enum : int32_t {
    kTimestampFieldNumber = 8,
    kTrustedPacketSequenceIdFieldNumber = 10,
    kTrackEventFieldNumber = 11,
    kSequenceFlagsFieldNumber = 13,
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
  void set_sequence_flags(uint32_t value) {
    AppendVarInt(kSequenceFlagsFieldNumber, value);
  }
  void set_first_packet_on_sequence(bool value) {
    AppendVarInt(kFirstPacketOnSequenceFieldNumber, value ? 1 : 0);
  }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACE_PACKET_PBZERO_H_
