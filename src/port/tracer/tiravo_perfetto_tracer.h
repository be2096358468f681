// The trace writer: firmware slices, counters and flows as track events on
// tracks of its own, through the data source TiravoDataSource.
//
// Track tree (uuids in parentheses):
//   process "qel_application_<key>" (random)        one per process key
//     thread "vd_id_<vd>_physical_core_id_<core>"   one per (vd, core),
//            (process uuid + 1 + vd * 256 + core)   holds slices and flows
//     counter "QEL_CORE_<core>_<name>" (random)     one per (core, name)
// In common-track mode ("vendor.qel.telemetry_common_track" true) one
// process track (uuid 0xFFFFFFF, key 65535) holds one random-uuid thread
// track per core and one counter track per (core, name); process keys and
// virtual-device ids do not select tracks.
//
// Process and thread descriptors share one pid, the low 31 bits of the
// process uuid; a thread's tid is its thread key, vd * 256 + core (in
// common-track mode, the core), and its thread_name the track's name.
//
// Every tracing session gets a track's descriptor (and its parent's) before
// the first event it receives on that track. Counter events, and every
// event in common-track mode, are written for cores 0-5 only; others are
// dropped. At most kMaxTracks tracks exist; events that would need more are
// dropped (one WARNING when the limit is reached, then one per Flush with
// the number dropped since the last), as are events whose derived thread
// uuid is another track's.
//
// One writer per process, never destroyed. Not thread-safe: one thread at a
// time calls the Emit operations and Flush.
#ifndef PORT_TRACER_TIRAVO_PERFETTO_TRACER_H_
#define PORT_TRACER_TIRAVO_PERFETTO_TRACER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/random/random.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "perfetto/protozero/scattered_heap_buffer.h"
#include "perfetto/tracing.h"
#include "port/tracer/qel_perfetto_tracer_interface.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"

namespace hardware::vorels::qel::utils {

// Per tracing session and writer sequence: the tracks whose descriptors the
// sequence has written.
struct TiravoIncrementalState {
  absl::flat_hash_set<uint64_t> described_tracks;
};

struct TiravoDataSourceTraits : public perfetto::DefaultDataSourceTraits {
  using IncrementalStateType = TiravoIncrementalState;
};

class TiravoDataSource
    : public perfetto::DataSource<TiravoDataSource, TiravoDataSourceTraits> {};

}  // namespace hardware::vorels::qel::utils

PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(
    hardware::vorels::qel::utils::TiravoDataSource,
    hardware::vorels::qel::utils::TiravoDataSourceTraits);

namespace hardware::vorels::qel::utils {

class TiravoPerfettoTracer {
 public:
  // Cores with per-core tables: the six telemetry buffers.
  static constexpr int kNumCores = 6;
  static constexpr uint64_t kCommonProcessUuid = 0xFFFFFFF;
  static constexpr int64_t kCommonProcessKey = 0xFFFF;
  static constexpr size_t kMaxTracks = 16384;

  // The process-wide writer, constructed by the first call with its
  // arguments: it initialises tracing with the system backend, registers
  // TiravoDataSource under `data_source_name` and reads common-track mode.
  // Later calls ignore their arguments.
  static TiravoPerfettoTracer& GetInstance(absl::string_view name,
                                           absl::string_view data_source_name);

  // GetInstance, then logs at INFO (on every call) that tracing will be
  // enabled shortly.
  // Defined here: its line is the header's.
  static void Init(absl::string_view name, absl::string_view data_source_name) {
    GetInstance(name, data_source_name);
    LOG(INFO) << "Initialized Perfetto, it will take about ~4ms for the "
                 "tracing to be enabled";
  }

  // The operations of QelPerfettoTracerInterface. They construct the writer
  // with empty names if no Init came first.
  static void EmitTrace(int64_t process_key, int64_t virtual_device_id,
                        int8_t core, absl::string_view name,
                        uint64_t start_time_ns, uint64_t end_time_ns);
  static void EmitCounter(int64_t process_key, int8_t core,
                          absl::string_view name, uint64_t value,
                          uint64_t time_ns);
  static void EmitBlockCounter(int64_t process_key, int8_t core,
                               CounterBlockId id, uint64_t value,
                               uint64_t time_ns);
  static void EmitFlowBegin(int64_t process_key, int64_t virtual_device_id,
                            int8_t core, absl::string_view name,
                            uint64_t flow_id, uint64_t time_ns);
  static void EmitFlowEnd(int64_t process_key, int64_t virtual_device_id,
                          int8_t core, absl::string_view name, uint64_t flow_id,
                          uint64_t time_ns);

  // Reports the events dropped at the track limit since the last Flush,
  // then asks every active instance to commit what it has; does not wait.
  static void Flush();

  TiravoPerfettoTracer(const TiravoPerfettoTracer&) = delete;
  TiravoPerfettoTracer& operator=(const TiravoPerfettoTracer&) = delete;

 private:
  friend class TiravoPerfettoTracerTestPeer;

  using CounterMap = absl::flat_hash_map<std::string, uint64_t>;
  // CounterBlockId::Packed to the uuid of the track that CounterMap holds
  // under the id's name.
  using BlockCounterMap = absl::flat_hash_map<uint32_t, uint64_t>;

