/*
 * Collects firmware trace entries from a shared ring, converts their ticks to host times and logs
 * them at verbose level 5. The reader thread queues entries in ReadEntry; a second thread, woken
 * through a semaphore by RequestFlush, takes the queue as a batch and does the conversion and
 * logging. Traces that belong to one command also pass through a small state machine, which logs a
 * summary when the command ends. pending_mutex_ guards the queue, flush_mutex_ the flush and the
 * stop flag, and command_mutex_ the open commands. At destruction the reader thread stops first,
 * so that the flusher can still log its last drain.
 */
#include "driver2/kernel/shared_memory_trace_reader.h"

#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/internal/endian.h"
#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "driver2/kernel/logged_error.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace platforms::kelvane::driver2 {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;

constexpr absl::Duration kTraceFlushInterval = absl::Milliseconds(5);
// The tid under which command summaries are logged.
constexpr uint64_t kCommandSummaryTid = 2;
// Marks a command whose information had no readable cluster field. A field that reads 255 has the
// same value and is treated alike.
constexpr uint8_t kNoClusterInfo = 0xFF;
// The top bit of the cluster mask is a flag of its own; the seven bits below it stand for clusters
// 0 to 6.
constexpr uint8_t kClusterTrackingBit = 0x80;

// Indexed by the QoS digit of a CommandInfo trace, so the order matters: 2 gives "REALTIME".
constexpr absl::string_view kQosClassNames[] = {
    "UNDEFINED", "BEST_EFFORT",   "REALTIME",
    "INVALID",   "SOFT_REALTIME", "ENORMOUS",
};

// The characters of `text` from `pos`, at most `width` of them; empty when
// `pos` lies at or beyond its end.
absl::string_view Field(absl::string_view text, size_t pos, size_t width) {
  // substr throws when the position lies past the end. Returning an empty view instead makes a
  // missing field fail in SimpleAtoi, just like an unreadable one.
  if (pos >= text.size()) return absl::string_view();
  return text.substr(pos, width);
}

// The information field can carry the digits 6 to 9, which have no name.
absl::string_view QosClassName(uint8_t qos_class) {
  if (qos_class < sizeof(kQosClassNames) / sizeof(kQosClassNames[0])) {
    return kQosClassNames[qos_class];
  }
  return "UNKNOWN";
}

// The names treat the value as two bits, one per cluster: 1 is cluster 0, 2 is cluster 1 and 3 is
// both.
absl::string_view DvfsClusterName(int32_t cluster) {
  switch (cluster) {
    case 0:
      return "None";
    case 1:
      return "0";
    case 2:
      return "1";
    case 3:
      return "Both";
    default:
      return "Unknown";
  }
}

enum class CommandEvent { kStart, kInfo, kInferenceEnd, kError, kEnd };

// Ties the beginning of a trace name to the step it means for a command. kEnd serves operations
// other than inference, whose summary starts with the text in `operation`.
struct CommandPrefix {
  absl::string_view prefix;
  CommandEvent event;
  absl::string_view operation;  // kEnd only
};

// ProcessCommandTrace takes the first match. No prefix here begins another, so the present order
// is free; a new entry that begins a longer one would have to come after it.
constexpr CommandPrefix kCommandPrefixes[] = {
    {"InferenceStart", CommandEvent::kStart, ""},
    {"CommandInfo", CommandEvent::kInfo, ""},
    {"InferenceEnd", CommandEvent::kInferenceEnd, ""},
    {"RespondingError", CommandEvent::kError, ""},
    {"RegistrationStart", CommandEvent::kStart, ""},
    {"RegistrationEnd", CommandEvent::kEnd, "Registration"},
    {"UnregistrationStart", CommandEvent::kStart, ""},
    {"UnregistrationEnd", CommandEvent::kEnd, "Unregistration"},
    {"AcquireWakelockStart", CommandEvent::kStart, ""},
    {"AcquireWakelockEnd", CommandEvent::kEnd, "AcquireWakelock"},
    {"ReleaseWakelockStart", CommandEvent::kStart, ""},
    {"ReleaseWakelockEnd", CommandEvent::kEnd, "ReleaseWakelock"},
    {"CancelStart", CommandEvent::kStart, ""},
    {"CancelEnd", CommandEvent::kEnd, "Cancel"},
    {"ReprioritizeStart", CommandEvent::kStart, ""},
    {"ReprioritizeEnd", CommandEvent::kEnd, "Reprioritize"},
};

