// What the trace processor makes of a trace, by its import rules, and where
// a trace breaks them. For tests and the simulator; no test framework.
//
//   std::vector<trace::TracePacket> packets;
//   std::string error;
//   if (!ParseTracePackets(bytes, &packets, &error)) ...
//   const TraceCheck check = CheckTrace(packets);
//   if (check.problem_count != 0) ... check.problems ...
//
// The rules: a thread track is named by its thread's `thread_name`; one
// (pid, tid) is one thread, so each thread track needs its own; a thread's
// pid, read as signed, must equal its process's pid read as unsigned; per
// track, in timestamp order, a slice end closes the latest open begin, which
// must be the begin written with it (the begin before it on that track in
// the order written); a terminating flow id must have been begun, and a
// flow id begun again while open chains into one flow; every event's track
// is described; each sequence's first packet, and only it, says so.
#ifndef TESTING_TRACE_CHECK_H_
#define TESTING_TRACE_CHECK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "testing/trace_test.pb.h"

namespace qel_testing {

// The packets of a serialised Trace. False, with `error` set, when the bytes
// do not parse or a message holds fields the .proto does not know.
bool ParseTracePackets(const std::string& bytes,
                       std::vector<trace::TracePacket>* packets,
                       std::string* error);

struct TraceCheck {
  // What the trace holds.
  size_t process_tracks = 0;
  size_t thread_tracks = 0;
  size_t counter_tracks = 0;
  size_t slices = 0;       // slice begins
  size_t flows_begun = 0;  // flow ids begun
  size_t flows_ended = 0;  // terminating ids that end a begun flow
  size_t sequences = 0;
  // Rules broken: the total, and the first kMaxProblems described.
  static constexpr size_t kMaxProblems = 20;
  size_t problem_count = 0;
  std::vector<std::string> problems;
};

TraceCheck CheckTrace(const std::vector<trace::TracePacket>& packets);

}  // namespace qel_testing

#endif  // TESTING_TRACE_CHECK_H_
