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
// trusted_packet_sequence_id (numbered per session, from 1) and, on the
// first packet it keeps of a sequence and on the next one after chunks of
// the sequence were dropped, previous_packet_dropped = 1.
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
  struct Options {
    // Committed bytes the session keeps; chunks beyond it are dropped and
    // counted (the service's discard policy).
    size_t buffer_size_bytes = size_t{256} << 20;
  };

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
  // The committed packets as a serialised perfetto.protos.Trace.
  std::string ReadTrace() const;
  // Writes ReadTrace() to `path`.
  absl::Status WriteTraceToFile(const std::string& path) const;
  // Packets and bytes committed so far, flushes received (one per writer
  // flush), and chunks dropped because the buffer was full.
  size_t committed_packet_count() const;
  size_t committed_bytes() const;
  uint64_t flush_count() const;
  uint64_t dropped_chunk_count() const;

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