// ", Priority: <p>, QoS: <name>" of a command whose information arrived.
std::string PriorityAndQos(const SharedMemoryTraceReader::CommandState& c) {
  return absl::StrCat(", Priority: ", c.priority,
                      ", QoS: ", QosClassName(c.qos_class));
}

}  // namespace

// A valid id loses its three low bits, so 0x28, if valid, becomes 5. Other values pass through
// unchanged.
uint8_t DecodeContextId(uint8_t context) {
  return IsValidContextId(context) ? static_cast<uint8_t>(context >> 3)
                                   : context;
}

SharedMemoryTraceReader::EntryHeader
SharedMemoryTraceReader::EntryHeader::Decode(const uint8_t* bytes) {
  EntryHeader header;
  header.tid = absl::little_endian::Load64(bytes + kTidOffset);
  header.start_ticks = static_cast<int64_t>(
      absl::little_endian::Load64(bytes + kStartTicksOffset));
  header.end_ticks = static_cast<int64_t>(
      absl::little_endian::Load64(bytes + kEndTicksOffset));
  // Signed, so that eight bytes of 0xFF read as -1, the value that ReadEntry takes to mean "no
  // request".
  header.request_id = static_cast<int64_t>(
      absl::little_endian::Load64(bytes + kRequestIdOffset));
  header.length = absl::little_endian::Load16(bytes + kLengthOffset);
  header.context_id = bytes[kContextIdOffset];
  header.crc16 = absl::little_endian::Load16(bytes + kCrc16Offset);
  return header;
}

SharedMemoryTraceReader::SharedMemoryTraceReader(
    const DeviceInfo& device_info, int event_fd, void* mapping, uint64_t size,
    std::unique_ptr<ReferenceClockHandler> clock_handler, int core_id,
    absl::string_view /*trace_name*/, absl::string_view /*data_source_name*/)
    : SharedMemoryBufferReader(device_info, event_fd, mapping, size,
                               std::move(clock_handler), kTraceFlushInterval,
                               core_id) {
  // Cannot fail: not shared between processes, initial value 0.
  CHECK_EQ(sem_init(&flush_semaphore_, /*pshared=*/0, /*value=*/0), 0);
  // The semaphore has to exist before either thread starts, as one may post to it and the other
  // waits on it. The reader thread may drain at once, so the header format is set first too.
  SetEntryHeader<EntryHeader>();
  StartReader("SharedMemoryTraceReader");
  flusher_thread_ = std::thread([this] {
    // The flusher only ever returns OK.
    ExecFlushPeriodically().IgnoreError();
  });
}

SharedMemoryTraceReader::~SharedMemoryTraceReader() {
  // From here on nothing new is queued, and the entries of the last drain are in pending_traces_
  // for the flusher's final pass.
  StopReader();
  DeregisterAndCloseEventFd(kd::kDeregisterTraceEventFd,
                            device_info_.skip_event_deregistration == 0);
  {
    // Waits for a running flush to finish, because FlushOnce reads stop_flusher_ under the same
    // mutex.
    absl::MutexLock lock(&flush_mutex_);
    stop_flusher_ = true;
  }
  // Posted directly, so the wake-up does not depend on the state of flush_requested_. The
  // semaphore may be destroyed only after the join, when nobody can be waiting on it.
  sem_post(&flush_semaphore_);
  flusher_thread_.join();
  sem_destroy(&flush_semaphore_);
}

// Requests made before the flusher has reacted collapse into one: the first sets the flag and
// posts, later ones see the flag and return. It takes no lock and leaves errno as it found it.
void SharedMemoryTraceReader::RequestFlush() {
  if (flush_requested_.exchange(true)) return;
  const int saved_errno = errno;
  sem_post(&flush_semaphore_);
  errno = saved_errno;
}

