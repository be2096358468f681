#include "port/tracer/tiravo_perfetto_tracer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/hash/hash.h"
#include "absl/random/distributions.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"
#include "protos/perfetto/trace/track_event/counter_descriptor.pbzero.h"
#include "protos/perfetto/trace/track_event/track_descriptor.pbzero.h"
#include "utils/android_utils/android_utils.h"

PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(
    hardware::vorels::qel::utils::TiravoDataSource,
    hardware::vorels::qel::utils::TiravoDataSourceTraits);

namespace hardware::vorels::qel::utils {
namespace {

using ::perfetto::protos::pbzero::CounterDescriptor;

constexpr char kCommonTrackProperty[] = "vendor.qel.telemetry_common_track";

bool HasCoreTables(int8_t core) {
  return core >= 0 && core < TiravoPerfettoTracer::kNumCores;
}

int32_t Low32(uint64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The pid of a process track and of its threads: the low 31 bits of the
// process uuid, which read the same as signed and as unsigned 32-bit (the
// trace processor reads a process's pid unsigned, a thread's signed).
// Process uuids are drawn so that it is at least kMinTrackPid.
int32_t Pid(uint64_t process_uuid) {
  return static_cast<int32_t>(process_uuid & 0x7FFFFFFF);
}

// Our tracks share the system trace with the phone's processes and
// threads, whose ids stay below Linux's PID_MAX_LIMIT: a track's pid or tid
// below it would merge with, and rename, a real one (tid 0 is the idle
// thread).
constexpr int32_t kMinTrackPid = int32_t{1} << 22;

// A thread track's tid, in the trace processor's own form for a made-up
// thread id: its process's pid in the high half (so at least 2^54, and
// distinct across processes), the track's thread key in the low.
int64_t Tid(int32_t pid, int32_t thread_key) {
  return static_cast<int64_t>(static_cast<uint64_t>(pid) << 32 |
                              static_cast<uint32_t>(thread_key));
}

// virtual-device id * 256 + core, in 64-bit unsigned arithmetic.
uint64_t ThreadOffset(int64_t virtual_device_id, int8_t core) {
  return static_cast<uint64_t>(virtual_device_id) * 256 +
         static_cast<uint64_t>(static_cast<int64_t>(core));
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Two words that hold every byte of a name of at most 16 bytes (overlapping
// when it is shorter), so that names of one length differ in them exactly
// when they differ.
// Out-parameters rather than a pair: a pair came back through memory as
// one 16-byte load of two 8-byte stores, which stalls.
inline __attribute__((always_inline)) void ShortNameWords(
    absl::string_view name, uint64_t* a, uint64_t* b) {
  const char* p = name.data();
  const size_t n = name.size();
  if (n >= 8) {
    *a = Load64(p);
    *b = Load64(p + n - 8);
  } else if (n >= 4) {
    *a = Load32(p);
    *b = Load32(p + n - 4);
  } else if (n == 0) {
    *a = 0;
    *b = 0;
  } else {
    *a = static_cast<uint8_t>(p[0]) |
         static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 |
         static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16;
    *b = 0;
  }
}

bool SameShortName(absl::string_view x, absl::string_view y) {
  uint64_t xa, xb, ya, yb;
  ShortNameWords(x, &xa, &xb);
  ShortNameWords(y, &ya, &yb);
  return xa == ya && xb == yb;
}

// A track cache slot for a hash of the key's words.
size_t CacheIndex(uint64_t h) {
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 56);  // kTrackCacheSize: 256
}

// The process-wide writer once it exists; only the thread that emits reads
// it after the construction.
TiravoPerfettoTracer* process_writer = nullptr;

}  // namespace

size_t TiravoPerfettoTracer::CounterNameHash::operator()(
    absl::string_view name) const {
  if (name.size() > 16) return absl::Hash<absl::string_view>()(name);
  uint64_t a, b;
  ShortNameWords(name, &a, &b);
  uint64_t h =
      (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ name.size();
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool TiravoPerfettoTracer::CounterNameEq::operator()(
    absl::string_view a, absl::string_view b) const {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  return SameShortName(a, b);
}

TiravoPerfettoTracer& TiravoPerfettoTracer::GetInstance(
    absl::string_view name, absl::string_view data_source_name) {
  static TiravoPerfettoTracer* const instance = process_writer =
      new TiravoPerfettoTracer(name, data_source_name);
  return *instance;
}

// Each Emit has its event's whole path inlined (the paths that create
// tracks or descriptors are kept out of line): calls and their frames were
// a fifth of an event's cost.
__attribute__((flatten)) void TiravoPerfettoTracer::EmitTrace(
    int64_t process_key, int64_t virtual_device_id, int8_t core,
    absl::string_view name, uint64_t start_time_ns, uint64_t end_time_ns) {
  GetInstance("", "").AddSlice(process_key, virtual_device_id, core, name,
                               start_time_ns, end_time_ns);
}

__attribute__((flatten)) void TiravoPerfettoTracer::EmitCounter(
    int64_t process_key, int8_t core, absl::string_view name, uint64_t value,
    uint64_t time_ns) {
  GetInstance("", "").AddCounter(process_key, core, name, value, time_ns);
}

__attribute__((flatten)) void TiravoPerfettoTracer::EmitBlockCounter(
    int64_t process_key, int8_t core, CounterBlockId id, uint64_t value,
    uint64_t time_ns) {
  GetInstance("", "").AddBlockCounter(process_key, core, id, value, time_ns);
}

__attribute__((flatten)) void TiravoPerfettoTracer::EmitFlowBegin(
    int64_t process_key, int64_t virtual_device_id, int8_t core,
    absl::string_view name, uint64_t flow_id, uint64_t time_ns) {
  GetInstance("", "").AddFlow(/*begin=*/true, process_key, virtual_device_id,
                              core, name, flow_id, time_ns);
}

__attribute__((flatten)) void TiravoPerfettoTracer::EmitFlowEnd(
    int64_t process_key, int64_t virtual_device_id, int8_t core,
    absl::string_view name, uint64_t flow_id, uint64_t time_ns) {
  GetInstance("", "").AddFlow(/*begin=*/false, process_key, virtual_device_id,
                              core, name, flow_id, time_ns);
}

void TiravoPerfettoTracer::Flush() {
  if (process_writer != nullptr) process_writer->ReportDroppedEvents();
  TiravoDataSource::Trace(
      [](TiravoDataSource::TraceContext ctx) { ctx.Flush(); });
}

ABSL_ATTRIBUTE_NOINLINE void TiravoPerfettoTracer::ReportDroppedEvents() {
  if (dropped_at_track_limit_ == 0) return;
  LOG(WARNING) << "Dropped " << dropped_at_track_limit_
               << " trace events that needed a new track beyond the limit of "
               << kMaxTracks << " tracks";
  dropped_at_track_limit_ = 0;
}

ABSL_ATTRIBUTE_NOINLINE TiravoPerfettoTracer::TiravoPerfettoTracer(
    absl::string_view name, absl::string_view data_source_name)
    : name_(name) {
  perfetto::TracingInitArgs args;
  args.backends = perfetto::kSystemBackend;
  perfetto::Tracing::Initialize(args);

  perfetto::DataSourceDescriptor descriptor;
  descriptor.set_name(std::string(data_source_name));
  // Sessions that ask for periodic clears (long captures in a ring buffer)
  // get every track described again after each.
  descriptor.set_handles_incremental_state_clear(true);
  perfetto::DataSource<TiravoDataSource, TiravoDataSourceTraits>::Register(
      descriptor);

  // A malformed value was logged by the reader; it leaves the mode off.
  absl::StatusOr<bool> common_track =
      GetBoolProperty(kCommonTrackProperty, false);
  if (common_track.ok()) common_track_ = *common_track;
}

void TiravoPerfettoTracer::AddSlice(int64_t process_key,
                                    int64_t virtual_device_id, int8_t core,
                                    absl::string_view name,
                                    uint64_t start_time_ns,
                                    uint64_t end_time_ns) {
  VLOG(5) << "EmitTrace called for : " << name;
  const Track* track = GetThreadTrack(process_key, virtual_device_id, core);
  if (track == kNoTrack) return;
  WriteSlice(*track, name, start_time_ns, end_time_ns);
}

void TiravoPerfettoTracer::AddCounter(int64_t process_key, int8_t core,
                                      absl::string_view name, uint64_t value,
                                      uint64_t time_ns) {
  VLOG(5) << "EmitCounter called for : " << name;
  const Track* track = GetCounterTrack(process_key, core, name);
  if (track == kNoTrack) return;
  WriteCounterValue(*track, value, time_ns);
}

void TiravoPerfettoTracer::AddBlockCounter(int64_t process_key, int8_t core,
                                           CounterBlockId id, uint64_t value,
                                           uint64_t time_ns) {
  VLOG(5) << "EmitCounter called for : " << CounterBlockName(id);
  const Track* track = GetBlockCounterTrack(process_key, core, id);
  if (track == kNoTrack) return;
  WriteCounterValue(*track, value, time_ns);
}

void TiravoPerfettoTracer::AddFlow(bool begin, int64_t process_key,
                                   int64_t virtual_device_id, int8_t core,
                                   absl::string_view name, uint64_t flow_id,
                                   uint64_t time_ns) {
  VLOG(5) << (begin ? "EmitFlowBegin called for : "
                    : "EmitFlowEnd called for : ")
          << name;
  const Track* track = GetThreadTrack(process_key, virtual_device_id, core);
  if (track == kNoTrack) return;
  WriteFlow(begin, *track, name, flow_id, time_ns);
}

uint64_t TiravoPerfettoTracer::NewTrackUuid() {
  uint64_t uuid;
  do {
    uuid = absl::Uniform(absl::IntervalClosedClosed, random_, uint64_t{1},
                         (uint64_t{1} << 63) - 1);
  } while (tracks_.contains(uuid));
  return uuid;
}

uint64_t TiravoPerfettoTracer::NewProcessUuid() {
  // Two processes of one pid would be one process, and their threads' tids
  // could meet.
  uint64_t uuid;
  do {
    uuid = NewTrackUuid();
  } while (Pid(uuid) < kMinTrackPid || process_pids_.contains(Pid(uuid)));
  return uuid;
}

bool TiravoPerfettoTracer::AtTrackLimit() {
  if (tracks_.size() < kMaxTracks) return false;
  ++dropped_at_track_limit_;
  if (!track_limit_logged_) {
    track_limit_logged_ = true;
    LOG(WARNING) << "Trace track limit of " << kMaxTracks
                 << " reached; events on new tracks are dropped";
  }
  return true;
}

const TiravoPerfettoTracer::Track* TiravoPerfettoTracer::AddTrack(Track track) {
  // A new thread track's descriptor writer asks first, session or not.
  if (track.kind == Track::Kind::kThread) {
    VLOG(5) << "Check if perfetto is enabled...";
  }
  if (AtTrackLimit()) return kNoTrack;
  track.index = static_cast<uint32_t>(tracks_.size());
  track.encoded_uuid = EncodedTrackUuid(track.uuid);
  // Only a derived thread uuid can be taken (a negative core on virtual
  // device 0 lands on its process track); such a track would redefine
  // another.
  auto [it, added] = tracks_.try_emplace(track.uuid, std::move(track));
  if (!added) {
    VLOG(5) << "Track uuid " << it->first << " already in use";
    return kNoTrack;
  }
  return &it->second;
}

TiravoPerfettoTracer::ProcessTracks* TiravoPerfettoTracer::FindProcessTracks(
    int64_t process_key) {
  if (common_track_) {
    return common_tracks_.track != kNoTrack ? &common_tracks_ : nullptr;
  }
  if (last_process_ == nullptr || last_process_key_ != process_key) {
    auto it = process_tracks_.find(process_key);
    if (it == process_tracks_.end()) return nullptr;
    last_process_key_ = process_key;
    last_process_ = &it->second;
  }
  return last_process_;
}

TiravoPerfettoTracer::ProcessTracks* TiravoPerfettoTracer::EnsureProcessTracks(
    int64_t process_key) {
  if (ProcessTracks* known = FindProcessTracks(process_key); known != nullptr) {
    return known;
  }
  if (common_track_) {
    common_tracks_.track = AddTrack({Track::Kind::kProcess,
                                     kCommonProcessUuid,
                                     nullptr,
                                     0,
                                     kCommonProcessKey,
                                     0,
                                     0,
                                     "",
                                     {}});
    return common_tracks_.track != kNoTrack ? &common_tracks_ : nullptr;
  }
  const Track* track = AddTrack({Track::Kind::kProcess,
                                 NewProcessUuid(),
                                 nullptr,
                                 0,
                                 process_key,
                                 0,
                                 0,
                                 "",
                                 {}});
  if (track == nullptr) return nullptr;
  // Only a track's pid is taken: at the track limit, each new process key
  // draws a uuid that is dropped.
  process_pids_.insert(Pid(track->uuid));
  ProcessTracks& process = process_tracks_[process_key];
  process.track = track;
  last_process_key_ = process_key;
  last_process_ = &process;
  return &process;
}

inline const TiravoPerfettoTracer::Track* TiravoPerfettoTracer::GetThreadTrack(
    int64_t process_key, int64_t virtual_device_id, int8_t core) {
  // In common-track mode the tracks are a table by core already.
  if (common_track_) {
    return LookUpThreadTrack(process_key, virtual_device_id, core);
  }
  const int32_t thread_key = Low32(ThreadOffset(virtual_device_id, core));
  return CachedTrack(
      thread_cache_[CacheIndex(static_cast<uint64_t>(process_key) *
                                   0xC2B2AE3D27D4EB4Full ^
                               static_cast<uint32_t>(thread_key))],
      ThreadCacheEntry{kNoTrack, process_key, thread_key},
      [&] { return LookUpThreadTrack(process_key, virtual_device_id, core); });
}

ABSL_ATTRIBUTE_NOINLINE const TiravoPerfettoTracer::Track*
TiravoPerfettoTracer::LookUpThreadTrack(int64_t process_key,
                                        int64_t virtual_device_id,
                                        int8_t core) {
  if (common_track_) {
    if (!HasCoreTables(core)) {
      VLOG(5) << "No common thread track for core " << static_cast<int>(core);
      return kNoTrack;
    }
    const Track*& thread = common_thread_[core];
    if (thread != kNoTrack) return thread;
    ProcessTracks* common = EnsureProcessTracks(process_key);
    if (common == nullptr) return kNoTrack;
    thread = AddTrack({Track::Kind::kThread,
                       NewTrackUuid(),
                       common->track,
                       0,
                       0,
                       core,
                       core,
                       "",
                       {}});
    return thread;
  }

  ProcessTracks* process = EnsureProcessTracks(process_key);
  if (process == nullptr) return kNoTrack;
  const uint64_t offset = ThreadOffset(virtual_device_id, core);
  const int32_t thread_key = Low32(offset);
  auto it = process->threads.find(thread_key);
  if (it != process->threads.end()) return it->second;
  // The 1 keeps virtual device 0 on core 0 off the process track's uuid.
  const Track* thread = AddTrack({Track::Kind::kThread,
                                  process->track->uuid + 1 + offset,
                                  process->track,
                                  0,
                                  0,
                                  virtual_device_id,
                                  core,
                                  "",
                                  {}});
  if (thread != kNoTrack) process->threads.emplace(thread_key, thread);
  return thread;
}

inline const TiravoPerfettoTracer::Track* TiravoPerfettoTracer::GetCounterTrack(
    int64_t process_key, int8_t core, absl::string_view name) {
  if (name.size() > kCachedNameSize || !HasCoreTables(core)) {
    return LookUpCounterTrack(process_key, core, name);
  }
  uint64_t a, b;
  ShortNameWords(name, &a, &b);
  const uint32_t size_and_core =
      static_cast<uint32_t>(name.size()) | static_cast<uint32_t>(core) << 8;
  return CachedTrack(
      counter_cache_[CacheIndex(
          (a * 0xC2B2AE3D27D4EB4Full) ^ (b * 0xD6E8FEB86659FD93ull) ^
          static_cast<uint64_t>(process_key) ^ size_and_core)],
      CounterCacheEntry{kNoTrack, process_key, {a, b}, size_and_core},
      [&] { return LookUpCounterTrack(process_key, core, name); });
}

ABSL_ATTRIBUTE_NOINLINE const TiravoPerfettoTracer::Track*
TiravoPerfettoTracer::LookUpCounterTrack(int64_t process_key, int8_t core,
                                         absl::string_view name) {
  if (!HasCoreTables(core)) {
    VLOG(5) << "No counter tracks for core " << static_cast<int>(core);
    return kNoTrack;
  }
  // Refused before anything is written, as a slice whose name leaves no
  // room: a descriptor cut off would leave the counter undescribed.
  if (name.size() > kMaxCounterNameSize) {
    VLOG(5) << "Counter name of " << name.size() << " bytes is too long";
    return kNoTrack;
  }
  ProcessTracks* process = EnsureProcessTracks(process_key);
  if (process == nullptr) return kNoTrack;
  CounterMap& counters = process->counters[core];
  auto it = counters.find(name);
  if (it != counters.end()) return it->second;
  const Track* counter =
      AddTrack({Track::Kind::kCounter,
                NewTrackUuid(),
                process->track,
                0,
                0,
                0,
                core,
                absl::StrCat("QEL_CORE_", static_cast<int>(core), "_", name),
                {}});
  if (counter != kNoTrack) counters.emplace(std::string(name), counter);
  return counter;
}

const TiravoPerfettoTracer::Track* TiravoPerfettoTracer::GetBlockCounterTrack(
    int64_t process_key, int8_t core, CounterBlockId id) {
  if (!HasCoreTables(core)) {
    VLOG(5) << "No counter tracks for core " << static_cast<int>(core);
    return kNoTrack;
  }
  if (ProcessTracks* process = FindProcessTracks(process_key);
      process != nullptr) {
    auto it = process->block_counters[core].find(id.Packed());
    if (it != process->block_counters[core].end()) return it->second;
  }
  const Track* counter =
      GetCounterTrack(process_key, core, CounterBlockName(id));
  // A dropped counter is not remembered: it is retried like a named one.
  if (counter != kNoTrack) {
    EnsureProcessTracks(process_key)
        ->block_counters[core]
        .emplace(id.Packed(), counter);
  }
  return counter;
}

ABSL_ATTRIBUTE_NOINLINE void TiravoPerfettoTracer::WriteDescriptors(
    TiravoDataSource::TraceContext& ctx, const Track& track) {
  TiravoIncrementalState& state = *ctx.GetIncrementalState();
  uint32_t sequence_flags = 0;
  if (!state.started) {
    // An event's packets follow its track's descriptor, so a new state's
    // first packet is written here. The sequence's first state needs no
    // flag (its first packet says that it starts the sequence), and a
    // session that is never cleared is written as without clears.
    state.started = true;
    TiravoTlsState& sequence = *ctx.GetCustomTlsState();
    if (sequence.had_incremental_state) {
      sequence_flags =
          perfetto::protos::pbzero::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED;
    }
    sequence.had_incremental_state = true;
  }
  WriteDescriptorPath(ctx, state, track, sequence_flags);
}

void TiravoPerfettoTracer::WriteDescriptorPath(
    TiravoDataSource::TraceContext& ctx, TiravoIncrementalState& state,
    const Track& track, uint32_t& sequence_flags) {
  std::vector<uint8_t>& described = state.described_tracks;
  if (const Track* parent = track.parent;
      parent != nullptr &&
      (parent->index >= described.size() || !described[parent->index])) {
    WriteDescriptorPath(ctx, state, *parent, sequence_flags);
  }
  WriteTrackDescriptor(ctx, track, sequence_flags);
  sequence_flags = 0;
  if (track.index >= described.size()) described.resize(tracks_.size());
  described[track.index] = 1;
}

void TiravoPerfettoTracer::WriteTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, const Track& track,
    uint32_t sequence_flags) {
  switch (track.kind) {
    case Track::Kind::kProcess:
      WriteProcessTrackDescriptor(ctx, sequence_flags, track.uuid,
                                  track.process_key);
      break;
    case Track::Kind::kThread:
      WriteThreadTrackDescriptor(ctx, sequence_flags, track.uuid,
                                 track.parent->uuid, track.virtual_device_id,
                                 track.core);
      break;
    case Track::Kind::kCounter:
      WriteCounterTrackDescriptor(ctx, sequence_flags, track.uuid,
                                  track.parent->uuid, track.counter_name);
      break;
  }
}

void TiravoPerfettoTracer::WriteProcessTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint32_t sequence_flags, uint64_t uuid,
    int64_t process_key) {
  VLOG(5) << "Perfetto is enabled, going to add process track descriptor";
  auto packet = ctx.NewTracePacket();
  if (sequence_flags != 0) packet->set_sequence_flags(sequence_flags);
  auto* track = packet->set_track_descriptor();
  track->set_uuid(uuid);
  auto* process = track->set_process();
  process->set_process_name(absl::StrCat("qel_application_", process_key));
  process->set_pid(Pid(uuid));
  VLOG(5) << "Process Track : " << uuid;
}

void TiravoPerfettoTracer::WriteThreadTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint32_t sequence_flags, uint64_t uuid,
    uint64_t parent_uuid, int64_t virtual_device_id, int8_t core) {
  VLOG(5) << "Perfetto is enabled, going to add thread track descriptor";
  auto packet = ctx.NewTracePacket();
  if (sequence_flags != 0) packet->set_sequence_flags(sequence_flags);
  auto* track = packet->set_track_descriptor();
  track->set_uuid(uuid);
  track->set_parent_uuid(parent_uuid);
  const std::string name =
      absl::StrCat("vd_id_", virtual_device_id, "_physical_core_id_",
                   static_cast<int>(core));
  track->set_name(name);
  auto* thread = track->set_thread();
  thread->set_pid(Pid(parent_uuid));
  // The trace processor keys a thread by its tid alone: each core track
  // needs one no other track and no thread of the phone has, made of its
  // process's pid and its thread key (in common-track mode, the core).
  thread->set_tid(
      Tid(Pid(parent_uuid),
          common_track_ ? core : Low32(ThreadOffset(virtual_device_id, core))));
  // The trace processor and UI name a thread's row from here.
  thread->set_thread_name(name);
  VLOG(5) << "Track : " << uuid;
}

void TiravoPerfettoTracer::WriteCounterTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint32_t sequence_flags, uint64_t uuid,
    uint64_t parent_uuid, absl::string_view track_name) {
  VLOG(5) << "Perfetto is enabled, going to add counter track descriptor";
  auto packet = ctx.NewTracePacket();
  if (sequence_flags != 0) packet->set_sequence_flags(sequence_flags);
  auto* track = packet->set_track_descriptor();
  track->set_uuid(uuid);
  track->set_parent_uuid(parent_uuid);
  track->set_name(track_name.data(), track_name.size());
  auto* counter = track->set_counter();
  counter->set_type(CounterDescriptor::COUNTER_UNSPECIFIED);
  counter->set_unit(CounterDescriptor::UNIT_COUNT);
  VLOG(5) << "Track : " << uuid;
}

void TiravoPerfettoTracer::WriteSlice(const Track& track,
                                      absl::string_view name,
                                      uint64_t start_time_ns,
                                      uint64_t end_time_ns) {
  bool encoded = false;
  bool fits = false;
  // Asked once per event, not per line and session.
  const bool verbose = VLOG_IS_ON(5);
  TiravoDataSource::Trace([&](TiravoDataSource::TraceContext ctx) {
    if (ABSL_PREDICT_FALSE(verbose)) {
      VLOG(5) << "Perfetto is enabled, going to add slice begin : " << name;
    }
    if (!encoded) {
      encoded = true;
      fits = event_.SliceBegin(start_time_ns, track.encoded_uuid, name) &&
             slice_end_.SliceEnd(end_time_ns, track.encoded_uuid);
    }
    if (!fits) return;
    WriteDescriptorsIfNew(ctx, track);
    CopyEvent(ctx, event_);
    CopyEvent(ctx, slice_end_);
    if (ABSL_PREDICT_FALSE(verbose)) {
      VLOG(5) << "Start Trace : " << start_time_ns;
      VLOG(5) << "Perfetto is enabled, going to add slice end";
      VLOG(5) << "End Trace added with time : " << end_time_ns;
    }
  });
}

void TiravoPerfettoTracer::WriteCounterValue(const Track& track, uint64_t value,
                                             uint64_t time_ns) {
  bool encoded = false;
  const bool verbose = VLOG_IS_ON(5);
  TiravoDataSource::Trace([&](TiravoDataSource::TraceContext ctx) {
    if (ABSL_PREDICT_FALSE(verbose)) {
      VLOG(5) << "Perfetto is enabled, going to add counter value : " << value;
    }
    if (!encoded) {
      encoded = true;
      // Values above 2^63 - 1 wrap to negative, as the int64 field requires.
      event_.Counter(time_ns, track.encoded_uuid, static_cast<int64_t>(value));
    }
    WriteDescriptorsIfNew(ctx, track);
    CopyEvent(ctx, event_);
  });
}

void TiravoPerfettoTracer::WriteFlow(bool begin, const Track& track,
                                     absl::string_view name, uint64_t flow_id,
                                     uint64_t time_ns) {
  bool encoded = false;
  bool fits = false;
  const bool verbose = VLOG_IS_ON(5);
  TiravoDataSource::Trace([&](TiravoDataSource::TraceContext ctx) {
    if (ABSL_PREDICT_FALSE(verbose)) {
      VLOG(5) << (begin ? "Perfetto is enabled, going to add flow begin : "
                        : "Perfetto is enabled, going to add flow end : ")
              << name << ", request_id : " << flow_id;
    }
    if (!encoded) {
      encoded = true;
      fits = event_.Flow(begin, time_ns, track.encoded_uuid, name, flow_id);
    }
    if (!fits) return;
    WriteDescriptorsIfNew(ctx, track);
    CopyEvent(ctx, event_);
  });
}

}  // namespace hardware::vorels::qel::utils
