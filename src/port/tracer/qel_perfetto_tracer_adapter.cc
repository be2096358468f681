/*
 * Hands each tracer call to the static TiravoPerfettoTracer operation of the same name, with the
 * arguments in the same order. Since the adapter keeps nothing between calls, several adapters
 * feed one writer and share its tracks, and the interface's rule of one thread at a time covers
 * them together.
 */
#include "port/tracer/qel_perfetto_tracer_adapter.h"

#include "port/tracer/tiravo_perfetto_tracer.h"

namespace hardware::vorels::qel::utils {

void QelPerfettoTracerAdapter::Init(absl::string_view name,
                                    absl::string_view data_source_name) {
  // Must come before the first Emit: an Emit that finds no writer constructs it with empty names,
  // and that single instance is never rebuilt.
  TiravoPerfettoTracer::Init(name, data_source_name);
}

void QelPerfettoTracerAdapter::EmitTrace(int64_t process_key,
                                         int64_t virtual_device_id, int8_t core,
                                         absl::string_view name,
                                         uint64_t start_time_ns,
                                         uint64_t end_time_ns) {
  TiravoPerfettoTracer::EmitTrace(process_key, virtual_device_id, core, name,
                                  start_time_ns, end_time_ns);
}

void QelPerfettoTracerAdapter::EmitCounter(int64_t process_key, int8_t core,
                                           absl::string_view name,
                                           uint64_t value, uint64_t time_ns) {
  // A value above 2^63 - 1 is recorded as negative, because the trace's counter field is a signed
  // 64-bit integer.
  TiravoPerfettoTracer::EmitCounter(process_key, core, name, value, time_ns);
}

void QelPerfettoTracerAdapter::EmitBlockCounter(int64_t process_key,
                                                int8_t core, CounterBlockId id,
                                                uint64_t value,
                                                uint64_t time_ns) {
  // Passing the id on lets the writer find a known counter by its packed id; the interface's
  // default would build the name string for every value.
  TiravoPerfettoTracer::EmitBlockCounter(process_key, core, id, value, time_ns);
}

void QelPerfettoTracerAdapter::EmitFlowBegin(
    int64_t process_key, int64_t virtual_device_id, int8_t core,
    absl::string_view name, uint64_t flow_id, uint64_t time_ns) {
  TiravoPerfettoTracer::EmitFlowBegin(process_key, virtual_device_id, core,
                                      name, flow_id, time_ns);
}

void QelPerfettoTracerAdapter::EmitFlowEnd(int64_t process_key,
                                           int64_t virtual_device_id,
                                           int8_t core, absl::string_view name,
                                           uint64_t flow_id, uint64_t time_ns) {
  TiravoPerfettoTracer::EmitFlowEnd(process_key, virtual_device_id, core, name,
                                    flow_id, time_ns);
}

void QelPerfettoTracerAdapter::Flush() { TiravoPerfettoTracer::Flush(); }

}  // namespace hardware::vorels::qel::utils
