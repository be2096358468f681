#include "port/tracer/tiravo_perfetto_tracer.h"

#include <cstdint>
#include <string>
#include <utility>

#include "absl/random/distributions.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"
#include "protos/perfetto/trace/track_event/counter_descriptor.pbzero.h"
#include "protos/perfetto/trace/track_event/track_descriptor.pbzero.h"
#include "protos/perfetto/trace/track_event/track_event.pbzero.h"
#include "utils/android_utils/android_utils.h"

PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(
    hardware::vorels::qel::utils::TiravoDataSource,
    hardware::vorels::qel::utils::TiravoDataSourceTraits);

namespace hardware::vorels::qel::utils {
namespace {

using ::perfetto::protos::pbzero::CounterDescriptor;
using ::perfetto::protos::pbzero::TrackEvent;

constexpr char kCategory[] = "QEL";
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
int32_t Pid(uint64_t process_uuid) {
  return static_cast<int32_t>(process_uuid & 0x7FFFFFFF);
}

// virtual-device id * 256 + core, in 64-bit unsigned arithmetic.
uint64_t ThreadOffset(int64_t virtual_device_id, int8_t core) {
  return static_cast<uint64_t>(virtual_device_id) * 256 +
         static_cast<uint64_t>(static_cast<int64_t>(core));
}

// The process-wide writer once it exists; only the thread that emits reads
// it after the construction.
TiravoPerfettoTracer* process_writer = nullptr;

}  // namespace

TiravoPerfettoTracer& TiravoPerfettoTracer::GetInstance(
    absl::string_view name, absl::string_view data_source_name) {
  static TiravoPerfettoTracer* const instance = process_writer =
      new TiravoPerfettoTracer(name, data_source_name);
  return *instance;
}

void TiravoPerfettoTracer::EmitTrace(int64_t process_key,
                                     int64_t virtual_device_id, int8_t core,
                                     absl::string_view name,
                                     uint64_t start_time_ns,
                                     uint64_t end_time_ns) {
  GetInstance("", "").AddSlice(process_key, virtual_device_id, core, name,
                               start_time_ns, end_time_ns);
}

void TiravoPerfettoTracer::EmitCounter(int64_t process_key, int8_t core,
                                       absl::string_view name, uint64_t value,
                                       uint64_t time_ns) {
  GetInstance("", "").AddCounter(process_key, core, name, value, time_ns);
}

void TiravoPerfettoTracer::EmitBlockCounter(int64_t process_key, int8_t core,
                                            CounterBlockId id, uint64_t value,
                                            uint64_t time_ns) {
  GetInstance("", "").AddBlockCounter(process_key, core, id, value, time_ns);
}

void TiravoPerfettoTracer::EmitFlowBegin(int64_t process_key,
                                         int64_t virtual_device_id, int8_t core,
                                         absl::string_view name,
                                         uint64_t flow_id, uint64_t time_ns) {
  GetInstance("", "").AddFlow(/*begin=*/true, process_key, virtual_device_id,
                              core, name, flow_id, time_ns);
}

void TiravoPerfettoTracer::EmitFlowEnd(int64_t process_key,
                                       int64_t virtual_device_id, int8_t core,
                                       absl::string_view name, uint64_t flow_id,
                                       uint64_t time_ns) {
  GetInstance("", "").AddFlow(/*begin=*/false, process_key, virtual_device_id,
                              core, name, flow_id, time_ns);
}

void TiravoPerfettoTracer::Flush() {
  if (process_writer != nullptr) process_writer->ReportDroppedEvents();
  TiravoDataSource::Trace(
      [](TiravoDataSource::TraceContext ctx) { ctx.Flush(); });
}

void TiravoPerfettoTracer::ReportDroppedEvents() {
  if (dropped_at_track_limit_ == 0) return;
  LOG(WARNING) << "Dropped " << dropped_at_track_limit_
               << " trace events that needed a new track beyond the limit of "
               << kMaxTracks << " tracks";
  dropped_at_track_limit_ = 0;
}

TiravoPerfettoTracer::TiravoPerfettoTracer(absl::string_view name,
                                           absl::string_view data_source_name)
    : name_(name) {
  perfetto::TracingInitArgs args;
  args.backends = perfetto::kSystemBackend;
  perfetto::Tracing::Initialize(args);

  perfetto::DataSourceDescriptor descriptor;
  descriptor.set_name(std::string(data_source_name));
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
  const uint64_t track = GetThreadTrack(process_key, virtual_device_id, core);
  if (track == kNoTrack) return;
  WriteSlice(track, name, start_time_ns, end_time_ns);
}

void TiravoPerfettoTracer::AddCounter(int64_t process_key, int8_t core,
                                      absl::string_view name, uint64_t value,
                                      uint64_t time_ns) {
  VLOG(5) << "EmitCounter called for : " << name;
  const uint64_t track = GetCounterTrack(process_key, core, name);
  if (track == kNoTrack) return;
  WriteCounterValue(track, value, time_ns);
}

void TiravoPerfettoTracer::AddBlockCounter(int64_t process_key, int8_t core,
                                           CounterBlockId id, uint64_t value,
                                           uint64_t time_ns) {
  VLOG(5) << "EmitCounter called for : " << CounterBlockName(id);
  const uint64_t track = GetBlockCounterTrack(process_key, core, id);
  if (track == kNoTrack) return;
  WriteCounterValue(track, value, time_ns);
}

void TiravoPerfettoTracer::AddFlow(bool begin, int64_t process_key,
                                   int64_t virtual_device_id, int8_t core,
                                   absl::string_view name, uint64_t flow_id,
                                   uint64_t time_ns) {
  VLOG(5) << (begin ? "EmitFlowBegin called for : "
                    : "EmitFlowEnd called for : ")
          << name;
  const uint64_t track = GetThreadTrack(process_key, virtual_device_id, core);
  if (track == kNoTrack) return;
  WriteFlow(begin, track, name, flow_id, time_ns);
}

uint64_t TiravoPerfettoTracer::NewTrackUuid() {
  uint64_t uuid;
  do {
    uuid = absl::Uniform(absl::IntervalClosedClosed, random_, uint64_t{1},
                         (uint64_t{1} << 63) - 1);
  } while (tracks_.contains(uuid));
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

bool TiravoPerfettoTracer::AddTrack(uint64_t uuid, TrackRecord record) {
  // A new thread track's descriptor writer asks first, session or not.
  if (record.kind == TrackRecord::Kind::kThread) {
    VLOG(5) << "Check if perfetto is enabled...";
  }
  if (AtTrackLimit()) return false;
  // Only a derived thread uuid can be taken (a negative core on virtual
  // device 0 lands on its process track); such a track would redefine
  // another.
  if (!tracks_.emplace(uuid, std::move(record)).second) {
    VLOG(5) << "Track uuid " << uuid << " already in use";
    return false;
  }
  return true;
}

uint64_t TiravoPerfettoTracer::EnsureProcessTrack(int64_t process_key) {
  auto it = process_tracks_.find(process_key);
  if (it != process_tracks_.end()) return it->second.uuid;
  const uint64_t uuid = NewTrackUuid();
  if (!AddTrack(uuid,
                {TrackRecord::Kind::kProcess, 0, process_key, 0, 0, ""})) {
    return kNoTrack;
  }
  process_tracks_[process_key].uuid = uuid;
  return uuid;
}

uint64_t TiravoPerfettoTracer::EnsureCommonProcessTrack() {
  if (tracks_.contains(kCommonProcessUuid)) return kCommonProcessUuid;
  if (!AddTrack(kCommonProcessUuid, {TrackRecord::Kind::kProcess, 0,
                                     kCommonProcessKey, 0, 0, ""})) {
    return kNoTrack;
  }
  return kCommonProcessUuid;
}

uint64_t TiravoPerfettoTracer::GetThreadTrack(int64_t process_key,
                                              int64_t virtual_device_id,
                                              int8_t core) {
  if (common_track_) {
    if (!HasCoreTables(core)) {
      VLOG(5) << "No common thread track for core " << static_cast<int>(core);
      return kNoTrack;
    }
    uint64_t& uuid = common_thread_uuid_[core];
    if (uuid != kNoTrack) return uuid;
    if (EnsureCommonProcessTrack() == kNoTrack) return kNoTrack;
    const uint64_t new_uuid = NewTrackUuid();
    if (!AddTrack(new_uuid, {TrackRecord::Kind::kThread, kCommonProcessUuid, 0,
                             core, core, ""})) {
      return kNoTrack;
    }
    uuid = new_uuid;
    return uuid;
  }

  const uint64_t process_uuid = EnsureProcessTrack(process_key);
  if (process_uuid == kNoTrack) return kNoTrack;
  ProcessTrackInfo& process = process_tracks_.at(process_key);
  const uint64_t offset = ThreadOffset(virtual_device_id, core);
  const int32_t thread_key = Low32(offset);
  auto it = process.threads.find(thread_key);
  if (it != process.threads.end()) return it->second;
  // The 1 keeps virtual device 0 on core 0 off the process track's uuid.
  const uint64_t uuid = process_uuid + 1 + offset;
  if (!AddTrack(uuid, {TrackRecord::Kind::kThread, process_uuid, 0,
                       virtual_device_id, core, ""})) {
    return kNoTrack;
  }
  process.threads.emplace(thread_key, uuid);
  return uuid;
}

uint64_t TiravoPerfettoTracer::GetCounterTrack(int64_t process_key, int8_t core,
                                               absl::string_view name) {
  if (!HasCoreTables(core)) {
    VLOG(5) << "No counter tracks for core " << static_cast<int>(core);
    return kNoTrack;
  }
  uint64_t parent_uuid;
  CounterMap* counters;
  if (common_track_) {
    counters = &common_counter_uuid_[core];
    auto it = counters->find(name);
    if (it != counters->end()) return it->second;
    parent_uuid = EnsureCommonProcessTrack();
    if (parent_uuid == kNoTrack) return kNoTrack;
  } else {
    parent_uuid = EnsureProcessTrack(process_key);
    if (parent_uuid == kNoTrack) return kNoTrack;
    counters = &process_tracks_.at(process_key).counters[core];
    auto it = counters->find(name);
    if (it != counters->end()) return it->second;
  }
  const uint64_t uuid = NewTrackUuid();
  if (!AddTrack(uuid, {TrackRecord::Kind::kCounter, parent_uuid, 0, 0, core,
                       absl::StrCat("QEL_CORE_", static_cast<int>(core), "_",
                                    name)})) {
    return kNoTrack;
  }
  counters->emplace(std::string(name), uuid);
  return uuid;
}

uint64_t TiravoPerfettoTracer::GetBlockCounterTrack(int64_t process_key,
                                                    int8_t core,
                                                    CounterBlockId id) {
  // Both lookups are repeated after a miss: creating the track may add a
  // process and move every ProcessTrackInfo.
  auto cache = [&]() -> BlockCounterMap* {
    if (common_track_) return &common_block_counter_uuid_[core];
    auto process = process_tracks_.find(process_key);
    if (process == process_tracks_.end()) return nullptr;
    return &process->second.block_counters[core];
  };
  if (!HasCoreTables(core)) {
    VLOG(5) << "No counter tracks for core " << static_cast<int>(core);
    return kNoTrack;
  }
  if (BlockCounterMap* known = cache(); known != nullptr) {
    auto it = known->find(id.Packed());
    if (it != known->end()) return it->second;
  }
  const uint64_t uuid =
      GetCounterTrack(process_key, core, CounterBlockName(id));
  // A dropped counter is not remembered: it is retried like a named one.
  if (uuid != kNoTrack) cache()->emplace(id.Packed(), uuid);
  return uuid;
}

void TiravoPerfettoTracer::WriteDescriptorsIfNew(
    TiravoDataSource::TraceContext& ctx, uint64_t uuid) {
  TiravoIncrementalState* state = ctx.GetIncrementalState();
  if (state->described_tracks.contains(uuid)) return;
  auto it = tracks_.find(uuid);
  if (it == tracks_.end()) return;
  const TrackRecord& record = it->second;
  if (record.parent_uuid != 0) WriteDescriptorsIfNew(ctx, record.parent_uuid);
  WriteTrackDescriptor(ctx, uuid, record);
  state->described_tracks.insert(uuid);
}

void TiravoPerfettoTracer::WriteTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint64_t uuid,
    const TrackRecord& record) {
  switch (record.kind) {
    case TrackRecord::Kind::kProcess:
      WriteProcessTrackDescriptor(ctx, uuid, record.process_key);
      break;
    case TrackRecord::Kind::kThread:
      WriteThreadTrackDescriptor(ctx, uuid, record.parent_uuid,
                                 record.virtual_device_id, record.core);
      break;
    case TrackRecord::Kind::kCounter:
      WriteCounterTrackDescriptor(ctx, uuid, record.parent_uuid,
                                  record.counter_name);
      break;
  }
}

void TiravoPerfettoTracer::WriteProcessTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint64_t uuid, int64_t process_key) {
  VLOG(5) << "Perfetto is enabled, going to add process track descriptor";
  auto packet = ctx.NewTracePacket();
  auto* track = packet->set_track_descriptor();
  track->set_uuid(uuid);
  auto* process = track->set_process();
  process->set_process_name(absl::StrCat("qel_application_", process_key));
  process->set_pid(Pid(uuid));
  VLOG(5) << "Process Track : " << uuid;
}

