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
// process uuid, which is drawn so that the pid is at least 2^22 (above any
// pid of the phone) and no other process track's. A thread's tid is
// (pid << 32) | its thread key, vd * 256 + core as uint32 (in common-track
// mode, the core): above any tid of the phone, distinct across the trace
// and stable for the track. Its thread_name is the track's name.
//
// Every tracing session gets a track's descriptor (and its parent's) before
// the first event it receives on that track, and again before the first
// one after each clear of its incremental state (which a session asks for
// periodically, so that a buffer that wraps or drops keeps descriptors for
// what it keeps); the first packet after a clear carries
// SEQ_INCREMENTAL_STATE_CLEARED. A counter whose name leaves no room for
// its descriptor in a packet is dropped, as is a slice or flow whose name
// leaves no room for its event. Counter events, and every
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
#include <vector>

#include "absl/base/attributes.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "absl/random/random.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "perfetto/tracing.h"
#include "port/tracer/qel_perfetto_tracer_interface.h"
#include "port/tracer/track_event_encoder.h"

namespace hardware::vorels::qel::utils {

// Per tracing session and writer sequence, until the session clears the
// sequence's incremental state: the tracks whose descriptors the sequence
// has written. A clear gives a fresh one, so that every track is described
// again before its next event (the older descriptors may have given way in
// the session's buffer).
struct TiravoIncrementalState {
  // Entry i: the track created i-th; a byte each, tested on every event.
  std::vector<uint8_t> described_tracks;
  // A packet was written with this state.
  bool started = false;
};

// Per tracing session and writer sequence, for as long as the sequence.
struct TiravoTlsState {
  template <typename TraceContext>
  explicit TiravoTlsState(const TraceContext&) {}
  // The sequence wrote with an incremental state before: the next state to
  // be started follows a clear, which its first packet says.
  bool had_incremental_state = false;
};

struct TiravoDataSourceTraits : public perfetto::DefaultDataSourceTraits {
  using IncrementalStateType = TiravoIncrementalState;
  using TlsStateType = TiravoTlsState;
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

  // A track: what its descriptor holds, kept so that every session can be
  // given it. Owned by `tracks_`; the lookup tables point to it.
  struct Track {
    enum class Kind { kProcess, kThread, kCounter };
    Kind kind;
    uint64_t uuid;
    const Track* parent;            // null for process tracks
    uint32_t index;                 // set by AddTrack: order of creation,
                                    // its bit in a TiravoIncrementalState
    int64_t process_key;            // process tracks
    int64_t virtual_device_id;      // thread tracks
    int8_t core;                    // thread and counter tracks
    std::string counter_name;       // counter tracks: the descriptor's name
    EncodedTrackUuid encoded_uuid;  // set by AddTrack
  };

  // What a track lookup gives for an event that is to be dropped (and what
  // a track not made yet holds).
  static constexpr const Track* kNoTrack = nullptr;

  // Counter names are short: hashed and compared a word at a time.
  struct CounterNameHash {
    using is_transparent = void;
    size_t operator()(absl::string_view name) const;
  };
  struct CounterNameEq {
    using is_transparent = void;
    bool operator()(absl::string_view a, absl::string_view b) const;
  };
  using CounterMap = absl::flat_hash_map<std::string, const Track*,
                                         CounterNameHash, CounterNameEq>;
  // CounterBlockId::Packed to the track that CounterMap holds under the id's
  // name.
  using BlockCounterMap = absl::flat_hash_map<uint32_t, const Track*>;

  // The tracks of one process key (in common-track mode, of the common
  // process track).
  struct ProcessTracks {
    const Track* track = kNoTrack;
    absl::flat_hash_map<int32_t, const Track*> threads;
    std::array<CounterMap, kNumCores> counters;
    std::array<BlockCounterMap, kNumCores> block_counters;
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

  // Track resolution: the event's track, created on first use; kNoTrack
  // when the event is to be dropped.
  uint64_t NewTrackUuid();
  // A NewTrackUuid whose pid (see the file comment) is at least 2^22 and no
  // other process track's (process_pids_).
  uint64_t NewProcessUuid();
  // The tracks of `process_key`, or of the common process track in
  // common-track mode: Find gives null when the process track does not
  // exist yet, Ensure creates it (null when it cannot).
  ProcessTracks* FindProcessTracks(int64_t process_key);
  ProcessTracks* EnsureProcessTracks(int64_t process_key);
  // The Get functions look in a track cache first; the LookUp functions
  // behind them search the tables and create what is missing.
  const Track* GetThreadTrack(int64_t process_key, int64_t virtual_device_id,
                              int8_t core);
  const Track* LookUpThreadTrack(int64_t process_key, int64_t virtual_device_id,
                                 int8_t core);
  const Track* GetCounterTrack(int64_t process_key, int8_t core,
                               absl::string_view name);
  const Track* LookUpCounterTrack(int64_t process_key, int8_t core,
                                  absl::string_view name);
  // GetCounterTrack of CounterBlockName(`id`); builds the name only for a
  // counter not seen before.
  const Track* GetBlockCounterTrack(int64_t process_key, int8_t core,
                                    CounterBlockId id);
  // Records a new track; kNoTrack when kMaxTracks are in use or
  // `track.uuid` is taken.
  const Track* AddTrack(Track track);
  bool AtTrackLimit();
  // One WARNING with the events dropped at the track limit since the last
  // report, if any.
  void ReportDroppedEvents();

  // Counter names longer than this leave no room for the track's
  // descriptor ("QEL_CORE_<core>_<name>" with its uuids and counter fields)
  // in a packet.
  static constexpr size_t kMaxCounterNameSize =
      protozero::proto_utils::kMaxMessageLength - 80;

