// Writer of perfetto.protos.CounterDescriptor.
#ifndef PROTOS_PERFETTO_TRACE_TRACK_EVENT_COUNTER_DESCRIPTOR_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACK_EVENT_COUNTER_DESCRIPTOR_PBZERO_H_

#include <cstdint>

#include "perfetto/protozero/message.h"

namespace perfetto::protos::pbzero {

// Writes a counter track's type and unit, each setter appending its field to the message at once.
class CounterDescriptor : public ::protozero::Message {
 public:
  enum BuiltinCounterType : int32_t {
    COUNTER_UNSPECIFIED = 0,
  };
  enum Unit : int32_t {
    UNIT_UNSPECIFIED = 0,
    UNIT_TIME_NS = 1,
    UNIT_COUNT = 2,
    UNIT_SIZE_BYTES = 3,
  };
  // These numbers are the wire format: readers find a field by its number, so changing one makes
  // existing readers skip or misread it.
  enum : int32_t {
    kTypeFieldNumber = 1,
    kUnitFieldNumber = 3,
  };

  // Written even when the value is 0.
  void set_type(BuiltinCounterType value) {
    AppendInt32(kTypeFieldNumber, value);
  }
  // Protobuf readers keep the last value of a singular field, so a second call wins although both
  // stay in the bytes.
  void set_unit(Unit value) { AppendInt32(kUnitFieldNumber, value); }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACK_EVENT_COUNTER_DESCRIPTOR_PBZERO_H_
