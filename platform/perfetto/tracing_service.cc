// The in-process tracing service: producer side (registration, writer
// sequences, commits) and the consumer side of tracing_session.h.
//
// Lock order: a writer's lock before the service mutex. The service never
// takes a writer's lock while holding its own.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "perfetto/ext/base/version.h"
#include "perfetto/tracing/data_source.h"
#include "perfetto/tracing/internal/data_source_internal.h"
#include "perfetto/tracing/tracing.h"
#include "platform/perfetto/tracing_session.h"
#include "util/status/status.h"

namespace perfetto {
namespace internal {
namespace {

struct Registration {
  std::string name;
  DataSourceStaticState* state;
  std::function<std::unique_ptr<DataSourceBase>()> factory;
  uint32_t reserved_slots = 0;  // slots whose instance is not yet erased
};

struct Instance {
  uint64_t session_id;
  Registration* registration;
  uint32_t slot;
  std::unique_ptr<DataSourceBase> object;
  std::vector<std::shared_ptr<TraceWriterImpl>> writers;
  bool active = true;
};

// A framed chunk: its bytes are written once, with no fill before; `size`
// of them are used.
struct Chunk {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

struct Session {
  size_t buffer_size_bytes;
  // Committed chunks, kept apart so that a commit never copies earlier ones.
  std::vector<Chunk> chunks;
  size_t bytes = 0;
  size_t packets = 0;
  uint64_t flushes = 0;
  uint64_t dropped_chunks = 0;
  bool stopped = false;
  std::vector<uint64_t> instance_ids;
  // Per writer sequence (index: sequence id - 1): the next packet kept is to
  // say that packets may have been lost before it. True from the start, as
  // the service cannot know what a sequence lost before its first packet.
  std::vector<bool> loss_pending;
};

// The `packets` packets of a writer's chunk as they go into the trace: each
// framed as field 1 of Trace with a minimal length, followed by what the
// service stamps (the sequence id and, on the first packet when `lost`, the
// loss mark).
Chunk FrameChunk(const uint8_t* data, size_t size, size_t packets,
                 uint32_t sequence_id, bool lost) {
  using ::protozero::proto_utils::kMaxTagSize;
  using ::protozero::proto_utils::kMaxVarIntSize;
  using ::protozero::proto_utils::kMessageLengthFieldSize;
  using ::protozero::proto_utils::WireType;
  using ::protozero::proto_utils::WriteTag;
  using ::protozero::proto_utils::WriteVarInt;
  // The trailer of every packet, and the one of the first after a loss.
  uint8_t trailer[2 * (kMaxTagSize + kMaxVarIntSize)];
  uint8_t* trailer_end =
      WriteTag(protos::pbzero::TracePacket::kTrustedPacketSequenceIdFieldNumber,
               WireType::kVarInt, trailer);
  trailer_end = WriteVarInt(sequence_id, trailer_end);
  const size_t trailer_size = static_cast<size_t>(trailer_end - trailer);
  uint8_t* lost_end =
      WriteTag(protos::pbzero::TracePacket::kPreviousPacketDroppedFieldNumber,
               WireType::kVarInt, trailer_end);
  lost_end = WriteVarInt(1, lost_end);
  const size_t lost_trailer_size = static_cast<size_t>(lost_end - trailer);

  // Room for the `packets` packets of the chunk with the longest head (the
  // tag and a 32-bit length) and their trailers; each byte is written once.
  constexpr size_t kMaxHead = 1 + 5;
  Chunk out{std::unique_ptr<uint8_t[]>(
                new uint8_t[size + packets * (kMaxHead + trailer_size) +
                            (lost_trailer_size - trailer_size)]),
            0};
  uint8_t* const base = out.bytes.get();
  uint8_t* put = base;
  size_t at = 0;
  for (size_t n = 0; n < packets && size - at >= kMessageLengthFieldSize; ++n) {
    const uint32_t length =
        ::protozero::proto_utils::ReadRedundantLength(data + at);
    at += kMessageLengthFieldSize;
    if (length > size - at) break;  // the writer hands over whole packets
    const size_t tail = lost ? lost_trailer_size : trailer_size;
    lost = false;
    put = WriteTag(1, WireType::kLengthDelimited, put);
    put = WriteVarInt(length + tail, put);
    std::memcpy(put, data + at, length);
    put += length;
    for (size_t i = 0; i < tail; ++i) *put++ = trailer[i];
    at += length;
  }
  out.size = static_cast<size_t>(put - base);
  return out;
}

class Service {
 public:
  void Initialize(const TracingInitArgs& args) {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) return;
    initialized_ = true;
    backends_ = args.backends;
    // What the producer's connection request to the system service carries.
    if (backends_ & kSystemBackend)
      producer_version_ = base::GetVersionString();
  }

  bool IsInitialized() {
    std::lock_guard<std::mutex> lock(mu_);
    return initialized_;
  }

