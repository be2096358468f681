// Writer of perfetto.protos.ProcessDescriptor.
#ifndef PROTOS_PERFETTO_TRACE_TRACK_EVENT_PROCESS_DESCRIPTOR_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACK_EVENT_PROCESS_DESCRIPTOR_PBZERO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "perfetto/protozero/message.h"

namespace perfetto::protos::pbzero {

// Writes the pid and name of a process as fields appended in call order, normally into the child
// that TrackDescriptor::set_process opens.
class ProcessDescriptor : public ::protozero::Message {
 public:
  enum : int32_t {
    kPidFieldNumber = 1,
    kProcessNameFieldNumber = 6,
  };

  void set_pid(int32_t value) { AppendInt32(kPidFieldNumber, value); }
  // The length is explicit, so the name needs no terminating null and can be a slice of a longer
  // string.
  void set_process_name(const char* data, size_t size) {
    AppendBytes(kProcessNameFieldNumber, data, size);
  }
  void set_process_name(const std::string& value) {
    AppendString(kProcessNameFieldNumber, value);
  }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACK_EVENT_PROCESS_DESCRIPTOR_PBZERO_H_
