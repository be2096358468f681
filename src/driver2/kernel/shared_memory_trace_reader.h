// SharedMemoryTraceReader: drains the MCU firmware's trace ring (see
// shared_memory_buffer_reader.h) and logs its traces on request.
//
// Each entry is one timed event: a firmware thread id, start and end times
// in device ticks, a request id, a context byte and the event name. The
// reader thread only queues the entries; a second thread, the flusher,
// converts a whole batch to host time with one clock call and writes one
// verbose (level 5) line per trace, but only when a flush is requested
// (RequestFlush, safe in a signal handler) and once more when the reader is
// destroyed (that last flush converts with the clock's fit so far when its
// snapshot fails, since no later flush would find the traces):
//
//   auto reader = std::make_unique<SharedMemoryTraceReader>(
//       device_info, event_fd, mapping, size, std::move(clock),
//       /*core_id=*/0, "Tiravo MCU Firmware", "tiravo.firmware");
//   ...
//   reader->RequestFlush();  // logs what is pending, on the flusher
//   reader.reset();          // drains the ring, logs the rest, unmaps
//
// Traces whose name begins with "DVFS" become a frequency line; every other
// trace also goes to the command tracker, which follows each command from
// its start event through an optional information event to its end and
// logs a summary line at the end, or a WARNING when the events come in an
// unexpected order.
//
// Entry header (37 bytes, little-endian, no padding): tid u64, start_ticks
// i64, end_ticks i64, request_id i64 (-1: none), length u16, context_id u8,
// crc16 u16; then `length` bytes of name.
//
// Bounds: at most kMaxPendingTraces traces (and kMaxPendingNameBytes bytes
// of names) wait for a flush; beyond that the oldest are dropped and
// counted, and the next flush reports the count in one WARNING ("Dropped <n>
// of the oldest MCU traces: ..."). At most kMaxOpenCommands commands are
// tracked: a start event beyond that drops the command that started first
// (its end, should it still come, is then one of an unknown command), and
// the next flush counts the dropped ones the same way ("Dropped <n> of the
// oldest open MCU commands: ..."). Ends lost to the firmware thus cost the
// tracking nothing lasting.
//
// Lock order: the buffer lock before the pending-trace lock (reader
// thread); the flush lock before the clock's lock, the pending-trace lock
// and the command lock, one at a time (flusher).
#ifndef DRIVER2_KERNEL_SHARED_MEMORY_TRACE_READER_H_
#define DRIVER2_KERNEL_SHARED_MEMORY_TRACE_READER_H_

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "driver2/reference_clock_handler.h"

namespace platforms::kelvane::driver2 {

// The client id (bits 3-7) of a context byte for which IsValidContextId
// holds; any other byte unchanged.
uint8_t DecodeContextId(uint8_t context);

class SharedMemoryTraceReader : public SharedMemoryBufferReader {
 public:
  struct EntryHeader {
    static constexpr size_t kSize = 37;
    static constexpr size_t kTidOffset = 0;
    static constexpr size_t kStartTicksOffset = 8;
    static constexpr size_t kEndTicksOffset = 16;
    static constexpr size_t kRequestIdOffset = 24;
    static constexpr size_t kLengthOffset = 32;
    static constexpr size_t kContextIdOffset = 34;
    static constexpr size_t kCrc16Offset = 35;
    static_assert(kCrc16Offset + sizeof(uint16_t) == kSize);
    static EntryHeader Decode(const uint8_t* bytes);

    uint64_t tid;
    int64_t start_ticks;
    int64_t end_ticks;
    int64_t request_id;
    uint16_t length;
    uint8_t context_id;
    uint16_t crc16;
  };

  // One queued entry: the header's fields and the name, with "::REQ_ID_"
  // and the request id appended when the id is not -1.
  struct PendingTrace {
    uint64_t tid = 0;
    int64_t start_ticks = 0;
    int64_t end_ticks = 0;
    int64_t request_id = -1;
    uint16_t length = 0;
    uint8_t context_id = 0;
    uint16_t crc16 = 0;
    std::string name;
  };

  // An open command of the tracker.
  struct CommandState {
    uint64_t request_id = 0;
    uint8_t context_id = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    uint64_t tid = 0;
    uint8_t priority = 0;
    uint8_t qos_class = 0;
    uint8_t cluster_mask = 0;  // 0xFF: no cluster information
    bool atomic = false;
    uint32_t state = 0;        // 0 new, 1 started, 2 information received
    uint64_t start_order = 0;  // larger: started later
  };

  static constexpr size_t kMaxPendingTraces = 1 << 16;
  static constexpr size_t kMaxPendingNameBytes = 16 << 20;
  static constexpr size_t kMaxOpenCommands = 4096;

  // Takes ownership of `event_fd` (closed at destruction), of the mapping of
  // `size` bytes (the length mapped; unmapped at destruction) and of the
  // clock. `trace_name` and `data_source_name` are accepted and unused.
  // Starts the reader thread, whose first drain runs at once, and the
  // flusher. Drains follow every event and at least every 5 ms.
  SharedMemoryTraceReader(const DeviceInfo& device_info, int event_fd,
                          void* mapping, uint64_t size,
                          std::unique_ptr<ReferenceClockHandler> clock_handler,
                          int core_id, absl::string_view trace_name,
                          absl::string_view data_source_name);
  // Stops the reader thread after its last drain; deregisters the eventfd
  // with the driver unless `skip_event_deregistration`; closes the eventfd;
  // flushes what is pending on the flusher and joins it; unmaps. Commands
  // still open are dropped without output.
  ~SharedMemoryTraceReader() override;