absl::Status SharedMemoryTraceReader::ReadEntry() {
  EntryHeader header;
  std::string name;
  ASSIGN_OR_RETURN(const bool crc_ok, ReadHeaderAndContent(&header, &name));
  if (!crc_ok) return absl::OkStatus();
  // The suffix goes at the end, so the prefix matches made during the flush still work: request 7
  // turns "InferenceStart" into "InferenceStart::REQ_ID_7". It is added before the size is
  // counted, so the byte budget covers it.
  if (header.request_id != -1) {
    absl::StrAppend(&name, "::REQ_ID_", header.request_id);
  }
  absl::MutexLock lock(&pending_mutex_);
  // A ring: the oldest give way, so that a late flush shows what the
  // firmware did last. A name is far below the byte budget, so this ends.
  while (pending_traces_.size() >= kMaxPendingTraces ||
         name.size() > kMaxPendingNameBytes - pending_name_bytes_) {
    pending_name_bytes_ -= pending_traces_.front().name.size();
    pending_traces_.pop_front();
    ++dropped_traces_;
  }
  // Counted before the name is moved away. The loop above has made room, so the sum stays within
  // kMaxPendingNameBytes, and the unsigned subtraction in its condition cannot wrap.
  pending_name_bytes_ += name.size();
  pending_traces_.push_back(PendingTrace{
      header.tid, header.start_ticks, header.end_ticks, header.request_id,
      header.length, header.context_id, header.crc16, std::move(name)});
  return absl::OkStatus();
}

void SharedMemoryTraceReader::WaitForFlushRequest() {
  // An interrupted wait counts as a request, as a spurious wake-up does.
  sem_wait(&flush_semaphore_);
}

bool SharedMemoryTraceReader::FlusherStopped() {
  absl::MutexLock lock(&flush_mutex_);
  return stop_flusher_;
}

// The stop flag is checked before each wait, with the mutex released in between, so the destructor
// can set the flag while this thread sleeps. If the stop comes before the first check, the loop is
// skipped and the code after it still flushes what is queued.
absl::Status SharedMemoryTraceReader::ExecFlushPeriodically() {
  while (!FlusherStopped()) {
    WaitForFlushRequest();
    // Released at the end of each round. FlusherStopped locks the same mutex, which is not
    // reentrant, so holding it longer would deadlock.
    absl::MutexLock lock(&flush_mutex_);
    FlushOnce();
  }
  // A flush that was running when the stop came may have taken its batch
  // before the reader thread's last drain.
  absl::MutexLock lock(&flush_mutex_);
  if (HasPendingTraces()) FlushOnce();
  return absl::OkStatus();
}

void SharedMemoryTraceReader::FlushOnce() {
  // Cleared before the batch is taken. A request that arrives later then posts again, and entries
  // queued after the swap get a flush of their own; clearing at the end could swallow that
  // request.
  flush_requested_.store(false);
  // If this fails during normal running, FlushTraces is not called and the entries stay queued for
  // a later flush.
  absl::Status status = reference_clock_handler_->TakeSnapshot();
  if (!status.ok() && stop_flusher_) {
    // The last flush: no later one would find these traces, and the
    // snapshots taken so far still give a fit.
    LOG(ERROR) << util::StatusToString(status);
    status = absl::OkStatus();
  }
  if (status.ok()) status = FlushTraces();
  if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
}

// Swapping the whole queue out keeps the lock short, so the reader thread can go on queueing while
// the batch is converted and logged. The byte and drop counters are reset under the same lock,
// since they describe the queue just taken.
std::deque<SharedMemoryTraceReader::PendingTrace>
SharedMemoryTraceReader::TakePendingTraces(uint64_t* dropped) {
  std::deque<PendingTrace> taken;
  absl::MutexLock lock(&pending_mutex_);
  taken.swap(pending_traces_);
  pending_name_bytes_ = 0;
  *dropped = dropped_traces_;
  dropped_traces_ = 0;
  return taken;
}