  struct ProcessTrackInfo {
    uint64_t uuid = 0;
    absl::flat_hash_map<int32_t, uint64_t> threads;
    std::array<CounterMap, kNumCores> counters;
    std::array<BlockCounterMap, kNumCores> block_counters;
  };

  // What a track's descriptor holds, kept so that every session can be
  // given it.
  struct TrackRecord {
    enum class Kind { kProcess, kThread, kCounter };
    Kind kind;
    uint64_t parent_uuid;       // 0 for process tracks
    int64_t process_key;        // process tracks
    int64_t virtual_device_id;  // thread tracks
    int8_t core;                // thread and counter tracks
    std::string counter_name;   // counter tracks: the descriptor's name
  };

  TiravoPerfettoTracer(absl::string_view name,
                       absl::string_view data_source_name);

  void AddSlice(int64_t process_key, int64_t virtual_device_id, int8_t core,
                absl::string_view name, uint64_t start_time_ns,
                uint64_t end_time_ns);
  void AddCounter(int64_t process_key, int8_t core, absl::string_view name,
                  uint64_t value, uint64_t time_ns);
  void AddBlockCounter(int64_t process_key, int8_t core, CounterBlockId id,
                       uint64_t value, uint64_t time_ns);
  void AddFlow(bool begin, int64_t process_key, int64_t virtual_device_id,
               int8_t core, absl::string_view name, uint64_t flow_id,
               uint64_t time_ns);

  // What a track lookup gives for an event that is to be dropped (and what
  // a track not made yet holds); no track has this uuid.
  static constexpr uint64_t kNoTrack = 0;

  // Track resolution: the track's uuid, created on first use; kNoTrack when
  // the event is to be dropped.
  uint64_t NewTrackUuid();
  uint64_t EnsureProcessTrack(int64_t process_key);
  // The shared process track of the common-track mode.
  uint64_t EnsureCommonProcessTrack();
  uint64_t GetThreadTrack(int64_t process_key, int64_t virtual_device_id,
                          int8_t core);
  uint64_t GetCounterTrack(int64_t process_key, int8_t core,
                           absl::string_view name);
  // GetCounterTrack of CounterBlockName(`id`); builds the name only for a
  // counter not seen before.
  uint64_t GetBlockCounterTrack(int64_t process_key, int8_t core,
                                CounterBlockId id);
  // Records a new track; false when kMaxTracks are in use or `uuid` is
  // taken.
  bool AddTrack(uint64_t uuid, TrackRecord record);
  bool AtTrackLimit();
  // One WARNING with the events dropped at the track limit since the last
  // report, if any.
  void ReportDroppedEvents();

  // Packet writers. The descriptor writers run inside a Trace callback;
  // WriteDescriptorsIfNew writes, parent first, the descriptors this
  // session's sequence lacks for `uuid`.
  void WriteDescriptorsIfNew(TiravoDataSource::TraceContext& ctx,
                             uint64_t uuid);
  void WriteTrackDescriptor(TiravoDataSource::TraceContext& ctx, uint64_t uuid,
                            const TrackRecord& record);
  void WriteProcessTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                                   uint64_t uuid, int64_t process_key);
  void WriteThreadTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                                  uint64_t uuid, uint64_t parent_uuid,
                                  int64_t virtual_device_id, int8_t core);
  void WriteCounterTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                                   uint64_t uuid, uint64_t parent_uuid,
                                   absl::string_view track_name);
  // Event packets are encoded once, then copied into the packet of each
  // session, inside a Trace callback and after the descriptors the session
  // lacks (WriteDescriptorsIfNew). BeginEvent starts one in `buffer`
  // (timestamp, category) and returns its track event.
  using EventBuffer =
      protozero::HeapBuffered<perfetto::protos::pbzero::TracePacket>;
  perfetto::protos::pbzero::TrackEvent* BeginEvent(EventBuffer& buffer,
                                                   uint64_t time_ns);
  // Requires `buffer` finalised.
  void CopyEvent(TiravoDataSource::TraceContext& ctx,
                 const EventBuffer& buffer);
  // The begin and the end packet of a slice.
  void WriteSlice(uint64_t track_uuid, absl::string_view name,
                  uint64_t start_time_ns, uint64_t end_time_ns);
  void WriteCounterValue(uint64_t track_uuid, uint64_t value, uint64_t time_ns);
  // A flow's instant: `begin` opens flow `flow_id`, otherwise it ends it.
  void WriteFlow(bool begin, uint64_t track_uuid, absl::string_view name,
                 uint64_t flow_id, uint64_t time_ns);

  std::string name_;
  absl::BitGen random_;
  absl::flat_hash_map<int64_t, ProcessTrackInfo> process_tracks_;
  std::array<uint64_t, kNumCores> common_thread_uuid_{};
  std::array<CounterMap, kNumCores> common_counter_uuid_;
  std::array<BlockCounterMap, kNumCores> common_block_counter_uuid_;
  bool common_track_ = false;
  absl::flat_hash_map<uint64_t, TrackRecord> tracks_;
  EventBuffer event_;
  EventBuffer slice_end_;
  bool track_limit_logged_ = false;
  uint64_t dropped_at_track_limit_ = 0;
};

}  // namespace hardware::vorels::qel::utils

#endif  // PORT_TRACER_TIRAVO_PERFETTO_TRACER_H_