  bool Register(const DataSourceDescriptor& descriptor,
                DataSourceStaticState* state,
                std::function<std::unique_ptr<DataSourceBase>()> factory) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) return false;
    for (const auto& registration : registrations_) {
      if (registration->state == state) return false;
    }
    auto registration = std::make_unique<Registration>();
    registration->name = descriptor.name();
    registration->state = state;
    registration->factory = std::move(factory);
    registrations_.push_back(std::move(registration));
    return true;
  }

  std::shared_ptr<TraceWriterImpl> CreateWriter(uint64_t instance_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(instance_id);
    if (it == instances_.end() || !it->second.active) return nullptr;
    // Sequence ids are numbered per session, from 1.
    Session& session = sessions_.at(it->second.session_id);
    session.loss_pending.push_back(true);
    const auto sequence_id = static_cast<uint32_t>(session.loss_pending.size());
    auto writer = std::make_shared<TraceWriterImpl>(instance_id, sequence_id);
    it->second.writers.push_back(writer);
    return writer;
  }

  void Commit(uint64_t instance_id, uint32_t sequence_id, const uint8_t* data,
              size_t size, size_t packets, bool flush) {
    std::lock_guard<std::mutex> lock(mu_);
    auto instance = instances_.find(instance_id);
    if (instance == instances_.end()) return;
    Session& session = sessions_.at(instance->second.session_id);
    if (flush) ++session.flushes;
    if (size == 0) return;
    std::vector<bool>::reference lost =
        session.loss_pending.at(sequence_id - 1);
    Chunk framed = FrameChunk(data, size, packets, sequence_id, lost);
    if (session.buffer_size_bytes - session.bytes < framed.size) {
      ++session.dropped_chunks;
      lost = true;
      return;
    }
    lost = false;
    session.bytes += framed.size;
    session.packets += packets;
    session.chunks.push_back(std::move(framed));
  }

  uint64_t StartSession(absl::string_view name, size_t buffer_size_bytes) {
    struct Started {
      uint64_t instance_id;
      DataSourceStaticState* state;
      uint32_t slot;
      DataSourceBase* object;
    };
    std::vector<Started> started;
    uint64_t session_id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_id = next_session_id_++;
      Session& session = sessions_[session_id];
      session.buffer_size_bytes = buffer_size_bytes;
      for (const auto& registration : registrations_) {
        if (registration->name != name) continue;
        uint32_t slot = 0;
        while (slot < kMaxDataSourceInstances &&
               (registration->reserved_slots & (1u << slot)) != 0) {
          ++slot;
        }
        if (slot == kMaxDataSourceInstances) continue;
        registration->reserved_slots |= 1u << slot;
        const uint64_t instance_id = next_instance_id_++;
        Instance& instance = instances_[instance_id];
        instance.session_id = session_id;
        instance.registration = registration.get();
        instance.slot = slot;
        instance.object = registration->factory();
        session.instance_ids.push_back(instance_id);
        started.push_back(
            {instance_id, registration->state, slot, instance.object.get()});
      }
    }
    // Outside the lock: a data source may trace from its callbacks.
    for (const Started& s : started) {
      s.object->OnSetup(DataSourceBase::SetupArgs{});
      s.object->OnStart(DataSourceBase::StartArgs{});
      s.state->slots[s.slot].instance_id.store(s.instance_id,
                                               std::memory_order_release);
      s.state->valid_instances.fetch_or(1u << s.slot,
                                        std::memory_order_release);
    }
    return session_id;
  }

  void StopSession(uint64_t session_id) {
    std::vector<std::shared_ptr<TraceWriterImpl>> writers;
    std::vector<DataSourceBase*> objects;
    std::vector<uint64_t> instance_ids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(session_id);
      if (it == sessions_.end() || it->second.stopped) return;
      it->second.stopped = true;
      instance_ids = it->second.instance_ids;
      for (uint64_t id : instance_ids) {
        Instance& instance = instances_.at(id);
        instance.active = false;
        instance.registration->state->valid_instances.fetch_and(
            ~(1u << instance.slot), std::memory_order_release);
        writers.insert(writers.end(), instance.writers.begin(),
                       instance.writers.end());
        objects.push_back(instance.object.get());
      }
    }
    // A writer inside a Trace callback finishes it first; one that comes
    // later finds its sequence closed.
    for (const auto& writer : writers) {
      std::lock_guard<WriterLock> lock(writer->writer_lock());
      writer->CommitAndClose();
    }
    for (DataSourceBase* object : objects) {
      object->OnStop(DataSourceBase::StopArgs{});
    }
    std::vector<std::unique_ptr<DataSourceBase>> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (uint64_t id : instance_ids) {
        auto instance = instances_.find(id);
        instance->second.registration->reserved_slots &=
            ~(1u << instance->second.slot);
        ended.push_back(std::move(instance->second.object));
        instances_.erase(instance);
      }
    }
  }

  void DeleteSession(uint64_t session_id) {
    StopSession(session_id);
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(session_id);
  }

  template <typename Fn>
  auto WithSession(uint64_t session_id, Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(sessions_.at(session_id));
  }

  perfetto_service::ClientState GetClientState() {
    std::lock_guard<std::mutex> lock(mu_);
    perfetto_service::ClientState state;
    state.initialized = initialized_;
    state.backends = backends_;
    state.producer_version = producer_version_;
    for (const auto& registration : registrations_) {
      state.data_source_names.push_back(registration->name);
    }
    return state;
  }

 private:
  std::mutex mu_;
  bool initialized_ = false;
  uint32_t backends_ = 0;
  std::string producer_version_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::unordered_map<uint64_t, Instance> instances_;
  std::unordered_map<uint64_t, Session> sessions_;
  uint64_t next_session_id_ = 1;
  uint64_t next_instance_id_ = 1;
};

