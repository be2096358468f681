// The in-process tracing service: producer side (registration, writer
// sequences, commits) and the consumer side of tracing_session.h.
//
// Lock order: a session's file lock, then a writer's handover lock, then the
// service mutex. The service never takes a writer's lock while holding its
// own, nor does file IO under it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

using ::protozero::proto_utils::VarIntSize;

using FillPolicy = ::perfetto_service::TracingSession::FillPolicy;
using SessionOptions = ::perfetto_service::TracingSession::Options;
constexpr uint32_t kFirstSequenceId =
    ::perfetto_service::TracingSession::kFirstProducerSequenceId;

struct Registration {
  std::string name;
  bool handles_incremental_state_clear = false;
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
  uint32_t generation = 0;  // of its incremental state
  bool active = true;
};

// A chunk as a writer handed it over, kept unframed: framing and stamping
// wait until the trace is read, so that a commit costs its writer one copy.
struct StoredChunk {
  static constexpr uint64_t kNone = ~uint64_t{0};
  size_t offset;  // in the session's storage
  size_t size;
  uint32_t sequence_id;
  bool lost;  // the first packet carries the loss mark
  size_t packets;
  size_t framed;  // bytes in the trace, with the loss mark if `lost`
  // The number (see Session::first_chunk) of the sequence's next chunk in
  // the buffer, or kNone.
  uint64_t next_of_sequence = kNone;
};

constexpr size_t kBlockSize = size_t{1} << 20;

// Storage blocks of ended sessions, kept for the next ones up to a bound:
// sessions that follow one another reuse pages instead of faulting in fresh
// ones, as a system service reuses its buffers. Guarded by the service's
// mutex.
class BlockPool {
 public:
  std::unique_ptr<uint8_t[]> Take() {
    if (free_.empty())
      return std::unique_ptr<uint8_t[]>(new uint8_t[kBlockSize]);
    std::unique_ptr<uint8_t[]> block = std::move(free_.back());
    free_.pop_back();
    return block;
  }
  void Give(std::unique_ptr<uint8_t[]> block) {
    if (free_.size() < kMaxFreeBlocks) free_.push_back(std::move(block));
  }

 private:
  static constexpr size_t kMaxFreeBlocks = 32;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Bytes of committed chunks, in blocks that are never moved; blocks that
// hold no chunk any more go back to the pool. Used under the service's
// mutex.
class ChunkStorage {
 public:
  explicit ChunkStorage(BlockPool* pool) : pool_(pool) {}
  ChunkStorage(const ChunkStorage&) = delete;
  ChunkStorage& operator=(const ChunkStorage&) = delete;
  ~ChunkStorage() {
    for (Block& block : blocks_) Release(block);
  }

  // Copies `size` bytes in; returns their offset.
  size_t Add(const uint8_t* data, size_t size) {
    if (blocks_.empty() || blocks_.back().size - used_ < size) {
      Block block{size > kBlockSize
                      ? std::unique_ptr<uint8_t[]>(new uint8_t[size])
                      : pool_->Take(),
                  std::max(kBlockSize, size), total_};
      blocks_.push_back(std::move(block));
      used_ = 0;
    }
    std::memcpy(blocks_.back().bytes.get() + used_, data, size);
    used_ += size;
    total_ = blocks_.back().start + used_;
    return total_ - size;
  }
  // The bytes added at `offset`.
  const uint8_t* At(size_t offset) const {
    const auto block = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                        [](size_t at, const Block& b) {
                                          return at < b.start;
                                        }) -
                       1;
    return block->bytes.get() + (offset - block->start);
  }
  // Gives up the blocks that hold only bytes before `offset` (all but the
  // block being filled when `offset` is end()).
  void ReleaseBefore(size_t offset) {
    while (blocks_.size() > 1 && blocks_[1].start <= offset) {
      Release(blocks_.front());
      blocks_.pop_front();
    }
  }
  size_t end() const { return total_; }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    size_t start;  // offset of its first byte
  };
  void Release(Block& block) {
    if (block.size == kBlockSize) pool_->Give(std::move(block.bytes));
  }
  BlockPool* const pool_;
  std::deque<Block> blocks_;
  size_t used_ = 0;
  size_t total_ = 0;
};