  // Asks the flusher for one flush, as soon as it can. Async-signal-safe:
  // no lock, no allocation; errno is preserved. Requests are not counted:
  // several before the flusher wakes cause one flush.
  void RequestFlush();

  // The reader's only output line (INFO at verbose level 5; nothing below):
  //   [<device path>]; Core_Id <core> TID <tid>; Context ID <context>;
  //   Request ID <id>; Start time <ns> (ns); End time <ns> (ns); Duration
  //   <ns> (ns); <detail>
  // on one line, the start and end relative to the reader's base host time
  // (unsigned, wrapping).
  void LogTrace(int32_t context_id, uint64_t tid, uint64_t request_id,
                uint64_t start_ns, uint64_t end_ns, absl::string_view detail);

 protected:
  // Queues the entry at the head (a CRC mismatch: consumed and dropped).
  // Runs on the reader thread under the buffer lock.
  absl::Status ReadEntry() override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);

 private:
  // The flusher's body: wait for a request, snapshot the clock, flush;
  // returns once stopped, after a last flush of anything still pending.
  absl::Status ExecFlushPeriodically() ABSL_LOCKS_EXCLUDED(flush_mutex_);
  bool FlusherStopped() ABSL_LOCKS_EXCLUDED(flush_mutex_);
  // One snapshot and flush; failures are logged at ERROR.
  void FlushOnce() ABSL_EXCLUSIVE_LOCKS_REQUIRED(flush_mutex_);
  void WaitForFlushRequest() ABSL_LOCKS_EXCLUDED(flush_mutex_);

  // Takes the whole queue by exchange; *dropped is the number of entries
  // dropped since the last call.
  std::deque<PendingTrace> TakePendingTraces(uint64_t* dropped)
      ABSL_LOCKS_EXCLUDED(pending_mutex_);
  bool HasPendingTraces() ABSL_LOCKS_EXCLUDED(pending_mutex_);
  // Converts and logs every pending trace; the first failure ends the flush
  // and drops the rest of its batch.
  absl::Status FlushTraces() ABSL_EXCLUSIVE_LOCKS_REQUIRED(flush_mutex_);
  void HandleDvfsTrace(const PendingTrace& trace, absl::string_view name,
                       uint64_t start_ns, uint64_t end_ns);

  // The command tracker. The handlers run with command_mutex_ held.
  absl::Status ProcessCommandTrace(const PendingTrace& trace,
                                   absl::string_view name, uint64_t start_ns,
                                   uint64_t end_ns)
      ABSL_LOCKS_EXCLUDED(command_mutex_);
  void HandleCommandStart(uint64_t command_trace_id, const PendingTrace& trace,
                          absl::string_view prefix, uint64_t start_ns)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  absl::Status HandleCommandInfo(uint64_t command_trace_id,
                                 absl::string_view name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  void HandleInferenceEnd(uint64_t command_trace_id, uint64_t end_ns)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  void HandleRespondingError(uint64_t command_trace_id, uint64_t end_ns)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  void HandleCommandEnd(uint64_t command_trace_id, absl::string_view prefix,
                        absl::string_view operation, uint64_t end_ns)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  // Logs the unexpected-state WARNING and drops the command.
  void DropCommand(uint64_t command_trace_id, absl::string_view prefix,
                   absl::string_view separator)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  void EraseCommand(
      absl::flat_hash_map<uint64_t, CommandState>::iterator command)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(command_mutex_);
  void LogCommandSummary(const CommandState& command, absl::string_view text);

  // Oldest first.
  std::deque<PendingTrace> pending_traces_ ABSL_GUARDED_BY(pending_mutex_);
  size_t pending_name_bytes_ ABSL_GUARDED_BY(pending_mutex_) = 0;
  uint64_t dropped_traces_ ABSL_GUARDED_BY(pending_mutex_) = 0;
  absl::Mutex pending_mutex_;

  std::thread flusher_thread_;
  bool stop_flusher_ ABSL_GUARDED_BY(flush_mutex_) = false;
  absl::Mutex flush_mutex_;
  // What the flusher waits on. A semaphore, not a condition variable, so
  // that a signal handler can post it.
  sem_t flush_semaphore_;
  std::atomic<bool> flush_requested_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);

  absl::flat_hash_map<uint64_t, CommandState> command_states_
      ABSL_GUARDED_BY(command_mutex_);
  // The open commands by start_order: the first is the oldest.
  std::map<uint64_t, uint64_t> command_start_order_
      ABSL_GUARDED_BY(command_mutex_);
  uint64_t next_start_order_ ABSL_GUARDED_BY(command_mutex_) = 0;
  uint64_t dropped_commands_ ABSL_GUARDED_BY(command_mutex_) = 0;
  absl::Mutex command_mutex_;
};

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_KERNEL_SHARED_MEMORY_TRACE_READER_H_
