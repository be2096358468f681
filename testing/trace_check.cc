#include "testing/trace_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace qel_testing {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::Reflection;
using trace::TracePacket;
using trace::TrackDescriptor;
using trace::TrackEvent;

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

class Checker {
 public:
  explicit Checker(TraceCheck* check) : check_(*check) {}

  void Problem(std::string text) {
    if (check_.problems.size() < TraceCheck::kMaxProblems) {
      check_.problems.push_back(std::move(text));
    }
    ++check_.problem_count;
  }

  void Sequences(const std::vector<TracePacket>& packets) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i < packets.size(); ++i) {
      const TracePacket& packet = packets[i];
      if (!packet.has_trusted_packet_sequence_id()) {
        Problem(absl::StrCat("packet ", i, " has no sequence id"));
        continue;
      }
      const uint32_t sequence = packet.trusted_packet_sequence_id();
      const bool first = seen.insert(sequence).second;
      if (first != packet.first_packet_on_sequence()) {
        Problem(absl::StrCat("packet ", i, " of sequence ", sequence,
                             first ? " is its first but not marked so"
                                   : " is marked first but is not"));
      }
    }
    check_.sequences = seen.size();
  }

  void Descriptors(const std::vector<TracePacket>& packets) {
    for (const TracePacket& packet : packets) {
      if (!packet.has_track_descriptor()) continue;
      const TrackDescriptor& track = packet.track_descriptor();
      if (!tracks_.emplace(track.uuid(), &track).second) continue;
      if (track.has_process()) ++check_.process_tracks;
      if (track.has_counter()) ++check_.counter_tracks;
    }
    std::map<std::pair<int32_t, int64_t>, uint64_t> threads;
    for (const auto& [uuid, track] : tracks_) {
      if (!track->has_thread()) continue;
      ++check_.thread_tracks;
      const trace::ThreadDescriptor& thread = track->thread();
      if (thread.thread_name().empty()) {
        Problem(absl::StrCat("thread track ", uuid, " (\"", track->name(),
                             "\") has no thread_name"));
      }
      auto [it, added] =
          threads.emplace(std::make_pair(thread.pid(), thread.tid()), uuid);
      if (!added) {
        Problem(absl::StrCat("thread tracks ", it->second, " and ", uuid,
                             " are one thread (pid ", thread.pid(), ", tid ",
                             thread.tid(), ")"));
      }
      auto parent = tracks_.find(track->parent_uuid());
      if (parent == tracks_.end() || !parent->second->has_process()) {
        Problem(absl::StrCat("thread track ", uuid, " has no process track"));
        continue;
      }
      // A process's pid is read unsigned, a thread's signed.
      const int64_t process_pid =
          static_cast<uint32_t>(parent->second->process().pid());
      if (process_pid != int64_t{thread.pid()}) {
        Problem(absl::StrCat("thread track ", uuid, " has pid ", thread.pid(),
                             ", its process ", process_pid));
      }
    }
  }

  void Events(const std::vector<TracePacket>& packets) {
    std::vector<size_t> events;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (!packets[i].has_track_event()) continue;
      events.push_back(i);
      const uint64_t track = packets[i].track_event().track_uuid();
      if (!tracks_.contains(track)) {
        Problem(absl::StrCat("event ", i, " on undescribed track ", track));
      }
    }
    // The begin each end was written with.
    absl::flat_hash_map<size_t, size_t> own_begin;
    {
      absl::flat_hash_map<uint64_t, std::vector<size_t>> open;
      for (size_t i : events) {
        const TrackEvent& event = packets[i].track_event();
        std::vector<size_t>& stack = open[event.track_uuid()];
        if (event.type() == TrackEvent::TYPE_SLICE_BEGIN) {
          stack.push_back(i);
        } else if (event.type() == TrackEvent::TYPE_SLICE_END &&
                   !stack.empty()) {
          own_begin[i] = stack.back();
          stack.pop_back();
        }
      }
    }
    std::stable_sort(events.begin(), events.end(), [&](size_t a, size_t b) {
      return packets[a].timestamp() < packets[b].timestamp();
    });
    absl::flat_hash_map<uint64_t, std::vector<size_t>> open;
    std::set<uint64_t> flows;
    for (size_t i : events) {
      const TracePacket& packet = packets[i];
      const TrackEvent& event = packet.track_event();
      std::vector<size_t>& stack = open[event.track_uuid()];
      if (event.type() == TrackEvent::TYPE_SLICE_BEGIN) {
        ++check_.slices;
        stack.push_back(i);
      } else if (event.type() == TrackEvent::TYPE_SLICE_END) {
        if (stack.empty()) {
          Problem(absl::StrCat("slice end at ", packet.timestamp(),
                               " on track ", event.track_uuid(),
                               " has no open slice"));
          continue;
        }
        const size_t closed = stack.back();
        stack.pop_back();
        auto own = own_begin.find(i);
        if (own == own_begin.end() || own->second != closed) {
          Problem(absl::StrCat("slice end at ", packet.timestamp(),
                               " on track ", event.track_uuid(),
                               " closes the slice begun at ",
                               packets[closed].timestamp(), ", not its own"));
        }
      }
      for (uint64_t id : event.flow_ids()) {
        ++check_.flows_begun;
        if (!flows.insert(id).second) {
          Problem(absl::StrCat("flow ", id, " begun again at ",
                               packet.timestamp(),
                               " while open: chained into one flow"));
        }
      }
      for (uint64_t id : event.terminating_flow_ids()) {
        if (flows.erase(id) == 0) {
          Problem(absl::StrCat("flow ", id, " ends at ", packet.timestamp(),
                               " but was never begun"));
        } else {
          ++check_.flows_ended;
        }
      }
    }
    for (const auto& [track, stack] : open) {
      for (size_t i : stack) {
        Problem(absl::StrCat("slice begun at ", packets[i].timestamp(),
                             " on track ", track, " never ends"));
      }
    }
  }

 private:
  TraceCheck& check_;
  absl::flat_hash_map<uint64_t, const TrackDescriptor*> tracks_;
};

}  // namespace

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

TraceCheck CheckTrace(const std::vector<trace::TracePacket>& packets) {
  TraceCheck check;
  Checker checker(&check);
  checker.Sequences(packets);
  checker.Descriptors(packets);
  checker.Events(packets);
  return check;
}

}  // namespace qel_testing