struct Session {
  Session(const SessionOptions& session_options, BlockPool* pool)
      : options(session_options),
        storage(std::make_unique<ChunkStorage>(pool)) {}
  const SessionOptions options;
  // The buffer: chunks in commit order. The front one is number
  // first_chunk; numbers are never reused within the session.
  std::unique_ptr<ChunkStorage> storage;
  std::deque<StoredChunk> chunks;
  uint64_t first_chunk = 0;
  size_t bytes = 0;  // as framed in the trace
  size_t packets = 0;
  uint64_t flushes = 0;
  uint64_t dropped_chunks = 0;
  uint64_t dropped_packets = 0;
  uint64_t overwritten_chunks = 0;
  uint64_t overwritten_packets = 0;
  uint64_t clears = 0;
  bool discarding = false;  // a DISCARD buffer refused a chunk
  bool stopped = false;
  std::vector<uint64_t> instance_ids;
  // Per writer sequence (index: sequence id - kFirstSequenceId).
  struct Sequence {
    // The next packet kept is to say that packets may have been lost
    // before it. True from the start, as the service cannot know what a
    // sequence lost before its first packet.
    bool loss_pending = true;
    uint64_t last_chunk = StoredChunk::kNone;  // its newest in the buffer
  };
  std::vector<Sequence> sequences;

  // write_into_file. The file and the moves into it are under file_lock;
  // the counts and status under the service's mutex.
  std::mutex file_lock;
  int fd = -1;
  size_t file_packets = 0;
  size_t file_bytes = 0;
  absl::Status file_status;

  // The thread that runs the periodic clears and file writes, if any.
  std::thread timer;
  std::mutex timer_lock;
  std::condition_variable timer_wake;
  bool timer_stop = false;  // under timer_lock
};

// What the service appends to every packet of `sequence_id`: the sequence
// id and, on the first packet after a loss, the loss mark. Returns the end
// of the plain trailer; the marked one runs to `*lost_end`.
uint8_t* WriteTrailers(uint32_t sequence_id, uint8_t* out, uint8_t** lost_end) {
  using ::protozero::proto_utils::WireType;
  using ::protozero::proto_utils::WriteTag;
  using ::protozero::proto_utils::WriteVarInt;
  uint8_t* end =
      WriteTag(protos::pbzero::TracePacket::kTrustedPacketSequenceIdFieldNumber,
               WireType::kVarInt, out);
  end = WriteVarInt(sequence_id, end);
  *lost_end =
      WriteTag(protos::pbzero::TracePacket::kPreviousPacketDroppedFieldNumber,
               WireType::kVarInt, end);
  *lost_end = WriteVarInt(1, *lost_end);
  return end;
}

constexpr size_t kMaxTrailerSize =
    2 * (::protozero::proto_utils::kMaxTagSize +
         ::protozero::proto_utils::kMaxVarIntSize);

// Visits the packets of a writer's chunk: `visit(bytes, length, tail)` per
// packet, tail being the size of the trailer it gets. Returns the number of
// packets.
template <typename Visit>
size_t ForEachPacket(const uint8_t* data, size_t size, bool lost,
                     size_t trailer_size, size_t lost_trailer_size,
                     Visit visit) {
  using ::protozero::proto_utils::kMessageLengthFieldSize;
  size_t packets = 0;
  size_t at = 0;
  while (size - at >= kMessageLengthFieldSize) {
    const uint32_t length =
        ::protozero::proto_utils::ReadRedundantLength(data + at);
    at += kMessageLengthFieldSize;
    if (length > size - at) break;  // the writer hands over whole packets
    visit(data + at, length, lost ? lost_trailer_size : trailer_size);
    lost = false;
    at += length;
    ++packets;
  }
  return packets;
}