void TiravoPerfettoTracer::WriteThreadTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint64_t uuid, uint64_t parent_uuid,
    int64_t virtual_device_id, int8_t core) {
  VLOG(5) << "Perfetto is enabled, going to add thread track descriptor";
  auto packet = ctx.NewTracePacket();
  auto* track = packet->set_track_descriptor();
  track->set_uuid(uuid);
  track->set_parent_uuid(parent_uuid);
  const std::string name =
      absl::StrCat("vd_id_", virtual_device_id, "_physical_core_id_",
                   static_cast<int>(core));
  track->set_name(name);
  auto* thread = track->set_thread();
  thread->set_pid(Pid(parent_uuid));
  // One (pid, tid) is one thread to the trace processor: each core track
  // needs its own tid under its process, its thread key (in common-track
  // mode, the core).
  thread->set_tid(common_track_ ? core
                                : Low32(ThreadOffset(virtual_device_id, core)));
  // The trace processor and UI name a thread's row from here.
  thread->set_thread_name(name);
  VLOG(5) << "Track : " << uuid;
}

void TiravoPerfettoTracer::WriteCounterTrackDescriptor(
    TiravoDataSource::TraceContext& ctx, uint64_t uuid, uint64_t parent_uuid,
    absl::string_view track_name) {
  VLOG(5) << "Perfetto is enabled, going to add counter track descriptor";
  auto packet = ctx.NewTracePacket();
  auto* track = packet->set_track_descriptor();
  track->set_uuid(uuid);
  track->set_parent_uuid(parent_uuid);
  track->set_name(track_name.data(), track_name.size());
  auto* counter = track->set_counter();
  counter->set_type(CounterDescriptor::COUNTER_UNSPECIFIED);
  counter->set_unit(CounterDescriptor::UNIT_COUNT);
  VLOG(5) << "Track : " << uuid;
}