bool SharedMemoryTraceReader::HasPendingTraces() {
  absl::MutexLock lock(&pending_mutex_);
  // A drop count that has not been reported counts as pending work, so the final flush still logs
  // it.
  return !pending_traces_.empty() || dropped_traces_ != 0;
}

absl::Status SharedMemoryTraceReader::FlushTraces() {
  uint64_t dropped = 0;
  const std::deque<PendingTrace> batch = TakePendingTraces(&dropped);
  if (dropped != 0) {
    LOG(WARNING) << "Dropped " << dropped
                 << " of the oldest MCU traces: at most " << kMaxPendingTraces
                 << " traces and " << kMaxPendingNameBytes
                 << " bytes of names wait for a flush.";
  }
  // Runs on each way out, early returns included, and so reports evictions even when a trace ends
  // the flush with an error. ProcessCommandTrace has released command_mutex_ by then, so locking
  // it here cannot deadlock.
  absl::Cleanup report_dropped_commands = [this] {
    absl::MutexLock lock(&command_mutex_);
    if (dropped_commands_ == 0) return;
    LOG(WARNING) << "Dropped " << dropped_commands_
                 << " of the oldest open MCU commands: at most "
                 << kMaxOpenCommands << " commands are tracked at once.";
    dropped_commands_ = 0;
  };
  if (batch.empty()) return absl::OkStatus();

  std::vector<uint64_t> ticks;
  // Two ticks per trace, start then end: trace 3 uses positions 6 and 7. The loop over host_times
  // below relies on this layout.
  ticks.reserve(2 * batch.size());
  for (const PendingTrace& trace : batch) {
    // Checked for the whole batch before anything is converted, so an entry with reversed times
    // ends the flush before a trace has been logged.
    if (trace.end_ticks < trace.start_ticks) {
      return LoggedInternalError(
          absl::StrFormat("Firmware end time: %llu (ticks) was smaller than "
                          "start time: %llu (ticks) for trace: %s",
                          static_cast<unsigned long long>(trace.end_ticks),
                          static_cast<unsigned long long>(trace.start_ticks),
                          trace.name),
          QEL_HERE);
    }
    ticks.push_back(static_cast<uint64_t>(trace.start_ticks));
    ticks.push_back(static_cast<uint64_t>(trace.end_ticks));
  }
  const std::vector<uint64_t> host_times =
      reference_clock_handler_->GetHostTimes(ticks);
  // The loop below indexes host_times up to 2 * batch.size() - 1, so a shorter result must not get
  // that far.
  if (host_times.size() != ticks.size()) {
    return LoggedInternalError(
        "Host time stamps size is different from firmware time stamps size.",
        QEL_HERE);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const PendingTrace& trace = batch[i];
    const uint64_t start_ns = host_times[2 * i];
    const uint64_t end_ns = host_times[2 * i + 1];
    // Guards the durations as well: LogTrace subtracts unsigned values, and an end before its
    // start would print as a huge number.
    if (end_ns < start_ns) {
      return LoggedInternalError(
          absl::StrFormat(
              "Host end time (ns): %llu was smaller than start time (ns): "
              "%llu; firmware end time: %llu (ticks), start time: %llu "
              "(ticks),for trace: %s",
              static_cast<unsigned long long>(end_ns),
              static_cast<unsigned long long>(start_ns),
              static_cast<unsigned long long>(trace.end_ticks),
              static_cast<unsigned long long>(trace.start_ticks), trace.name),
          QEL_HERE);
    }
    // Frequency traces have a line format of their own and take no part in command tracking.
    if (absl::StartsWith(trace.name, "DVFS")) {
      HandleDvfsTrace(trace, trace.name, start_ns, end_ns);
      continue;
    }
    // Each trace is logged by itself before it reaches the state machine, so the line of a closing
    // trace comes before the command's summary. The cast to int8_t shows a context id of 0xFF as
    // -1.
    LogTrace(static_cast<int8_t>(DecodeContextId(trace.context_id)), trace.tid,
             static_cast<uint64_t>(trace.request_id), start_ns, end_ns,
             trace.name);
    RETURN_IF_ERROR(ProcessCommandTrace(trace, trace.name, start_ns, end_ns));
  }
  return absl::OkStatus();
}

