/*
 * Reads trace packets and replays their track events to find broken import rules. TraceFileReader
 * or ParseTracePackets yields packets, and State::Add takes them in file order, noting sequences,
 * losses and descriptors at once. Events wait in a heap until the window overflows or Finish
 * drains it; TakeOldest then matches slices and flows in timestamp order. Finish judges what needs
 * the whole trace: thread tracks, slices left open and events whose track may be described late.
 * Loss counts copied into each event on arrival decide later whether an unmatched half is a
 * problem or is put down to a loss.
 */
#include "testing/trace_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/container/node_hash_map.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl.h"
#include "google/protobuf/message.h"

namespace qel_testing {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::Reflection;
using trace::TracePacket;
using trace::TrackDescriptor;
using trace::TrackEvent;

// Looks at the message itself, then recurses into its submessages. ListFields gives only fields
// that are set, so the recursion follows the data present and ends even for message types that
// contain themselves.
bool HasUnknownFields(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) return true;
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (HasUnknownFields(
                reflection->GetRepeatedMessage(message, field, i))) {
          return true;
        }
      }
    } else if (HasUnknownFields(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Owns the descriptor: FileInputStream does not close it by default, so the destructor does.
struct TraceFileReader::Stream {
  explicit Stream(int fd) : fd(fd), input(fd) {}
  ~Stream() { close(fd); }
  const int fd;
  google::protobuf::io::FileInputStream input;
};

TraceFileReader::TraceFileReader(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = absl::StrCat(path, ": ", std::strerror(errno));
    // stream_ stays null here, and done_ makes Next return before it would use it.
    done_ = true;
    return;
  }
  stream_ = std::make_unique<Stream>(fd);
}

TraceFileReader::~TraceFileReader() = default;

// Reads one tag, one length and one packet body. An error sets done_, so error() keeps the first
// failure and later calls return false at once. When the coded stream goes out of scope it gives
// its unread bytes back to the file stream, where the next call starts.
bool TraceFileReader::Next(trace::TracePacket* packet) {
  if (done_) return false;
  // One coded stream per packet: its byte limit then bounds a packet, not
  // the file.
  google::protobuf::io::CodedInputStream in(&stream_->input);
  // The offset is that of the packet being read, since bytes_read_ moves on only after a
  // successful parse. For unknown fields it has already moved and is the offset just after the
  // packet.
  const auto fail = [&](std::string text) {
    error_ = absl::StrCat(text, " at byte ", bytes_read_);
    done_ = true;
    return false;
  };
  const uint32_t tag = in.ReadTag();
  // A zero tag is a clean end of file, a read error or bad input. The read error is asked about
  // first, because it also looks like an end of the stream.
  if (tag == 0) {
    done_ = true;
    if (stream_->input.GetErrno() != 0) {
      return fail(std::strerror(stream_->input.GetErrno()));
    }
    // Zero also stands for a tag that does not read.
    if (!in.ConsumedEntireMessage()) return fail("not a serialised Trace");
    return false;
  }
  // Field 1, length-delimited: a packet.
  uint32_t length = 0;
  if (tag != ((1 << 3) | 2)) return fail("not a serialised Trace");
  if (!in.ReadVarint32(&length)) return fail("the file ends inside a packet");
  const auto limit = in.PushLimit(static_cast<int>(length));
  packet->Clear();
  // A parse can stop early and still succeed, for instance when the file ends between two fields.
  // Bytes left under the limit then show that the packet is incomplete.
  if (!packet->ParseFromCodedStream(&in) || in.BytesUntilLimit() != 0) {
    return fail("not a serialised Trace packet");
  }
  in.PopLimit(limit);
  // The coded stream is new for each packet, so its position is the packet's full size: a 5-byte
  // body with a 1-byte tag and a 1-byte length adds 7.
  bytes_read_ += static_cast<uint64_t>(in.CurrentPosition());
  if (HasUnknownFields(*packet)) {
    return fail("unknown fields in " + packet->ShortDebugString());
  }
  return true;
}

class TraceChecker::State {
 public:
  explicit State(size_t sorting_window) : window_(sorting_window) {
    // Untouched until used; a full window never grows it, so never holds
    // the window twice over while it moves.
    pending_.reserve(std::min(window_, TraceChecker::kDefaultSortingWindow) +
                     1);
  }

  // The index counts all packets, not just events, and later serves as an event's identity and as
  // the tie-break between equal timestamps.
  void Add(const TracePacket& packet) {
    const size_t index = next_index_++;
    Sequence* sequence = nullptr;
    if (!packet.has_trusted_packet_sequence_id()) {
      Problem(absl::StrCat("packet ", index, " has no sequence id"));
    } else {
      const uint32_t id = packet.trusted_packet_sequence_id();
      auto [it, first] = sequences_.try_emplace(id);
      sequence = &it->second;
      const bool marked_first = packet.first_packet_on_sequence();
      const bool after_loss = packet.previous_packet_dropped() != 0;
      // Counted before the event of the same packet is added, so that event already has the loss
      // behind it. A packet also marked as the first of its sequence does not count as a loss.
      if (after_loss && !marked_first) {
        ++check_.loss_marks;
        ++sequence->losses;
        ++losses_;
      }
      // The first packet kept may follow the sequence's lost first packets.
      if (first != marked_first && !(first && after_loss)) {
        Problem(absl::StrCat("packet ", index, " of sequence ", id,
                             first ? " is its first but not marked so"
                                   : " is marked first but is not"));
      }
    }
    // The descriptor goes first, so an event in the same packet finds its track described.
    if (packet.has_track_descriptor()) Describe(packet.track_descriptor());
    if (packet.has_track_event()) {
      AddEvent(packet, index, sequence == nullptr ? 0 : sequence->losses);
    }
  }

  // The heap must be empty before open_ is judged, since an end still waiting there may close a
  // slice. check_ is moved out, so this works once.
  TraceCheck Finish(bool tail_lost) {
    while (!pending_.empty()) TakeOldest();
    CheckThreads();
    for (const auto& [track, stack] : open_) {
      for (const OpenSlice& slice : stack) {
        // The end may be lost if the sequence lost packets after the begin: begun at 1 loss, with
        // 2 by now, is cut by loss, while still 1 is a problem.
        if (tail_lost || (slice.sequence != nullptr &&
                          slice.sequence->losses > slice.losses_before)) {
          ++check_.cut_by_loss;
        } else {
          Problem(absl::StrCat("slice begun at ", slice.timestamp, " on track ",
                               track, " never ends"));
        }
      }
    }
    for (const auto& [uuid, events] : later_resolved_) {
      if (Resolves(uuid)) check_.readable_events += events;
    }
    check_.sequences = sequences_.size();
    check_.undescribed_tracks = undescribed_tracks_.size();
    return std::move(check_);
  }

 private:
  struct Sequence {
    size_t losses = 0;  // loss marks so far
  };
  struct Track {
    bool process = false;
    bool thread = false;
    int32_t process_pid = 0;
    int32_t thread_pid = 0;
    int64_t tid = 0;
    uint64_t parent = 0;
    std::string name;  // of a thread track without thread_name
    bool thread_named = false;
  };
  // One track event as it waits in the heap, with the loss counts of the moment it was added.
  // Those counts must be copied, because the live ones may have grown by the time it is taken out.
  struct Event {
    uint64_t timestamp;
    size_t index;
    uint64_t track;
    TrackEvent::Type type;
    size_t own_begin;  // kNone, or the index of the begin written before
    const Sequence* sequence;
    size_t losses_before;  // of its sequence, when it came
    size_t any_losses_before;
    absl::InlinedVector<uint64_t, 1> flow_ids;
    absl::InlinedVector<uint64_t, 1> terminating_flow_ids;
  };
  // Orders by later first, which turns the standard max-heap into one with the oldest event on
  // top. Of two events at timestamp 100 with indexes 7 and 9, 7 is taken first.
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return std::tie(a.timestamp, a.index) > std::tie(b.timestamp, b.index);
    }
  };
  struct OpenSlice {
    size_t index;
    uint64_t timestamp;
    const Sequence* sequence;
    size_t losses_before;
  };
  static constexpr size_t kNone = ~size_t{0};

  // Keeps counting past kMaxProblems but stores no more texts: 25 problems give a count of 25 and
  // 20 strings.
  void Problem(std::string text) {
    if (check_.problems.size() < TraceCheck::kMaxProblems) {
      check_.problems.push_back(std::move(text));
    }
    ++check_.problem_count;
  }

  void Describe(const TrackDescriptor& descriptor) {
    auto [it, added] = tracks_.try_emplace(descriptor.uuid());
    // The first descriptor of a uuid stands; repeats change nothing and are not counted again.
    if (!added) return;
    Track& track = it->second;
    if (descriptor.has_process()) {
      ++check_.process_tracks;
      track.process = true;
      track.process_pid = descriptor.process().pid();
    }
    if (descriptor.has_counter()) ++check_.counter_tracks;
    if (descriptor.has_thread()) {
      track.thread = true;
      track.thread_pid = descriptor.thread().pid();
      track.tid = descriptor.thread().tid();
      track.thread_named = !descriptor.thread().thread_name().empty();
      if (!track.thread_named) track.name = descriptor.name();
      track.parent = descriptor.parent_uuid();
      thread_tracks_.push_back(descriptor.uuid());
    }
  }

  void AddEvent(const TracePacket& packet, size_t index, size_t losses_before) {
    ++check_.events;
    const TrackEvent& event = packet.track_event();
    const uint64_t track = event.track_uuid();
    const bool described = tracks_.contains(track);
    if (!described) {
      ++check_.undescribed_events;
      undescribed_tracks_.insert(track);
    }
    // A counter is judged now, by the descriptors seen so far. Other events are tallied per track
    // and judged by Finish, when later descriptors are known too.
    if (event.type() != TrackEvent::TYPE_COUNTER) {
      ++later_resolved_[track];
    } else if (described) {
      // Its track has a descriptor; whether its parent has one is not
      // asked of a counter's.
      ++check_.readable_events;
    } else {
      ++check_.counters_before_descriptor;
    }
    size_t own_begin = kNone;
    if (event.type() == TrackEvent::TYPE_SLICE_BEGIN) {
      written_open_[track].push_back(index);
    } else if (event.type() == TrackEvent::TYPE_SLICE_END) {
      auto it = written_open_.find(track);
      if (it != written_open_.end() && !it->second.empty()) {
        // Pairs the end with the latest begin still open in written order, whatever the timestamps
        // say. TakeOldest compares this with the pairing by timestamp.
        own_begin = it->second.back();
        it->second.pop_back();
      }
    }
    // The lookup cannot miss, as Add has already entered the id. The pointer stays valid while
    // sequences_ grows.
    const auto sequence =
        packet.has_trusted_packet_sequence_id()
            ? &sequences_.find(packet.trusted_packet_sequence_id())->second
            : nullptr;
    pending_.push_back(Event{
        packet.timestamp(), index, track, event.type(), own_begin, sequence,
        losses_before, losses_,
        absl::InlinedVector<uint64_t, 1>(event.flow_ids().begin(),
                                         event.flow_ids().end()),
        absl::InlinedVector<uint64_t, 1>(event.terminating_flow_ids().begin(),
                                         event.terminating_flow_ids().end())});
    std::push_heap(pending_.begin(), pending_.end(), Later());
    // The event is pushed before one is taken, so the heap briefly holds window_ + 1. With a
    // window of 2, the third event drives out the oldest of the three.
    if (pending_.size() > window_) TakeOldest();
  }

  void TakeOldest() {
    std::pop_heap(pending_.begin(), pending_.end(), Later());
    const Event event = std::move(pending_.back());
    pending_.pop_back();
    // Equal timestamps are in order. A late event is reported but still processed, and last_taken_
    // stays at the maximum: after 50, an event at 40 is a problem, and so is a following one at
    // 45.
    if (taken_any_ && event.timestamp < last_taken_) {
      Problem(absl::StrCat("event ", event.index, " at ", event.timestamp,
                           " comes after events up to ", last_taken_,
                           " were sorted (more than ", window_,
                           " events out of order)"));
    } else {
      last_taken_ = event.timestamp;
      taken_any_ = true;
    }
    std::vector<OpenSlice>& stack = open_[event.track];
    if (event.type == TrackEvent::TYPE_SLICE_BEGIN) {
      ++check_.slices;
      stack.push_back(OpenSlice{event.index, event.timestamp, event.sequence,
                                event.losses_before});
    } else if (event.type == TrackEvent::TYPE_SLICE_END) {
      if (stack.empty()) {
        if (event.losses_before > 0) {
          ++check_.cut_by_loss;
        } else {
          Problem(absl::StrCat("slice end at ", event.timestamp, " on track ",
                               event.track, " has no open slice"));
        }
        return;
      }
      const OpenSlice closed = stack.back();
      stack.pop_back();
      // Say begin 3 is at time 10, begin 4 at time 5 and the end, index 5, at time 30. The end was
      // written for begin 4, but by time begin 3 is on top, so the indexes differ.
      if (event.own_begin != closed.index) {
        Problem(absl::StrCat("slice end at ", event.timestamp, " on track ",
                             event.track, " closes the slice begun at ",
                             closed.timestamp, ", not its own"));
      }
    }
    for (uint64_t id : event.flow_ids) {
      ++check_.flows_begun;
      // The stored value is the loss count when the flow was begun. Begun at 1 and begun again at
      // 2 counts as cut by loss, and 2 then replaces 1; without a new loss it is a problem.
      auto [open, added] = flows_.try_emplace(id, event.any_losses_before);
      if (added) continue;
      // Its end may have gone with a loss since it began.
      if (event.any_losses_before > open->second) {
        ++check_.cut_by_loss;
      } else {
        Problem(absl::StrCat("flow ", id, " begun again at ", event.timestamp,
                             " while open: chained into one flow"));
      }
      open->second = event.any_losses_before;
    }
    // Runs after the begins, so one event may begin and end the same flow. Flows may cross
    // sequences, hence the loss count over all of them.
    for (uint64_t id : event.terminating_flow_ids) {
      if (flows_.erase(id) != 0) {
        ++check_.flows_ended;
      } else if (event.any_losses_before > 0) {
        ++check_.cut_by_loss;
      } else {
        Problem(absl::StrCat("flow ", id, " ends at ", event.timestamp,
                             " but was never begun"));
      }
    }
  }

  // Whether the trace processor finds the track of an event it resolves at
  // the end: described, and for a thread track, with its process track.
  bool Resolves(uint64_t uuid) const {
    const auto track = tracks_.find(uuid);
    if (track == tracks_.end()) return false;
    if (!track->second.thread) return true;
    const auto parent = tracks_.find(track->second.parent);
    return parent != tracks_.end() && parent->second.process;
  }

  void CheckThreads() {
    std::map<std::pair<int32_t, int64_t>, uint64_t> threads;
    for (uint64_t uuid : thread_tracks_) {
      const Track& track = tracks_.at(uuid);
      ++check_.thread_tracks;
      if (!track.thread_named) {
        Problem(absl::StrCat("thread track ", uuid, " (\"", track.name,
                             "\") has no thread_name"));
      }
      auto [it, added] =
          threads.emplace(std::make_pair(track.thread_pid, track.tid), uuid);
      // emplace keeps the first track of a (pid, tid), so each later duplicate is reported against
      // that one.
      if (!added) {
        Problem(absl::StrCat("thread tracks ", it->second, " and ", uuid,
                             " are one thread (pid ", track.thread_pid,
                             ", tid ", track.tid, ")"));
      }
      auto parent = tracks_.find(track.parent);
      // Only an absent parent is put down to a loss. A parent that is described but is not a
      // process track is a problem even in a trace with losses.
      if (parent == tracks_.end() && losses_ > 0) {
        ++check_.orphan_thread_tracks;
        continue;
      }
      if (parent == tracks_.end() || !parent->second.process) {
        Problem(absl::StrCat("thread track ", uuid, " has no process track"));
        continue;
      }
      // A process's pid is read unsigned, a thread's signed.
      const int64_t process_pid =
          static_cast<uint32_t>(parent->second.process_pid);
      // Compared in 64 bits, so negative pids do not match: -1 on both sides becomes 4294967295
      // for the process and stays -1 for the thread. A pid of 42 matches.
      if (process_pid != int64_t{track.thread_pid}) {
        Problem(absl::StrCat("thread track ", uuid, " has pid ",
                             track.thread_pid, ", its process ", process_pid));
      }
    }
  }

  const size_t window_;
  TraceCheck check_;
  size_t next_index_ = 0;
  size_t losses_ = 0;  // on every sequence
  // node_hash_map: events point at their sequence.
  absl::node_hash_map<uint32_t, Sequence> sequences_;
  absl::flat_hash_map<uint64_t, Track> tracks_;
  std::vector<uint64_t> thread_tracks_;  // in the order described
  absl::flat_hash_set<uint64_t> undescribed_tracks_;
  // Events other than counters, by track: readable if their track resolves
  // once the whole trace is read.
  absl::flat_hash_map<uint64_t, size_t> later_resolved_;
  // Per track, the begins still open in the order written.
  absl::flat_hash_map<uint64_t, std::vector<size_t>> written_open_;
  // A heap whose top is the oldest event.
  std::vector<Event> pending_;
  bool taken_any_ = false;
  uint64_t last_taken_ = 0;
  // Per track, the begins still open in timestamp order.
  absl::flat_hash_map<uint64_t, std::vector<OpenSlice>> open_;
  // The flows open, with the losses on every sequence when each began.
  absl::flat_hash_map<uint64_t, size_t> flows_;
};

