// Writer of perfetto.protos.ThreadDescriptor.
#ifndef PROTOS_PERFETTO_TRACE_TRACK_EVENT_THREAD_DESCRIPTOR_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACK_EVENT_THREAD_DESCRIPTOR_PBZERO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "perfetto/protozero/message.h"

namespace perfetto::protos::pbzero {

// Writes a thread's pid, tid and name as fields appended in call order, normally into the child
// that TrackDescriptor::set_thread opens.
class ThreadDescriptor : public ::protozero::Message {
 public:
  enum : int32_t {
    kPidFieldNumber = 1,
    kTidFieldNumber = 2,
    kThreadNameFieldNumber = 5,
  };

  void set_pid(int32_t value) { AppendInt32(kPidFieldNumber, value); }
  // Wider than the pid: a tid of 4294967296 (2^32) keeps its value here, while an int32_t
  // parameter could not hold it.
  void set_tid(int64_t value) { AppendInt64(kTidFieldNumber, value); }
  void set_thread_name(const char* data, size_t size) {
    AppendBytes(kThreadNameFieldNumber, data, size);
  }
  void set_thread_name(const std::string& value) {
    AppendString(kThreadNameFieldNumber, value);
  }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACK_EVENT_THREAD_DESCRIPTOR_PBZERO_H_