// Reads fixed columns counted from 0: the frequency at 5 to 8 and the cluster at 13.
// "DVFS:0800....2" gives "800 MHz - Cluster 1". A name of fewer than 14 characters keeps cluster
// 0, shown as "None"; an unreadable number leaves the trace out of the log.
void SharedMemoryTraceReader::HandleDvfsTrace(const PendingTrace& trace,
                                              absl::string_view name,
                                              uint64_t start_ns,
                                              uint64_t end_ns) {
  int32_t frequency_mhz = 0;
  if (!absl::SimpleAtoi(Field(name, 5, 4), &frequency_mhz)) return;
  int32_t cluster = 0;
  if (name.size() >= 14 && !absl::SimpleAtoi(Field(name, 13, 1), &cluster)) {
    return;
  }
  LogTrace(static_cast<int8_t>(trace.context_id), trace.tid,
           static_cast<uint64_t>(trace.request_id), start_ns, end_ns,
           absl::StrFormat("%d %s - Cluster %s", frequency_mhz, "MHz",
                           DvfsClusterName(cluster)));
}

void SharedMemoryTraceReader::LogTrace(int32_t context_id, uint64_t tid,
                                       uint64_t request_id, uint64_t start_ns,
                                       uint64_t end_ns,
                                       absl::string_view detail) {
  if (!VLOG_IS_ON(5)) return;
  // Start and end are printed relative to base_host_time_ns_. The subtraction is unsigned, so a
  // trace from before that time shows a value near 2^64, while its duration stays right.
  VLOG(5) << absl::StrCat("[", device_info_.device_path, "]; Core_Id ",
                          core_id_, " TID ", tid, "; Context ID ", context_id,
                          "; Request ID ", request_id, "; Start time ",
                          start_ns - base_host_time_ns_, " (ns); End time ",
                          end_ns - base_host_time_ns_, " (ns); Duration ",
                          end_ns - start_ns, " (ns); ", detail);
}

absl::Status SharedMemoryTraceReader::ProcessCommandTrace(
    const PendingTrace& trace, absl::string_view name, uint64_t start_ns,
    uint64_t end_ns) {
  constexpr uint64_t kRequestIdMask = (uint64_t{1} << 56) - 1;
  // The key holds the context id, as read from the header, in the top byte and the low 56 bits of
  // the request id below. Context 0x18 with request 5 gives 0x1800000000000005, so equal request
  // ids in different contexts stay apart.
  const uint64_t command_trace_id =
      (static_cast<uint64_t>(trace.request_id) & kRequestIdMask) |
      (static_cast<uint64_t>(trace.context_id) << 56);
  // Held while the handlers run, as they and their helpers use the command maps without locking.
  absl::MutexLock lock(&command_mutex_);
  for (const CommandPrefix& command : kCommandPrefixes) {
    if (!absl::StartsWith(name, command.prefix)) continue;
    switch (command.event) {
      case CommandEvent::kStart:
        HandleCommandStart(command_trace_id, trace, command.prefix, start_ns);
        return absl::OkStatus();
      case CommandEvent::kInfo: {
        absl::Status status = HandleCommandInfo(command_trace_id, name);
        util::AddSourceLocationIfError(&status, QEL_HERE);
        return status;
      }
      case CommandEvent::kInferenceEnd:
        HandleInferenceEnd(command_trace_id, end_ns);
        return absl::OkStatus();
      case CommandEvent::kError:
        HandleRespondingError(command_trace_id, end_ns);
        return absl::OkStatus();
      case CommandEvent::kEnd:
        HandleCommandEnd(command_trace_id, command.prefix, command.operation,
                         end_ns);
        return absl::OkStatus();
    }
  }
  // A name without a known prefix is an ordinary trace, already logged by the caller, and no
  // error.
  return absl::OkStatus();
}

// Logs a warning and forgets the command if it is known; an unknown id gets the warning alone.
// Afterwards the caller's iterator and reference to the command are invalid, so callers return at
// once.
void SharedMemoryTraceReader::DropCommand(uint64_t command_trace_id,
                                          absl::string_view prefix,
                                          absl::string_view separator) {
  LOG(WARNING) << "Command trace in unexpected state for " << prefix
               << separator << "command_trace_id: " << command_trace_id;
  auto it = command_states_.find(command_trace_id);
  if (it != command_states_.end()) EraseCommand(it);
}

