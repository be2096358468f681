// The QelPerfettoTracerInterface handed to the core reader: stateless, every
// operation forwards unchanged to the process-wide TiravoPerfettoTracer.
//
//   std::unique_ptr<QelPerfettoTracerInterface> tracer(
//       new QelPerfettoTracerAdapter());
//   tracer->Init("Tiravo Firmware", "tiravo.firmware");
#ifndef PORT_TRACER_QEL_PERFETTO_TRACER_ADAPTER_H_
#define PORT_TRACER_QEL_PERFETTO_TRACER_ADAPTER_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "port/tracer/qel_perfetto_tracer_interface.h"

namespace hardware::vorels::qel::utils {

// Owns no writer, so destroying an adapter leaves the process-wide one and its tracks in place.
class QelPerfettoTracerAdapter : public QelPerfettoTracerInterface {
 public:
  ~QelPerfettoTracerAdapter() override {}

  void Init(absl::string_view name,
            absl::string_view data_source_name) override;
  // Outside common-track mode, the process key and virtual_device_id * 256 + core choose the
  // thread track: device 2 on core 3 gives 515. The begin and end events are written together or,
  // when the name does not fit, not at all.
  void EmitTrace(int64_t process_key, int64_t virtual_device_id, int8_t core,
                 absl::string_view name, uint64_t start_time_ns,
                 uint64_t end_time_ns) override;
  void EmitCounter(int64_t process_key, int8_t core, absl::string_view name,
                   uint64_t value, uint64_t time_ns) override;
  void EmitBlockCounter(int64_t process_key, int8_t core, CounterBlockId id,
                        uint64_t value, uint64_t time_ns) override;
  // Lands on the same thread track as an EmitTrace with the same process key, device and core.
  void EmitFlowBegin(int64_t process_key, int64_t virtual_device_id,
                     int8_t core, absl::string_view name, uint64_t flow_id,
                     uint64_t time_ns) override;
  void EmitFlowEnd(int64_t process_key, int64_t virtual_device_id, int8_t core,
                   absl::string_view name, uint64_t flow_id,
                   uint64_t time_ns) override;
  // Also logs and resets the count of events dropped at the track limit.
  void Flush() override;
};

}  // namespace hardware::vorels::qel::utils

#endif  // PORT_TRACER_QEL_PERFETTO_TRACER_ADAPTER_H_