TrackEvent* TiravoPerfettoTracer::BeginEvent(EventBuffer& buffer,
                                             uint64_t time_ns) {
  buffer.Reset();
  buffer->set_timestamp(time_ns);
  auto* event = buffer->set_track_event();
  event->add_categories(kCategory, sizeof(kCategory) - 1);
  return event;
}

void TiravoPerfettoTracer::CopyEvent(TiravoDataSource::TraceContext& ctx,
                                     const EventBuffer& buffer) {
  auto packet = ctx.NewTracePacket();
  packet->AppendRawProtoBytes(buffer.data(), buffer.size());
}

void TiravoPerfettoTracer::WriteSlice(uint64_t track_uuid,
                                      absl::string_view name,
                                      uint64_t start_time_ns,
                                      uint64_t end_time_ns) {
  bool encoded = false;
  TiravoDataSource::Trace([&](TiravoDataSource::TraceContext ctx) {
    VLOG(5) << "Perfetto is enabled, going to add slice begin : " << name;
    if (!encoded) {
      encoded = true;
      TrackEvent* begin = BeginEvent(event_, start_time_ns);
      begin->set_name(name.data(), name.size());
      begin->set_type(TrackEvent::TYPE_SLICE_BEGIN);
      begin->set_track_uuid(track_uuid);
      TrackEvent* end = BeginEvent(slice_end_, end_time_ns);
      end->set_type(TrackEvent::TYPE_SLICE_END);
      end->set_track_uuid(track_uuid);
      event_.Finalize();
      slice_end_.Finalize();
    }
    WriteDescriptorsIfNew(ctx, track_uuid);
    CopyEvent(ctx, event_);
    VLOG(5) << "Start Trace : " << start_time_ns;
    VLOG(5) << "Perfetto is enabled, going to add slice end";
    CopyEvent(ctx, slice_end_);
    VLOG(5) << "End Trace added with time : " << end_time_ns;
  });
}

