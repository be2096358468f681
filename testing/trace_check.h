// What the trace processor makes of a trace, by its import rules, and where
// a trace breaks them. For tests and the simulator; no test framework.
//
//   std::vector<trace::TracePacket> packets;
//   std::string error;
//   if (!ParseTracePackets(bytes, &packets, &error)) ...
//   const TraceCheck check = CheckTrace(packets);
//   if (check.problem_count != 0) ... check.problems ...
//
// or, for a trace of any length, packet by packet in bounded memory:
//
//   TraceFileReader file(path);
//   TraceChecker checker;
//   trace::TracePacket packet;
//   while (file.Next(&packet)) checker.Add(packet);
//   if (!file.error().empty()) ...
//   const TraceCheck check = checker.Finish(/*tail_lost=*/false);
//
// The rules: a thread track is named by its thread's `thread_name`; one
// (pid, tid) is one thread, so each thread track needs its own; a thread's
// pid, read as signed, must equal its process's pid read as unsigned; per
// track, in timestamp order, a slice end closes the latest open begin, which
// must be the begin written with it (the begin before it on that track in
// the order written); a terminating flow id must have been begun, and a
// flow id begun again while open chains into one flow; each sequence's first
// packet, and only it, says so.
//
// Loss: the service marks the first packet it keeps after losing some of a
// sequence with previous_packet_dropped. A kept event may then sit on a
// track whose descriptor went with the loss, or be the half of a slice or
// flow whose other half did: these are counted, not problems. An event
// before the first descriptor of its track (in the order kept) is counted
// in `undescribed_events`; in a trace that lost nothing, it is the writer's
// fault. A sequence whose first packet went is no problem when the packet
// kept first is marked as following a loss. Counted in `cut_by_loss`: slice
// ends and terminating flow ids after a loss (on their sequence, or on any
// for a flow) that find nothing to close; a flow id begun again while open,
// after a loss since it began; slice begins left open when their sequence
// lost packets after them, or when the trace's tail was lost (Finish).
// Counted in `orphan_thread_tracks`: thread tracks whose process track is
// not in a trace with loss marks.
//
// Readable: of the events kept, those the trace processor imports. It
// resolves a counter's track as it reads the file, before sorting: a
// counter before its track's first descriptor in file order is lost. It
// resolves other events after reading the whole file: one on a track never
// described, or on a thread track whose process track is never described,
// is lost.
#ifndef TESTING_TRACE_CHECK_H_
#define TESTING_TRACE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/trace_test.pb.h"

namespace qel_testing {

// The packets of a serialised Trace. False, with `error` set, when the bytes
// do not parse or a message holds fields the .proto does not know.
bool ParseTracePackets(const std::string& bytes,
                       std::vector<trace::TracePacket>* packets,
                       std::string* error);

// Reads a trace file one packet at a time; never holds more than one packet
// and a read buffer.
class TraceFileReader {
 public:
  explicit TraceFileReader(const std::string& path);
  ~TraceFileReader();
  TraceFileReader(const TraceFileReader&) = delete;
  TraceFileReader& operator=(const TraceFileReader&) = delete;

  // The next packet. False at the end of the file, and on an error: then
  // error() says what (the file does not open, is not a serialised Trace,
  // ends inside a packet, or a message holds fields the .proto does not
  // know), and later calls return false.
  bool Next(trace::TracePacket* packet);
  const std::string& error() const { return error_; }
  // Bytes of the file taken so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string error_;
  uint64_t bytes_read_ = 0;
  bool done_ = false;
};

struct TraceCheck {
  // What the trace holds.
  size_t process_tracks = 0;
  size_t thread_tracks = 0;
  size_t counter_tracks = 0;
  size_t events = 0;       // track events
  size_t slices = 0;       // slice begins
  size_t flows_begun = 0;  // flow ids begun
  size_t flows_ended = 0;  // terminating ids that end a begun flow
  size_t sequences = 0;
  // What losses cost (see the file comment): packets marked as following a
  // loss, events before their track's first descriptor and the tracks they
  // are on, slice or flow halves whose other half was lost, and thread
  // tracks without their process track.
  size_t loss_marks = 0;
  size_t undescribed_events = 0;
  size_t undescribed_tracks = 0;
  size_t cut_by_loss = 0;
  size_t orphan_thread_tracks = 0;
  // Of `events`, those the trace processor imports (see the file comment),
  // and of the rest, the counters before their track's descriptor.
  size_t readable_events = 0;
  size_t counters_before_descriptor = 0;
  // Rules broken: the total, and the first kMaxProblems described.
  static constexpr size_t kMaxProblems = 20;
  size_t problem_count = 0;
  std::vector<std::string> problems;
};

// Checks packets as they come, in the order of the trace. Events are put in
// timestamp order through a window of `sorting_window` events (as the trace
// processor sorts); an event older than one already taken out of the window
// is a problem. Its state grows with the tracks, sequences, open slices and
// open flows, not with the trace's length. With every event within the
// window of its place in timestamp order, Finish gives what CheckTrace gives
// for the same packets.
class TraceChecker {
 public:
  static constexpr size_t kDefaultSortingWindow = size_t{1} << 17;

  explicit TraceChecker(size_t sorting_window = kDefaultSortingWindow);
  ~TraceChecker();
  TraceChecker(const TraceChecker&) = delete;
  TraceChecker& operator=(const TraceChecker&) = delete;

  void Add(const trace::TracePacket& packet);
  // The result; call once, after the last Add. `tail_lost`: packets after
  // the last one kept may have been lost without a mark (a buffer that
  // stopped taking any), so slices left open are no problem.
  TraceCheck Finish(bool tail_lost = false);

 private:
  class State;
  std::unique_ptr<State> state_;
};

// All of `packets` through one TraceChecker whose window holds them all.
TraceCheck CheckTrace(const std::vector<trace::TracePacket>& packets);

}  // namespace qel_testing

#endif  // TESTING_TRACE_CHECK_H_