// Decodes the whole trace at once and checks for unknown fields from the root down. packets is
// replaced only on success; on failure it keeps what it held.
bool ParseTracePackets(const std::string& bytes,
                       std::vector<trace::TracePacket>* packets,
                       std::string* error) {
  trace::Trace decoded;
  if (!decoded.ParseFromString(bytes)) {
    *error = "not a serialised Trace";
    return false;
  }
  if (HasUnknownFields(decoded)) {
    *error = "unknown fields in " + decoded.DebugString();
    return false;
  }
  packets->assign(decoded.packet().begin(), decoded.packet().end());
  return true;
}

// A window of 0 is raised to 1, which is also what CheckTrace gets for an empty trace.
TraceChecker::TraceChecker(size_t sorting_window)
    : state_(std::make_unique<State>(std::max<size_t>(sorting_window, 1))) {}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
TraceChecker::~TraceChecker() = default;

void TraceChecker::Add(const trace::TracePacket& packet) {
  state_->Add(packet);
}

TraceCheck TraceChecker::Finish(bool tail_lost) {
  return state_->Finish(tail_lost);
}

TraceCheck CheckTrace(const std::vector<trace::TracePacket>& packets) {
  // A packet adds at most one event, so this window never overflows and all sorting is left to
  // Finish.
  TraceChecker checker(packets.size());
  for (const TracePacket& packet : packets) checker.Add(packet);
  return checker.Finish(/*tail_lost=*/false);
}

}  // namespace qel_testing