void SharedMemoryTraceReader::EraseCommand(
    absl::flat_hash_map<uint64_t, CommandState>::iterator command) {
  // The two maps must lose the command together, because eviction looks up the oldest id from one
  // in the other. The start order is read here first, while the element still exists.
  command_start_order_.erase(command->second.start_order);
  command_states_.erase(command);
}

// Opens a command in state 1; HandleCommandInfo moves it to state 2. A second start for an open id
// drops the command and does not begin a new one, so a later InferenceEnd for that id finds
// nothing and warns again.
void SharedMemoryTraceReader::HandleCommandStart(uint64_t command_trace_id,
                                                 const PendingTrace& trace,
                                                 absl::string_view prefix,
                                                 uint64_t start_ns) {
  auto it = command_states_.find(command_trace_id);
  if (it != command_states_.end() && it->second.state != 0) {
    DropCommand(command_trace_id, prefix, "");
    return;
  }
  if (it == command_states_.end()) {
    if (command_states_.size() >= kMaxOpenCommands) {
      // Commands whose end never came must not block the ones that follow:
      // the oldest gives way, as in the pending queue.
      EraseCommand(command_states_.find(command_start_order_.begin()->second));
      ++dropped_commands_;
    }
    it = command_states_.emplace(command_trace_id, CommandState{}).first;
    // The counter grows with each new command, so the first element of command_start_order_ is the
    // oldest, which the eviction above depends on.
    it->second.start_order = next_start_order_++;
    command_start_order_.emplace(it->second.start_order, command_trace_id);
  }
  CommandState& command = it->second;
  command.request_id = static_cast<uint64_t>(trace.request_id);
  command.context_id = trace.context_id;
  command.start_ns = start_ns;
  command.tid = kCommandSummaryTid;
  command.state = 1;
}

absl::Status SharedMemoryTraceReader::HandleCommandInfo(
    uint64_t command_trace_id, absl::string_view name) {
  auto it = command_states_.find(command_trace_id);
  if (it == command_states_.end() || it->second.state != 1) {
    DropCommand(command_trace_id, "CommandInfo", "");
    return absl::OkStatus();
  }
  // Columns count from 0. With "05" at 15, "2" at 22, "130" at 28 and "1" at 35, the result is
  // priority 5, QoS REALTIME, cluster mask 130 and atomic. The values go into locals first, so
  // when priority or QoS cannot be read the command is left untouched in state 1.
  uint32_t priority = 0;
  if (!absl::SimpleAtoi(Field(name, 15, 2), &priority)) {
    return LoggedInternalError("Cannot retrieve priority from trace", QEL_HERE);
  }
  uint32_t qos_class = 0;
  if (!absl::SimpleAtoi(Field(name, 22, 1), &qos_class)) {
    return LoggedInternalError("Cannot retrieve QoS class from trace",
                               QEL_HERE);
  }
  uint32_t cluster_mask = kNoClusterInfo;
  bool atomic = false;
  // The cluster field is optional, and the atomic digit counts only if the mask could be read. A
  // failed SimpleAtoi may have overwritten its output, so the else branch restores the marker.
  if (absl::SimpleAtoi(Field(name, 28, 3), &cluster_mask)) {
    uint32_t atomic_value = 0;
    atomic = absl::SimpleAtoi(Field(name, 35, 1), &atomic_value) &&
             atomic_value == 1;
  } else {
    cluster_mask = kNoClusterInfo;
  }
  CommandState& command = it->second;
  command.priority = static_cast<uint8_t>(priority);
  command.qos_class = static_cast<uint8_t>(qos_class);
  command.cluster_mask = static_cast<uint8_t>(cluster_mask);
  command.atomic = atomic;
  command.state = 2;
  return absl::OkStatus();
}

