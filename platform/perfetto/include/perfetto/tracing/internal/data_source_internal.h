// Machinery behind perfetto::DataSource. Not for direct use.
#ifndef PERFETTO_TRACING_INTERNAL_DATA_SOURCE_INTERNAL_H_
#define PERFETTO_TRACING_INTERNAL_DATA_SOURCE_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "perfetto/protozero/message.h"
#include "perfetto/tracing/core/data_source_descriptor.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"

namespace perfetto {

class DataSourceBase;

namespace internal {

// Concurrent tracing sessions one data source can serve.
constexpr uint32_t kMaxDataSourceInstances = 8;

// Per data-source type, process-wide. Constant-initialised, so usable from
// any static initialiser.
struct DataSourceStaticState {
  struct Slot {
    // Unique id of the instance in this slot; never reused.
    std::atomic<uint64_t> instance_id{0};
  };
  // Bit i set: slot i holds an active instance. Set after the slot's id is
  // stored (release); readers load it with acquire.
  std::atomic<uint32_t> valid_instances{0};
  Slot slots[kMaxDataSourceInstances];
};

// One writer sequence: the packets one thread writes for one instance.
//
// The writing thread takes no lock per packet: it publishes how many bytes
// of its chunk are complete packets, and the service, which collects a
// sequence's data itself only when its session stops, reads no further
// than that. What moves the chunk (a commit, a growth of the buffer) and
// that collection hold the writer's handover lock; both are rare.
//
// A chunk handed to the service is a run of packets, each behind a
// four-byte redundant length; the service frames them into the trace and
// stamps them. The writer marks only its sequence's first packet.
class TraceWriterImpl {
 public:
  // `sequence_id` is the service's name for this sequence, passed back with
  // every commit; the writer never writes it into a packet.
  TraceWriterImpl(uint64_t instance_id, uint32_t sequence_id);
  TraceWriterImpl(const TraceWriterImpl&) = delete;
  TraceWriterImpl& operator=(const TraceWriterImpl&) = delete;
  ~TraceWriterImpl();

  // Once set, the sequence takes no more packets to the service.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The rest is for the writing thread, except CollectAndClose.

  // Finishes the open packet, if any, and starts a new one. Inline, like
  // FinishTracePacket: they run for every packet of every session.
  __attribute__((always_inline)) protos::pbzero::TracePacket* NewTracePacket() {
    FinishTracePacket();
    if (completed_bytes() >= kChunkSize) Commit(/*flush=*/false);
    packet_start_ = buffer_.size();
    uint8_t* out =
        buffer_.Reserve(::protozero::proto_utils::kMessageLengthFieldSize);
    buffer_.Commit(out + ::protozero::proto_utils::kMessageLengthFieldSize);
    packet_.RestartRoot(packet_start_);
    if (!sequence_started_) packet_.set_first_packet_on_sequence(true);
    packet_open_ = true;
    return &packet_;
  }
  // Completes the open packet, if any.
  __attribute__((always_inline)) void FinishTracePacket() {
    if (!packet_open_) return;
    packet_.Finalize();
    packet_open_ = false;
    if (buffer_.overflowed()) {
      buffer_.Truncate(packet_start_);
      buffer_.set_overflowed(false);
      return;
    }
    // Counted so that a commit need not walk the chunk to learn what its
    // packets take in the trace (see FramedBytes).
    const size_t stamped = buffer_.size() - packet_start_ -
                           ::protozero::proto_utils::kMessageLengthFieldSize +
                           stamp_size_;
    if (stamped >= 0x80) {
      long_length_bytes_ += ::protozero::proto_utils::VarIntSize(stamped) - 1;
    }
    ++completed_packets_;
    // Release: the service may read the packet's bytes once it sees them
    // counted.
    completed_bytes_.store(buffer_.size(), std::memory_order_release);
    sequence_started_ = true;
  }
  // Hands everything completed to the service and counts a flush.
  void Flush();
  // For the service, from any thread, when the session stops: hands what
  // the sequence has completed to the service and closes it; a packet the
  // writer is still writing is not taken.
  void CollectAndClose();

  void* incremental_state() const { return incremental_state_; }
  void set_incremental_state(void* state, void (*deleter)(void*)) {
    incremental_state_ = state;
    incremental_state_deleter_ = deleter;
  }

 private:
  // Chunks are handed over once this many completed bytes accumulate.
  static constexpr size_t kChunkSize = 32 * 1024;

  size_t completed_bytes() const {
    return completed_bytes_.load(std::memory_order_relaxed);
  }
  // The completed packets as the trace holds them with no loss mark: each
  // loses its four-byte length and gains a tag, a minimal length (one byte
  // unless counted in long_length_bytes_) and the stamp.
  size_t FramedBytes() const {
    return completed_bytes() + completed_packets_ * (stamp_size_ + 2) -
           completed_packets_ *
               ::protozero::proto_utils::kMessageLengthFieldSize +
           long_length_bytes_;
  }
  void Commit(bool flush);

  std::mutex handover_lock_;
  const uint64_t instance_id_;
  const uint32_t sequence_id_;
  std::atomic<bool> closed_{false};
  bool packet_open_ = false;
  bool sequence_started_ = false;  // a packet was completed
  size_t packet_start_ = 0;
  // What the service appends to each packet: the sequence id's field.
  const size_t stamp_size_;
  // Bytes at the start of buffer_ that hold complete packets; written by
  // the writing thread only.
  std::atomic<size_t> completed_bytes_{0};
  // How many packets those are (for the writing thread's commits).
  size_t completed_packets_ = 0;
  // Bytes beyond the first of the framed lengths of those packets.
  size_t long_length_bytes_ = 0;
  // Grows under handover_lock_.
  ::protozero::MessageBuffer buffer_{&handover_lock_};
  ::protozero::MessageArena arena_;
  protos::pbzero::TracePacket packet_;
  void* incremental_state_ = nullptr;
  void (*incremental_state_deleter_)(void*) = nullptr;
};

// Per data-source type and thread.
struct DataSourceThreadState {
  struct Slot {
    uint64_t instance_id = 0;
    std::shared_ptr<TraceWriterImpl> writer;
  };
  bool in_trace = false;
  Slot slots[kMaxDataSourceInstances];
};

// Records the data source with the service. False when tracing is not
// initialised or `state` is already registered (the first registration
// holds).
bool RegisterDataSource(
    const DataSourceDescriptor& descriptor, DataSourceStaticState* state,
    std::function<std::unique_ptr<DataSourceBase>()> factory);

// A new writer sequence for instance `instance_id`, or null when that
// instance is no longer active.
std::shared_ptr<TraceWriterImpl> CreateTraceWriter(uint64_t instance_id);

}  // namespace internal
}  // namespace perfetto

#endif  // PERFETTO_TRACING_INTERNAL_DATA_SOURCE_INTERNAL_H_