  // Packet writers. The descriptor writers run inside a Trace callback;
  // WriteDescriptorsIfNew writes, parent first, the descriptors this
  // session's sequence lacks for `track`.
  void WriteDescriptorsIfNew(TiravoDataSource::TraceContext& ctx,
                             const Track& track) {
    const std::vector<uint8_t>& described =
        ctx.GetIncrementalState()->described_tracks;
    if (track.index < described.size() && described[track.index]) return;
    WriteDescriptors(ctx, track);
  }
  // A track the sequence lacks: WriteDescriptors starts the incremental
  // state if new (the first packet after a clear carries the flag), then
  // WriteDescriptorPath writes its parent's descriptor if lacking too, then
  // its own. `sequence_flags` go on the first packet written, then are 0.
  void WriteDescriptors(TiravoDataSource::TraceContext& ctx,
                        const Track& track);
  void WriteDescriptorPath(TiravoDataSource::TraceContext& ctx,
                           TiravoIncrementalState& state, const Track& track,
                           uint32_t& sequence_flags);
  void WriteTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                            const Track& track, uint32_t sequence_flags);
  void WriteProcessTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                                   uint32_t sequence_flags, uint64_t uuid,
                                   int64_t process_key);
  void WriteThreadTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                                  uint32_t sequence_flags, uint64_t uuid,
                                  uint64_t parent_uuid,
                                  int64_t virtual_device_id, int8_t core);
  void WriteCounterTrackDescriptor(TiravoDataSource::TraceContext& ctx,
                                   uint32_t sequence_flags, uint64_t uuid,
                                   uint64_t parent_uuid,
                                   absl::string_view track_name);
  // Event packets are encoded once, then copied into the packet of each
  // session, inside a Trace callback and after the descriptors the session
  // lacks (WriteDescriptorsIfNew).
  ABSL_ATTRIBUTE_ALWAYS_INLINE static void CopyEvent(
      TiravoDataSource::TraceContext& ctx, const TrackEventEncoder& event) {
    auto packet = ctx.NewTracePacket();
    packet->AppendRawProtoBytes(event.data(), event.size());
  }
  // The begin and the end packet of a slice.
  void WriteSlice(const Track& track, absl::string_view name,
                  uint64_t start_time_ns, uint64_t end_time_ns);
  void WriteCounterValue(const Track& track, uint64_t value, uint64_t time_ns);
  // A flow's instant: `begin` opens flow `flow_id`, otherwise it ends it.
  void WriteFlow(bool begin, const Track& track, absl::string_view name,
                 uint64_t flow_id, uint64_t time_ns);

  // Two-way caches in front of the track tables, as the reader emits runs
  // over a few dozen tracks: a hit costs a hash and a compare or two; a
  // miss puts its track first in its set. They hold only tracks that
  // exist, which live as long as the writer.
  struct ThreadCacheEntry {
    const Track* track = kNoTrack;
    int64_t process_key = 0;
    int32_t thread_key = 0;
    bool SameKey(const ThreadCacheEntry& o) const {
      return process_key == o.process_key && thread_key == o.thread_key;
    }
  };
  // Names of at most kCachedNameSize bytes, as their ShortNameWords.
  struct CounterCacheEntry {
    const Track* track = kNoTrack;
    int64_t process_key = 0;
    uint64_t name_words[2] = {};
    uint32_t size_and_core = 0;  // name size, core in bits 8-15
    bool SameKey(const CounterCacheEntry& o) const {
      return process_key == o.process_key && name_words[0] == o.name_words[0] &&
             name_words[1] == o.name_words[1] &&
             size_and_core == o.size_and_core;
    }
  };
  static constexpr size_t kTrackCacheSize = 256;
  static constexpr size_t kCachedNameSize = 16;
  template <typename Entry>
  using TrackCacheSet = std::array<Entry, 2>;
  template <typename Entry>
  using TrackCache = std::array<TrackCacheSet<Entry>, kTrackCacheSize>;

  // The track of `key` (an entry with no track) in `set`, else the one
  // `look_up()` gives, which then goes first in the set if there is one.
  template <typename Entry, typename LookUp>
  static const Track* CachedTrack(TrackCacheSet<Entry>& set, Entry key,
                                  LookUp look_up) {
    for (const Entry& cached : set) {
      if (cached.track != kNoTrack && cached.SameKey(key)) return cached.track;
    }
    key.track = look_up();
    if (key.track != kNoTrack) {
      set[1] = set[0];
      set[0] = key;
    }
    return key.track;
  }

  std::string name_;
  absl::BitGen random_;
  TrackCache<ThreadCacheEntry> thread_cache_{};
  TrackCache<CounterCacheEntry> counter_cache_{};
  // Every track, by uuid; node-based, so that the tables below and each
  // track's parent can point into it.
  absl::node_hash_map<uint64_t, Track> tracks_;
  absl::node_hash_map<int64_t, ProcessTracks> process_tracks_;
  absl::flat_hash_set<int32_t> process_pids_;  // of process_tracks_
  // The last process found: the reader emits runs of one process's events.
  int64_t last_process_key_ = 0;
  ProcessTracks* last_process_ = nullptr;
  // Common-track mode: the common process track's tables, and the thread
  // track of each core.
  ProcessTracks common_tracks_;
  std::array<const Track*, kNumCores> common_thread_{};
  bool common_track_ = false;
  TrackEventEncoder event_;
  TrackEventEncoder slice_end_;
  bool track_limit_logged_ = false;
  uint64_t dropped_at_track_limit_ = 0;
};

}  // namespace hardware::vorels::qel::utils

#endif  // PORT_TRACER_TIRAVO_PERFETTO_TRACER_H_
