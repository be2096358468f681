// Writer of perfetto.protos.ThreadDescriptor.
#ifndef PROTOS_PERFETTO_TRACE_TRACK_EVENT_THREAD_DESCRIPTOR_PBZERO_H_
#define PROTOS_PERFETTO_TRACE_TRACK_EVENT_THREAD_DESCRIPTOR_PBZERO_H_

#include <cstdint>

#include "perfetto/protozero/message.h"

namespace perfetto::protos::pbzero {

class ThreadDescriptor : public ::protozero::Message {
 public:
  enum : int32_t {
    kPidFieldNumber = 1,
    kTidFieldNumber = 2,
  };

  void set_pid(int32_t value) { AppendInt32(kPidFieldNumber, value); }
  void set_tid(int64_t value) { AppendInt64(kTidFieldNumber, value); }
};

}  // namespace perfetto::protos::pbzero

#endif  // PROTOS_PERFETTO_TRACE_TRACK_EVENT_THREAD_DESCRIPTOR_PBZERO_H_