// Appends the packets of `chunk` to `trace`, each framed as field 1 of
// Trace with a minimal length and followed by what the service stamps.
void AppendFramedChunk(const uint8_t* data, const StoredChunk& chunk,
                       std::string* trace) {
  using ::protozero::proto_utils::WireType;
  using ::protozero::proto_utils::WriteTag;
  using ::protozero::proto_utils::WriteVarInt;
  uint8_t trailer[kMaxTrailerSize];
  uint8_t* lost_end;
  const size_t trailer_size = static_cast<size_t>(
      WriteTrailers(chunk.sequence_id, trailer, &lost_end) - trailer);
  const size_t lost_trailer_size = static_cast<size_t>(lost_end - trailer);
  ForEachPacket(data, chunk.size, chunk.lost, trailer_size, lost_trailer_size,
                [&](const uint8_t* packet, uint32_t length, size_t tail) {
                  uint8_t head[1 + ::protozero::proto_utils::kMaxVarIntSize];
                  uint8_t* end = WriteTag(1, WireType::kLengthDelimited, head);
                  end = WriteVarInt(length + tail, end);
                  trace->append(reinterpret_cast<const char*>(head),
                                static_cast<size_t>(end - head));
                  trace->append(reinterpret_cast<const char*>(packet), length);
                  trace->append(reinterpret_cast<const char*>(trailer), tail);
                });
}

// What a writer counted of the packets of a chunk it commits: how many, and
// their size in the trace with the sequence id stamped and no loss mark.
struct ChunkSummary {
  size_t packets;
  size_t framed_bytes;
};

// What the loss mark adds to the framed size of a chunk's first packet,
// whose bytes start at `data`.
size_t LossMarkSize(const uint8_t* data, size_t trailer_size,
                    size_t lost_trailer_size) {
  const size_t stamped =
      ::protozero::proto_utils::ReadRedundantLength(data) + trailer_size;
  const size_t mark = lost_trailer_size - trailer_size;
  return VarIntSize(stamped + mark) - VarIntSize(stamped) + mark;
}

// The trailer sizes of `sequence_id`: plain and with the loss mark.
void TrailerSizes(uint32_t sequence_id, size_t* plain, size_t* lost) {
  uint8_t trailer[kMaxTrailerSize];
  uint8_t* lost_end;
  *plain = static_cast<size_t>(WriteTrailers(sequence_id, trailer, &lost_end) -
                               trailer);
  *lost = static_cast<size_t>(lost_end - trailer);
}