// Needs state 2, because the summary prints priority and QoS. An end without a start, or without
// its information, is dropped with a warning.
void SharedMemoryTraceReader::HandleInferenceEnd(uint64_t command_trace_id,
                                                 uint64_t end_ns) {
  auto it = command_states_.find(command_trace_id);
  if (it == command_states_.end() || it->second.state != 2) {
    DropCommand(command_trace_id, "InferenceEnd", " ");
    return;
  }
  CommandState& command = it->second;
  command.end_ns = end_ns;
  std::string text = absl::StrCat("Request ", command.request_id,
                                  " - Priority: ", command.priority,
                                  ", QoS: ", QosClassName(command.qos_class));
  if (command.cluster_mask != kNoClusterInfo) {
    absl::StrAppend(&text, ", Cluster(s):");
    // With the tracking bit masked out, zero means that no cluster was named: masks 0 and 128 both
    // print "do not care".
    if ((command.cluster_mask & ~kClusterTrackingBit) == 0) {
      absl::StrAppend(&text, " do not care");
    } else {
      // Lists the bits that are set: mask 133 is 128 + 4 + 1, which prints " 0 2" and then
      // "Cluster Tracking Bit Set".
      for (int bit = 0; bit < 7; ++bit) {
        if (command.cluster_mask & (1u << bit))
          absl::StrAppend(&text, " ", bit);
      }
    }
    absl::StrAppend(&text, ", Cluster Tracking Bit ",
                    (command.cluster_mask & kClusterTrackingBit) ? "" : "Not ",
                    "Set");
    if (command.atomic) absl::StrAppend(&text, ", atomic");
  }
  absl::StrAppend(&text, ".");
  LogCommandSummary(command, text);
  // Comes after the summary, since `command` refers to the element that this removes.
  EraseCommand(it);
}

// Unlike an inference end, an error may arrive before the command's information, and one for an
// unknown command is ignored without a warning. Request 12 in state 2 gives "Request 12 - Errored,
// Priority: 5, QoS: REALTIME."; in state 1 the text says that the information was not found.
void SharedMemoryTraceReader::HandleRespondingError(uint64_t command_trace_id,
                                                    uint64_t end_ns) {
  auto it = command_states_.find(command_trace_id);
  if (it == command_states_.end()) return;
  CommandState& command = it->second;
  if (command.state != 1 && command.state != 2) {
    DropCommand(command_trace_id, "RespondingError", "");
    return;
  }
  command.end_ns = end_ns;
  std::string text = absl::StrCat("Request ", command.request_id, " - Errored");
  if (command.state == 2) {
    absl::StrAppend(&text, PriorityAndQos(command));
  } else {
    absl::StrAppend(&text, ", Command info not found");
  }
  absl::StrAppend(&text, ".");
  LogCommandSummary(command, text);
  EraseCommand(it);
}

// Closes the operations that are not inferences. Their information is optional: a cancel of
// request 12 reads "Cancel 12." in state 1 and gains priority and QoS in state 2. An unknown id is
// ignored without a warning.
void SharedMemoryTraceReader::HandleCommandEnd(uint64_t command_trace_id,
                                               absl::string_view prefix,
                                               absl::string_view operation,
                                               uint64_t end_ns) {
  auto it = command_states_.find(command_trace_id);
  if (it == command_states_.end()) return;
  CommandState& command = it->second;
  if (command.state != 1 && command.state != 2) {
    DropCommand(command_trace_id, prefix, "");
    return;
  }
  command.end_ns = end_ns;
  std::string text = absl::StrCat(operation, " ", command.request_id);
  if (command.state == 2) absl::StrAppend(&text, PriorityAndQos(command));
  absl::StrAppend(&text, ".");
  LogCommandSummary(command, text);
  EraseCommand(it);
}

// The interval runs from the start of the command's opening trace to the end of its closing one.
// It is logged under the summary tid, not under those of the traces it combines.
void SharedMemoryTraceReader::LogCommandSummary(const CommandState& command,
                                                absl::string_view text) {
  LogTrace(static_cast<int8_t>(command.context_id), command.tid,
           command.request_id, command.start_ns, command.end_ns, text);
}

}  // namespace platforms::kelvane::driver2