Service& GetService() {
  static Service* const service = new Service();
  return *service;
}

}  // namespace

TraceWriterImpl::TraceWriterImpl(uint64_t instance_id, uint32_t sequence_id)
    : instance_id_(instance_id), sequence_id_(sequence_id) {}

TraceWriterImpl::~TraceWriterImpl() {
  if (incremental_state_ != nullptr)
    incremental_state_deleter_(incremental_state_);
}

void TraceWriterImpl::Flush() {
  FinishTracePacket();
  Commit(/*flush=*/true);
}

void TraceWriterImpl::CommitAndClose() {
  FinishTracePacket();
  Commit(/*flush=*/false);
  closed_ = true;
}

void TraceWriterImpl::Commit(bool flush) {
  if (completed_bytes_ == 0 && !flush) return;
  GetService().Commit(instance_id_, sequence_id_, buffer_.data(),
                      completed_bytes_, completed_packets_, flush);
  buffer_.Truncate(0);
  completed_bytes_ = 0;
  completed_packets_ = 0;
}

bool RegisterDataSource(
    const DataSourceDescriptor& descriptor, DataSourceStaticState* state,
    std::function<std::unique_ptr<DataSourceBase>()> factory) {
  return GetService().Register(descriptor, state, std::move(factory));
}

std::shared_ptr<TraceWriterImpl> CreateTraceWriter(uint64_t instance_id) {
  return GetService().CreateWriter(instance_id);
}

}  // namespace internal

DataSourceBase::~DataSourceBase() = default;

void Tracing::Initialize(const TracingInitArgs& args) {
  internal::GetService().Initialize(args);
}

bool Tracing::IsInitialized() { return internal::GetService().IsInitialized(); }

}  // namespace perfetto

namespace perfetto_service {

using ::perfetto::internal::Chunk;
using ::perfetto::internal::GetService;
using ::perfetto::internal::Session;

std::unique_ptr<TracingSession> TracingSession::Start(
    absl::string_view data_source_name) {
  return Start(data_source_name, Options());
}

std::unique_ptr<TracingSession> TracingSession::Start(
    absl::string_view data_source_name, const Options& options) {
  return std::unique_ptr<TracingSession>(new TracingSession(
      GetService().StartSession(data_source_name, options.buffer_size_bytes)));
}

TracingSession::~TracingSession() { GetService().DeleteSession(id_); }

void TracingSession::Stop() { GetService().StopSession(id_); }

size_t TracingSession::instance_count() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.instance_ids.size(); });
}

std::string TracingSession::ReadTrace() const {
  return GetService().WithSession(id_, [](const Session& s) {
    std::string trace;
    trace.reserve(s.bytes);
    for (const Chunk& chunk : s.chunks) {
      trace.append(reinterpret_cast<const char*>(chunk.bytes.get()),
                   chunk.size);
    }
    return trace;
  });
}

absl::Status TracingSession::WriteTraceToFile(const std::string& path) const {
  const std::string trace = ReadTrace();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return util::UnavailableError(
        absl::StrCat("cannot open ", path, ": ", std::strerror(errno)),
        QEL_HERE);
  }
  const size_t written = std::fwrite(trace.data(), 1, trace.size(), file);
  const bool closed = std::fclose(file) == 0;
  if (written != trace.size() || !closed) {
    return util::UnavailableError(absl::StrCat("cannot write ", path),
                                  QEL_HERE);
  }
  return absl::OkStatus();
}

size_t TracingSession::committed_packet_count() const {
  return GetService().WithSession(id_,
                                  [](const Session& s) { return s.packets; });
}

size_t TracingSession::committed_bytes() const {
  return GetService().WithSession(id_,
                                  [](const Session& s) { return s.bytes; });
}

uint64_t TracingSession::flush_count() const {
  return GetService().WithSession(id_,
                                  [](const Session& s) { return s.flushes; });
}

uint64_t TracingSession::dropped_chunk_count() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.dropped_chunks; });
}

ClientState GetClientState() { return GetService().GetClientState(); }

}  // namespace perfetto_service
