// Consumer side of the in-process tracing service that stands in for the
// system tracing service on this machine. For tests, benchmarks and the
// simulator only: not part of the tracing client library's surface, and
// nothing in the shipped library calls it.
//
//   auto session = perfetto_service::TracingSession::Start("tiravo.firmware");
//   ... code under test emits and flushes ...
//   session->Stop();
//   std::string bytes = session->ReadTrace();   // a serialised Trace
//   absl::Status written = session->WriteTraceToFile(path);
//
// Committed data is what writers handed over: on a flush, when a writer's
// chunk fills, and at Stop (which collects the packets every writer of the
// session has completed, without waiting for one being written).
// As it keeps a packet the service appends the writer's
// trusted_packet_sequence_id and, on the first packet it keeps of a
// sequence and on the next one after packets of the sequence were lost
// (refused or given way), previous_packet_dropped = 1.
//
// Sequence ids are numbered per session from kFirstProducerSequenceId: the
// platform's service reserves id 0 (no sequence) and 1 (its own packets:
// clock snapshots, trace config, stats), so a producer's first sequence is
// 2 there, and a reader that keys state by sequence must not see one of our
// sequences collide with the service's.
// Thread-safe.
#ifndef PLATFORM_PERFETTO_TRACING_SESSION_H_
#define PLATFORM_PERFETTO_TRACING_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace perfetto_service {

class TracingSession {
 public:
  // What the service does with a chunk that does not fit in the buffer
  // (the platform's BufferConfig.FillPolicy, same numbers).
  enum class FillPolicy {
    // The oldest chunks give way until the new one fits (a chunk larger
    // than the whole buffer is refused): a long capture keeps its newest
    // data.
    kRingBuffer = 1,
    // The first chunk that does not fit is refused, and so is every later
    // one: the buffer keeps the start of the capture.
    kDiscard = 2,
  };

  struct Options {
    // Bytes of the trace (as framed and stamped) the buffer holds.
    size_t buffer_size_bytes = size_t{256} << 20;
    FillPolicy fill_policy = FillPolicy::kRingBuffer;
    // Every this many milliseconds, the data sources of the session whose
    // descriptor handles incremental-state clears are told to clear it
    // (their writers' next GetIncrementalState is a fresh state). 0: never.
    uint32_t incremental_state_clear_period_ms = 0;
    // Non-empty: the trace goes to this file (created or truncated at
    // Start) as the session runs. Every file_write_period_ms (0: only at
    // WriteIntoFileNow) the service moves what is committed from the
    // buffer into the file, so the buffer only holds what came since; the
    // fill policy applies to that. Stop moves the rest and closes the file.
    // Should the file fail to open or to take a write, the session writes
    // nothing more into it and keeps what follows in the buffer (see
    // file_status). A write that fails partway is cut back to the last
    // whole packet it wrote: those packets count as written, the rest as
    // dropped, and the next packet kept of each sequence they were from
    // carries the loss mark. Whatever fails, the buffer never holds more
    // than buffer_size_bytes.
    std::string write_into_file;
    uint32_t file_write_period_ms = 5000;
  };

  // The first trusted_packet_sequence_id of a session (see above).
  static constexpr uint32_t kFirstProducerSequenceId = 2;

  // Starts a session that enables every data source registered under
  // `data_source_name`, creating one instance of each (none when no such
  // data source is registered, or when one already serves the maximum of
  // concurrent sessions).
  static std::unique_ptr<TracingSession> Start(
      absl::string_view data_source_name);
  static std::unique_ptr<TracingSession> Start(
      absl::string_view data_source_name, const Options& options);

  TracingSession(const TracingSession&) = delete;
  TracingSession& operator=(const TracingSession&) = delete;
  // Stops the session if it still runs and discards its data.
  ~TracingSession();

  // Collects what every writer of the session has completed, then ends its
  // instances; a packet still being written, and any after it, is not taken.
  // Idempotent.
  void Stop();

  // Number of data-source instances the session started.
  size_t instance_count() const;
  // The packets in the buffer as a serialised perfetto.protos.Trace. For a
  // write_into_file session, only those not yet moved into the file (none
  // after Stop): the file holds the trace.
  std::string ReadTrace() const;
  // Writes ReadTrace() to `path`.
  absl::Status WriteTraceToFile(const std::string& path) const;

  // Tells the session's data sources to clear their incremental state now,
  // as the clear period does (whatever the period, 0 included). For tests.
  void ClearIncrementalState();
  // Moves what is committed into the write_into_file file now, as the file
  // write period does; does nothing for other sessions. For tests.
  void WriteIntoFileNow();

  // Packets and bytes in the buffer (for a write_into_file session, not
  // yet in the file), flushes received (one per writer flush).
  size_t committed_packet_count() const;
  size_t committed_bytes() const;
  uint64_t flush_count() const;
  // Chunks lost, whatever the policy: refused (full buffer in DISCARD,
  // larger than the buffer in RING_BUFFER), given way in a ring, and those
  // of a write into the file that failed.
  uint64_t dropped_chunk_count() const;
  // The packets those chunks held.
  uint64_t dropped_packet_count() const;
  // Of the chunks and packets dropped, those that were kept and then gave
  // way to newer ones in a ring.
  uint64_t overwritten_chunk_count() const;
  uint64_t overwritten_packet_count() const;
  // Clears of incremental state sent to the session's data sources (each
  // reaching every instance whose descriptor handles them), by the period
  // or by ClearIncrementalState.
  uint64_t incremental_state_clear_count() const;
  // For a write_into_file session: packets and bytes written into the file
  // so far, and the first error opening or writing it (OK otherwise; after
  // an error the session writes nothing more into the file).
  size_t file_packet_count() const;
  size_t file_bytes() const;
  absl::Status file_status() const;

 private:
  explicit TracingSession(uint64_t id) : id_(id) {}
  const uint64_t id_;
};

// What the process did with the client library.
struct ClientState {
  bool initialized = false;
  uint32_t backends = 0;  // of the first Tracing::Initialize
  // The version text the producer sent when it connected to the system
  // backend; empty without that backend.
  std::string producer_version;
  std::vector<std::string> data_source_names;  // in registration order
};
ClientState GetClientState();

}  // namespace perfetto_service

#endif  // PLATFORM_PERFETTO_TRACING_SESSION_H_
