// Writer of perfetto.protos.TrackDescriptor.
#ifndef PROTOS_PERFETTO_TRACE_TRACK_EVENT_TRACK_DESCRIPTOR_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACK_EVENT_TRACK_DESCRIPTOR_PBZERO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "perfetto/protozero/message.h"
#include "protos/perfetto/trace/track_event/counter_descriptor.pbzero.h"
#include "protos/perfetto/trace/track_event/process_descriptor.pbzero.h"
#include "protos/perfetto/trace/track_event/thread_descriptor.pbzero.h"

namespace perfetto::protos::pbzero {

// Writes one track: its uuid, name and parent link, plus process, thread or counter details. The
// plain setters append a field directly, while set_process, set_thread and set_counter open a
// child message that the caller fills through the returned pointer. A message tracks one open
// child at a time, so finish one before starting the next.
class TrackDescriptor : public ::protozero::Message {
 public:
  enum : int32_t {
    kUuidFieldNumber = 1,
    kNameFieldNumber = 2,
    kProcessFieldNumber = 3,
    kThreadFieldNumber = 4,
    kParentUuidFieldNumber = 5,
    kCounterFieldNumber = 8,
  };

  void set_uuid(uint64_t value) { AppendVarInt(kUuidFieldNumber, value); }
  void set_name(const char* data, size_t size) {
    AppendBytes(kNameFieldNumber, data, size);
  }
  void set_name(const std::string& value) {
    AppendString(kNameFieldNumber, value);
  }
  // The pointer is for filling the child now, not for keeping: once EndNestedMessage has finalized
  // the child, the parent no longer refers to it.
  ProcessDescriptor* set_process() {
    return BeginNestedMessage<ProcessDescriptor>(kProcessFieldNumber);
  }
  ThreadDescriptor* set_thread() {
    return BeginNestedMessage<ThreadDescriptor>(kThreadFieldNumber);
  }
  // Links to another track by that track's uuid; nothing here checks that such a track was ever
  // described.
  void set_parent_uuid(uint64_t value) {
    AppendVarInt(kParentUuidFieldNumber, value);
  }
  CounterDescriptor* set_counter() {
    return BeginNestedMessage<CounterDescriptor>(kCounterFieldNumber);
  }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACK_EVENT_TRACK_DESCRIPTOR_PBZERO_H_
