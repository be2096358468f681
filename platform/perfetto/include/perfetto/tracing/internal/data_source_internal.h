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
    // The instance in this slot and the generation of its incremental
    // state (see SlotWord). A writing thread compares it with the word it
    // last saw, which it does for every Trace anyway: a clear costs the
    // threads nothing until it happens.
    std::atomic<uint64_t> word{0};
  };
  // Bit i set: slot i holds an active instance. Set after the slot's id is
  // stored (release); readers load it with acquire.
  std::atomic<uint32_t> valid_instances{0};
  Slot slots[kMaxDataSourceInstances];
};

// A slot's word: the unique id of the instance (never reused; the service
// numbers fewer than 2^32) in the high half, the number of times its
// incremental state was cleared in the low half.
constexpr uint64_t SlotWord(uint64_t instance_id, uint32_t generation) {
  return instance_id << 32 | generation;
}
constexpr uint64_t InstanceOfSlotWord(uint64_t word) { return word >> 32; }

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

  // The data source's state kept per sequence: the incremental one, which
  // a clear discards (the next use creates it afresh), and the custom
  // thread-local one, which lasts as long as the sequence.
  void* incremental_state() const { return incremental_state_.state; }
  void set_incremental_state(void* state, void (*deleter)(void*)) {
    incremental_state_.Set(state, deleter);
  }
  void ClearIncrementalState() { incremental_state_.Set(nullptr, nullptr); }
  void* custom_tls_state() const { return custom_tls_state_.state; }
  void set_custom_tls_state(void* state, void (*deleter)(void*)) {
    custom_tls_state_.Set(state, deleter);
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
  // A state the data source made, with the function that deletes it.
  struct OwnedState {
    OwnedState() = default;
    OwnedState(const OwnedState&) = delete;
    OwnedState& operator=(const OwnedState&) = delete;
    ~OwnedState() { Set(nullptr, nullptr); }
    void Set(void* new_state, void (*new_deleter)(void*)) {
      if (state != nullptr) deleter(state);
      state = new_state;
      deleter = new_deleter;
    }
    void* state = nullptr;
    void (*deleter)(void*) = nullptr;
  };
  OwnedState incremental_state_;
  OwnedState custom_tls_state_;
};

// Per data-source type and thread.
struct DataSourceThreadState {
  struct Slot {
    uint64_t word = 0;  // the DataSourceStaticState::Slot word last seen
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
