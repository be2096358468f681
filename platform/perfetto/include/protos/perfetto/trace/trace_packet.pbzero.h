// Writer of perfetto.protos.TracePacket. `trusted_packet_sequence_id` is the
// tracing service's to write, so it has no setter here.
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
    kTrackDescriptorFieldNumber = 60,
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
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACE_PACKET_PBZERO_H_