void TiravoPerfettoTracer::WriteCounterValue(uint64_t track_uuid,
                                             uint64_t value, uint64_t time_ns) {
  bool encoded = false;
  TiravoDataSource::Trace([&](TiravoDataSource::TraceContext ctx) {
    VLOG(5) << "Perfetto is enabled, going to add counter value : " << value;
    if (!encoded) {
      encoded = true;
      TrackEvent* event = BeginEvent(event_, time_ns);
      event->set_type(TrackEvent::TYPE_COUNTER);
      event->set_track_uuid(track_uuid);
      // Values above 2^63 - 1 wrap to negative, as the int64 field requires.
      event->set_counter_value(static_cast<int64_t>(value));
      event_.Finalize();
    }
    WriteDescriptorsIfNew(ctx, track_uuid);
    CopyEvent(ctx, event_);
  });
}

void TiravoPerfettoTracer::WriteFlow(bool begin, uint64_t track_uuid,
                                     absl::string_view name, uint64_t flow_id,
                                     uint64_t time_ns) {
  bool encoded = false;
  TiravoDataSource::Trace([&](TiravoDataSource::TraceContext ctx) {
    VLOG(5) << (begin ? "Perfetto is enabled, going to add flow begin : "
                      : "Perfetto is enabled, going to add flow end : ")
            << name << ", request_id : " << flow_id;
    if (!encoded) {
      encoded = true;
      TrackEvent* event = BeginEvent(event_, time_ns);
      event->set_type(TrackEvent::TYPE_INSTANT);
      event->set_track_uuid(track_uuid);
      event->set_name(name.data(), name.size());
      if (begin) {
        event->add_flow_ids(flow_id);
      } else {
        event->add_terminating_flow_ids(flow_id);
      }
      event_.Finalize();
    }
    WriteDescriptorsIfNew(ctx, track_uuid);
    CopyEvent(ctx, event_);
  });
}

}  // namespace hardware::vorels::qel::utils