// Writes all of `bytes` to `fd`; returns how many went, fewer on an error.
size_t WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Of the `packets` framed packets in `framed` from `at`, those that end at
// or before `limit`: stores their number in `*whole` and returns where the
// last of them ends.
size_t FramedPacketsWithin(const std::string& framed, size_t at, size_t packets,
                           size_t limit, size_t* whole) {
  *whole = 0;
  while (*whole < packets) {
    // Field 1's tag, then the varint length.
    size_t p = at + 1;
    uint64_t length = 0;
    for (int shift = 0; p < framed.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(framed[p++]);
      length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (p + length > limit) break;
    at = p + length;
    ++*whole;
  }
  return at;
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
    registration->handles_incremental_state_clear =
        descriptor.handles_incremental_state_clear();
    registration->state = state;
    registration->factory = std::move(factory);
    registrations_.push_back(std::move(registration));
    return true;
  }

  std::shared_ptr<TraceWriterImpl> CreateWriter(uint64_t instance_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(instance_id);
    if (it == instances_.end() || !it->second.active) return nullptr;
    Session& session = sessions_.at(it->second.session_id);
    const auto sequence_id =
        static_cast<uint32_t>(kFirstSequenceId + session.sequences.size());
    session.sequences.emplace_back();
    auto writer = std::make_shared<TraceWriterImpl>(instance_id, sequence_id);
    it->second.writers.push_back(writer);
    return writer;
  }

  // `summary`, when given, is what the writer counted of the chunk's
  // packets (see ChunkSummary); otherwise the chunk is walked.
  void Commit(uint64_t instance_id, uint32_t sequence_id, const uint8_t* data,
              size_t size, const ChunkSummary* summary, bool flush) {
    std::lock_guard<std::mutex> lock(mu_);
    auto instance = instances_.find(instance_id);
    if (instance == instances_.end()) return;
    Session& session = sessions_.at(instance->second.session_id);
    if (flush) ++session.flushes;
    if (size == 0) return;
    Session::Sequence& sequence =
        session.sequences.at(sequence_id - kFirstSequenceId);
    size_t trailer_size, lost_trailer_size;
    TrailerSizes(sequence_id, &trailer_size, &lost_trailer_size);
    // Framed without the loss mark, and what the mark adds.
    size_t framed = 0;
    size_t packets = 0;
    if (summary != nullptr) {
      packets = summary->packets;
      framed = summary->framed_bytes;
    } else {
      packets = ForEachPacket(
          data, size, /*lost=*/false, trailer_size, lost_trailer_size,
          [&](const uint8_t*, uint32_t length, size_t tail) {
            framed += 1 + VarIntSize(length + tail) + length + tail;
          });
    }
    if (packets == 0) return;
    const size_t mark = LossMarkSize(data, trailer_size, lost_trailer_size);
    const auto needed = [&] {
      return framed + (sequence.loss_pending ? mark : 0);
    };
    const size_t capacity = session.options.buffer_size_bytes;
    bool fits;
    if (session.discarding) {
      fits = false;
    } else if (needed() > capacity) {
      fits = false;
      session.discarding = session.options.fill_policy == FillPolicy::kDiscard;
    } else if (session.options.fill_policy == FillPolicy::kRingBuffer) {
      while (capacity - session.bytes < needed() && !session.chunks.empty()) {
        Overwrite(session);
      }
      // A chunk that fits an empty buffer may not once it carries the mark
      // an overwrite gave it.
      fits = capacity - session.bytes >= needed();
    } else {
      fits = capacity - session.bytes >= needed();
      session.discarding = !fits;
    }
    if (!fits) {
      ++session.dropped_chunks;
      session.dropped_packets += packets;
      sequence.loss_pending = true;
      return;
    }
    const uint64_t number = session.first_chunk + session.chunks.size();
    if (sequence.last_chunk != StoredChunk::kNone) {
      session.chunks[sequence.last_chunk - session.first_chunk]
          .next_of_sequence = number;
    }
    sequence.last_chunk = number;
    session.chunks.push_back(StoredChunk{session.storage->Add(data, size), size,
                                         sequence_id, sequence.loss_pending,
                                         packets, needed()});
    sequence.loss_pending = false;
    session.bytes += session.chunks.back().framed;
    session.packets += packets;
  }

  // The oldest chunk of the buffer gives way; the next one of its sequence
  // (now or, when none is kept, later) carries the loss mark.
  static void Overwrite(Session& session) {
    const StoredChunk& oldest = session.chunks.front();
    session.bytes -= oldest.framed;
    session.packets -= oldest.packets;
    ++session.overwritten_chunks;
    session.overwritten_packets += oldest.packets;
    ++session.dropped_chunks;
    session.dropped_packets += oldest.packets;
    Session::Sequence& sequence =
        session.sequences[oldest.sequence_id - kFirstSequenceId];
    if (oldest.next_of_sequence == StoredChunk::kNone) {
      sequence.last_chunk = StoredChunk::kNone;
      sequence.loss_pending = true;
    } else {
      MarkLost(session,
               session.chunks[oldest.next_of_sequence - session.first_chunk]);
    }
    session.chunks.pop_front();
    ++session.first_chunk;
    session.storage->ReleaseBefore(session.chunks.empty()
                                       ? session.storage->end()
                                       : session.chunks.front().offset);
  }

  // Gives `chunk` (in the buffer) the loss mark on its first packet.
  static void MarkLost(Session& session, StoredChunk& chunk) {
    if (chunk.lost) return;
    size_t trailer_size, lost_trailer_size;
    TrailerSizes(chunk.sequence_id, &trailer_size, &lost_trailer_size);
    const size_t mark = LossMarkSize(session.storage->At(chunk.offset),
                                     trailer_size, lost_trailer_size);
    chunk.lost = true;
    chunk.framed += mark;
    session.bytes += mark;
  }

  // After packets of `sequence_id` were lost, its oldest chunk in the
  // buffer, or else its next one, carries the loss mark.
  static void MarkNextChunkLost(Session& session, uint32_t sequence_id) {
    Session::Sequence& sequence =
        session.sequences[sequence_id - kFirstSequenceId];
    if (sequence.last_chunk == StoredChunk::kNone) {
      sequence.loss_pending = true;
      return;
    }
    for (StoredChunk& chunk : session.chunks) {
      if (chunk.sequence_id == sequence_id) {
        MarkLost(session, chunk);
        return;
      }
    }
  }

  // Loss marks given to chunks in the buffer add bytes: room is made for
  // them as for a chunk, so that the buffer never holds more than its size.
  // A ring gives way at its oldest; a discarding buffer refuses its newest
  // chunks, as if they had come after the marks, and takes nothing more.
  static void KeepWithinSize(Session& session) {
    while (session.bytes > session.options.buffer_size_bytes &&
           !session.chunks.empty()) {
      if (session.options.fill_policy == FillPolicy::kRingBuffer) {
        Overwrite(session);
      } else {
        RefuseNewest(session);
        session.discarding = true;
      }
    }
  }

  // The newest chunk of the buffer is dropped; its sequence's next packet
  // kept (if any) carries the loss mark.
  static void RefuseNewest(Session& session) {
    const StoredChunk newest = session.chunks.back();
    session.chunks.pop_back();
    session.bytes -= newest.framed;
    session.packets -= newest.packets;
    ++session.dropped_chunks;
    session.dropped_packets += newest.packets;
    Session::Sequence& sequence =
        session.sequences[newest.sequence_id - kFirstSequenceId];
    sequence.loss_pending = true;
    sequence.last_chunk = StoredChunk::kNone;
    for (size_t i = session.chunks.size(); i-- > 0;) {
      if (session.chunks[i].sequence_id != newest.sequence_id) continue;
      session.chunks[i].next_of_sequence = StoredChunk::kNone;
      sequence.last_chunk = session.first_chunk + i;
      break;
    }
  }

  // Clears the incremental state of the session's instances whose data
  // source handles clears: their writing threads see the new generation at
  // their next Trace.
  void ClearIncrementalState(uint64_t session_id) {
    std::lock_guard<std::mutex> lock(mu_);
    Session& session = sessions_.at(session_id);
    if (session.stopped) return;
    ++session.clears;
    for (uint64_t id : session.instance_ids) {
      Instance& instance = instances_.at(id);
      if (!instance.active ||
          !instance.registration->handles_incremental_state_clear) {
        continue;
      }
      ++instance.generation;
      instance.registration->state->slots[instance.slot].word.store(
          SlotWord(id, instance.generation), std::memory_order_release);
    }
  }

  // Moves what the buffer holds into the session's file; the framing and
  // the writing happen outside the service's mutex. A write that fails
  // partway is cut back to the last whole packet it wrote: the packets
  // before count as written, the rest as lost.
  void WriteIntoFile(uint64_t session_id) {
    Session* const session = SessionOf(session_id);
    std::lock_guard<std::mutex> file_lock(session->file_lock);
    if (session->fd < 0) return;
    std::deque<StoredChunk> chunks;
    auto storage = std::make_unique<ChunkStorage>(&block_pool_);
    size_t file_end;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chunks.swap(session->chunks);
      storage.swap(session->storage);
      session->first_chunk += chunks.size();
      for (Session::Sequence& sequence : session->sequences) {
        sequence.last_chunk = StoredChunk::kNone;
      }
      session->bytes = 0;
      session->packets = 0;
      file_end = session->file_bytes;
    }
    // Chunks [0, written_chunks) went whole, then written_packets of the
    // next one.
    size_t written_chunks = 0;
    size_t written_packets = 0;
    size_t bytes = 0;
    bool failed = false;
    std::string framed;
    size_t block_first = 0;  // the block's first chunk
    for (size_t i = 0; i < chunks.size() && !failed; ++i) {
      AppendFramedChunk(storage->At(chunks[i].offset), chunks[i], &framed);
      if (framed.size() < kBlockSize && i + 1 < chunks.size()) continue;
      const size_t sent = WriteAll(session->fd, framed);
      failed = sent != framed.size();
      if (!failed) {
        bytes += sent;
        written_chunks = i + 1;
      } else {
        // Whole chunks, then whole packets, within what was sent.
        size_t at = 0;
        for (size_t c = block_first; c <= i; ++c) {
          size_t packets = 0;
          const size_t end = FramedPacketsWithin(framed, at, chunks[c].packets,
                                                 sent, &packets);
          bytes += end - at;
          at = end;
          if (packets < chunks[c].packets) {
            written_packets = packets;
            break;
          }
          ++written_chunks;
        }
      }
      block_first = i + 1;
      framed.clear();
    }
    if (failed) {
      // The file ends at its last whole packet (a pipe or a device has
      // nothing to cut back).
      const int cut =
          ftruncate(session->fd, static_cast<off_t>(file_end + bytes));
      static_cast<void>(cut);
      close(session->fd);
      session->fd = -1;
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t c = 0; c < written_chunks; ++c) {
      session->file_packets += chunks[c].packets;
    }
    session->file_packets += written_packets;
    session->file_bytes += bytes;
    if (failed) {
      // The lost: the rest of the chunk cut, and every chunk after it; the
      // sequences' next packets say so.
      std::vector<uint32_t> lost_sequences;
      for (size_t c = written_chunks; c < chunks.size(); ++c) {
        session->dropped_packets +=
            chunks[c].packets - (c == written_chunks ? written_packets : 0);
        lost_sequences.push_back(chunks[c].sequence_id);
      }
      session->dropped_chunks += chunks.size() - written_chunks;
      std::sort(lost_sequences.begin(), lost_sequences.end());
      lost_sequences.erase(
          std::unique(lost_sequences.begin(), lost_sequences.end()),
          lost_sequences.end());
      for (uint32_t sequence_id : lost_sequences) {
        MarkNextChunkLost(*session, sequence_id);
      }
      KeepWithinSize(*session);
      NoteWriteError(*session);
    }
    storage.reset();  // its blocks go back to the pool under the mutex
  }

  // Closes the session's file after a last write into it.
  void CloseFile(uint64_t session_id) {
    WriteIntoFile(session_id);
    Session* const session = SessionOf(session_id);
    std::lock_guard<std::mutex> file_lock(session->file_lock);
    if (session->fd < 0) return;
    const bool closed = close(session->fd) == 0;
    session->fd = -1;
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed) NoteWriteError(*session);
  }

  // A session's entry, which stays where it is until the session is deleted.
  Session* SessionOf(uint64_t session_id) {
    std::lock_guard<std::mutex> lock(mu_);
    return &sessions_.at(session_id);
  }

  // The first error of a session's file is the one it reports.
  static void NoteWriteError(Session& session) {
    if (!session.file_status.ok()) return;
    session.file_status = util::UnavailableError(
        absl::StrCat("cannot write ", session.options.write_into_file),
        QEL_HERE);
  }

  // The periodic clears and file writes of a session, until StopTimer.
  void RunTimer(uint64_t session_id, Session* session) {
    using Clock = std::chrono::steady_clock;
    const auto period = [](uint32_t ms) {
      return ms == 0 ? Clock::duration::max() : std::chrono::milliseconds(ms);
    };
    const Clock::duration clear_period =
        period(session->options.incremental_state_clear_period_ms);
    const Clock::duration write_period =
        session->options.write_into_file.empty()
            ? Clock::duration::max()
            : period(session->options.file_write_period_ms);
    const auto after = [](Clock::time_point t, Clock::duration d) {
      return d == Clock::duration::max() ? Clock::time_point::max() : t + d;
    };
    Clock::time_point next_clear = after(Clock::now(), clear_period);
    Clock::time_point next_write = after(Clock::now(), write_period);
    std::unique_lock<std::mutex> lock(session->timer_lock);
    while (!session->timer_stop) {
      session->timer_wake.wait_until(lock, std::min(next_clear, next_write));
      if (session->timer_stop) break;
      const Clock::time_point now = Clock::now();
      const bool clear = now >= next_clear;
      const bool write = now >= next_write;
      if (!clear && !write) continue;
      lock.unlock();
      // A late timer does not catch up: one clear, one write.
      if (clear) {
        ClearIncrementalState(session_id);
        next_clear = after(next_clear, clear_period);
        if (next_clear <= now) next_clear = after(now, clear_period);
      }
      if (write) {
        WriteIntoFile(session_id);
        next_write = after(now, write_period);
      }
      lock.lock();
    }
  }

  void StopTimer(Session* session) {
    if (!session->timer.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(session->timer_lock);
      session->timer_stop = true;
    }
    session->timer_wake.notify_all();
    session->timer.join();
  }

  uint64_t StartSession(absl::string_view name, const SessionOptions& options) {
    struct Started {
      uint64_t instance_id;
      DataSourceStaticState* state;
      uint32_t slot;
      DataSourceBase* object;
    };
    std::vector<Started> started;
    uint64_t session_id;
    Session* session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_id = next_session_id_++;
      session = &sessions_.try_emplace(session_id, options, &block_pool_)
                     .first->second;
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
        session->instance_ids.push_back(instance_id);
        started.push_back(
            {instance_id, registration->state, slot, instance.object.get()});
      }
    }
    if (!options.write_into_file.empty()) {
      std::lock_guard<std::mutex> file_lock(session->file_lock);
      session->fd = open(options.write_into_file.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (session->fd < 0) {
        const int error = errno;
        std::lock_guard<std::mutex> lock(mu_);
        session->file_status = util::UnavailableError(
            absl::StrCat("cannot open ", options.write_into_file, ": ",
                         std::strerror(error)),
            QEL_HERE);
      }
    }
    // Outside the lock: a data source may trace from its callbacks.
    for (const Started& s : started) {
      s.object->OnSetup(DataSourceBase::SetupArgs{});
      s.object->OnStart(DataSourceBase::StartArgs{});
      s.state->slots[s.slot].word.store(SlotWord(s.instance_id, 0),
                                        std::memory_order_release);
      s.state->valid_instances.fetch_or(1u << s.slot,
                                        std::memory_order_release);
    }
    if (options.incremental_state_clear_period_ms != 0 ||
        (!options.write_into_file.empty() &&
         options.file_write_period_ms != 0)) {
      session->timer = std::thread(
          [this, session_id, session] { RunTimer(session_id, session); });
    }
    return session_id;
  }

  void StopSession(uint64_t session_id) {
    std::vector<std::shared_ptr<TraceWriterImpl>> writers;
    std::vector<DataSourceBase*> objects;
    std::vector<uint64_t> instance_ids;
    Session* session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(session_id);
      if (it == sessions_.end() || it->second.stopped) return;
      session = &it->second;
      session->stopped = true;
      instance_ids = session->instance_ids;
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
    StopTimer(session);
    // What a writer completed before this is kept; a packet it is still
    // writing, and anything after, is not.
    for (const auto& writer : writers) writer->CollectAndClose();
    for (DataSourceBase* object : objects) {
      object->OnStop(DataSourceBase::StopArgs{});
    }
    CloseFile(session_id);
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
  BlockPool block_pool_;  // before sessions_, which return blocks to it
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
    : instance_id_(instance_id),
      sequence_id_(sequence_id),
      // The sequence id field's tag (10, varint) is one byte.
      stamp_size_(1 + VarIntSize(sequence_id)) {
  // The packet is restarted in place for each packet.
  packet_.Reset(&buffer_, ::protozero::Message::kNoLengthField, &arena_, 0);
  packet_.Finalize();
}

TraceWriterImpl::~TraceWriterImpl() = default;

void TraceWriterImpl::Flush() {
  FinishTracePacket();
  Commit(/*flush=*/true);
}

void TraceWriterImpl::CollectAndClose() {
  std::lock_guard<std::mutex> lock(handover_lock_);
  if (closed_.load(std::memory_order_relaxed)) return;
  // Acquire: the bytes counted are written.
  const size_t completed = completed_bytes_.load(std::memory_order_acquire);
  if (completed != 0) {
    GetService().Commit(instance_id_, sequence_id_, buffer_.data(), completed,
                        /*summary=*/nullptr, /*flush=*/false);
  }
  closed_.store(true, std::memory_order_release);
}

void TraceWriterImpl::Commit(bool flush) {
  const size_t completed = completed_bytes();
  if (completed == 0 && !flush) return;
  std::lock_guard<std::mutex> lock(handover_lock_);
  // A closed sequence's data was collected, or belongs to no session.
  if (!closed_.load(std::memory_order_relaxed)) {
    const ChunkSummary summary{completed_packets_, FramedBytes()};
    GetService().Commit(instance_id_, sequence_id_, buffer_.data(), completed,
                        &summary, flush);
  }
  buffer_.Truncate(0);
  completed_packets_ = 0;
  long_length_bytes_ = 0;
  completed_bytes_.store(0, std::memory_order_relaxed);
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

using ::perfetto::internal::GetService;
using ::perfetto::internal::Session;
using ::perfetto::internal::StoredChunk;

std::unique_ptr<TracingSession> TracingSession::Start(
    absl::string_view data_source_name) {
  return Start(data_source_name, Options());
}

std::unique_ptr<TracingSession> TracingSession::Start(
    absl::string_view data_source_name, const Options& options) {
  return std::unique_ptr<TracingSession>(
      new TracingSession(GetService().StartSession(data_source_name, options)));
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
    for (const StoredChunk& chunk : s.chunks) {
      perfetto::internal::AppendFramedChunk(s.storage->At(chunk.offset), chunk,
                                            &trace);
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

void TracingSession::ClearIncrementalState() {
  GetService().ClearIncrementalState(id_);
}

void TracingSession::WriteIntoFileNow() { GetService().WriteIntoFile(id_); }

uint64_t TracingSession::dropped_packet_count() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.dropped_packets; });
}

uint64_t TracingSession::overwritten_chunk_count() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.overwritten_chunks; });
}

uint64_t TracingSession::overwritten_packet_count() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.overwritten_packets; });
}

uint64_t TracingSession::incremental_state_clear_count() const {
  return GetService().WithSession(id_,
                                  [](const Session& s) { return s.clears; });
}

size_t TracingSession::file_packet_count() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.file_packets; });
}

size_t TracingSession::file_bytes() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.file_bytes; });
}

absl::Status TracingSession::file_status() const {
  return GetService().WithSession(
      id_, [](const Session& s) { return s.file_status; });
}

ClientState GetClientState() { return GetService().GetClientState(); }

}  // namespace perfetto_service
