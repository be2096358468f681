// The core telemetry reader's view of the trace writer.
//
// Times are nanoseconds of the boot-time clock. `process_key` and
// `virtual_device_id` come from the firmware's workload context, `core` is
// the index of the telemetry buffer the event came from (0-5). Names are
// views into the packet payload: exactly `size()` bytes, not NUL-terminated,
// valid only for the call. No operation reports a failure. Implementations
// need not be thread-safe: one thread calls them at a time.
#ifndef PORT_TRACER_QEL_PERFETTO_TRACER_INTERFACE_H_
#define PORT_TRACER_QEL_PERFETTO_TRACER_INTERFACE_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

namespace hardware::vorels::qel::utils {

// The ids that name one counter of a counter-block packet.
struct CounterBlockId {
  uint8_t counter_id;
  uint8_t sub_id_0;
  uint16_t sub_id_1;

  // The three ids in one word: equal words, equal ids.
  uint32_t Packed() const {
    return uint32_t{counter_id} | uint32_t{sub_id_0} << 8 |
           uint32_t{sub_id_1} << 16;
  }
};

// The counter name of `id`: "Counter <counter id> - <sub id 0>:<sub id 1>",
// in decimal.
std::string CounterBlockName(CounterBlockId id);

class QelPerfettoTracerInterface {
 public:
  virtual ~QelPerfettoTracerInterface() = default;

  // Connects to the system tracing service and registers the data source
  // `data_source_name`. `name` identifies the writer.
  virtual void Init(absl::string_view name,
                    absl::string_view data_source_name) = 0;

  // A complete slice from `start_time_ns` to `end_time_ns`.
  virtual void EmitTrace(int64_t process_key, int64_t virtual_device_id,
                         int8_t core, absl::string_view name,
                         uint64_t start_time_ns, uint64_t end_time_ns) = 0;

  // One value of the counter `name` of `core`.
  virtual void EmitCounter(int64_t process_key, int8_t core,
                           absl::string_view name, uint64_t value,
                           uint64_t time_ns) = 0;

  // EmitCounter of the counter named CounterBlockName(`id`). A writer may
  // find a counter it has seen before by `id` alone, without the name.
  virtual void EmitBlockCounter(int64_t process_key, int8_t core,
                                CounterBlockId id, uint64_t value,
                                uint64_t time_ns) {
    EmitCounter(process_key, core, CounterBlockName(id), value, time_ns);
  }

  // Instant events that start and end the flow `flow_id`; a begin and an
  // end with the same id are joined in the trace.
  virtual void EmitFlowBegin(int64_t process_key, int64_t virtual_device_id,
                             int8_t core, absl::string_view name,
                             uint64_t flow_id, uint64_t time_ns) = 0;
  virtual void EmitFlowEnd(int64_t process_key, int64_t virtual_device_id,
                           int8_t core, absl::string_view name,
                           uint64_t flow_id, uint64_t time_ns) = 0;

  // Commits what was written so far to the tracing service; does not wait.
  virtual void Flush() = 0;
};

}  // namespace hardware::vorels::qel::utils

#endif  // PORT_TRACER_QEL_PERFETTO_TRACER_INTERFACE_H_
