// Writer of perfetto.protos.TrackEvent.
#ifndef PROTOS_PERFETTO_TRACE_TRACK_EVENT_TRACK_EVENT_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACK_EVENT_TRACK_EVENT_PBZERO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "perfetto/protozero/message.h"

namespace perfetto::protos::pbzero {

// Writes one track event: its type, the track it belongs to, and optional categories, name,
// counter value and flow ids. Setters append straight away and check nothing, so the caller must
// pair a type with the fields it needs, such as TYPE_COUNTER with a counter value.
class TrackEvent : public ::protozero::Message {
 public:
  enum Type : int32_t {
    TYPE_UNSPECIFIED = 0,
    TYPE_SLICE_BEGIN = 1,
    TYPE_SLICE_END = 2,
    TYPE_INSTANT = 3,
    TYPE_COUNTER = 4,
  };
  // Numbers up to 15 fit a one-byte tag, higher ones here take two: type gives 9 << 3 | 0 = 72,
  // categories 22 << 3 | 2 = 178, past the 127 one varint byte holds.
  enum : int32_t {
    kTypeFieldNumber = 9,
    kTrackUuidFieldNumber = 11,
    kCategoriesFieldNumber = 22,
    kNameFieldNumber = 23,
    kCounterValueFieldNumber = 30,
    kFlowIdsFieldNumber = 47,
    kTerminatingFlowIdsFieldNumber = 48,
  };

  void set_type(Type value) { AppendInt32(kTypeFieldNumber, value); }
  void set_track_uuid(uint64_t value) {
    AppendVarInt(kTrackUuidFieldNumber, value);
  }
  // Each call adds another element, so an event in two categories takes two calls.
  void add_categories(const char* data, size_t size) {
    AppendBytes(kCategoriesFieldNumber, data, size);
  }
  void add_categories(const std::string& value) {
    AppendString(kCategoriesFieldNumber, value);
  }
  void set_name(const char* data, size_t size) {
    AppendBytes(kNameFieldNumber, data, size);
  }
  void set_name(const std::string& value) {
    AppendString(kNameFieldNumber, value);
  }
  void set_counter_value(int64_t value) {
    AppendInt64(kCounterValueFieldNumber, value);
  }
  // One element per call, not packed.
  void add_flow_ids(uint64_t value) {
    AppendFixed64(kFlowIdsFieldNumber, value);
  }
  void add_terminating_flow_ids(uint64_t value) {
    AppendFixed64(kTerminatingFlowIdsFieldNumber, value);
  }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACK_EVENT_TRACK_EVENT_PBZERO_H_
