/*
 * Runs a background thread that waits on the kernel interface, walks each buffer slice packet by
 * packet and passes the contents to a log sink and a tracer. Start builds the slice readers and
 * registers the wake descriptor before the thread exists; from then on Run alternates waits with
 * passes, going through RunPass and ProcessBuffers to HandlePacket. Context packets change the
 * state with which later packets of the same slice are labelled. Other threads reach the reader
 * through running_, two atomic flags and an eventfd, which the destructor uses to stop it, join it
 * and finish an outstanding drain.
 */
#include "utils/log_trace_client/qel_log_trace_reader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "base/strerror.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "util/status/status_macros.h"
#include "utils/android_utils/android_utils.h"

namespace hardware::vorels::qel::utils {
namespace {

constexpr char kPollPeriodProperty[] = "vendor.qel.telemetry_poll_frequency";
constexpr uint32_t kDefaultPollPeriodMs = 100;
// 24 hours. Expiry is not an error: Run flushes the tracer and waits again.
constexpr absl::Duration kLongWait = absl::Milliseconds(86400000);
// Quiet time after which Run leaves short polling for the long wait. At the default period of 100
// ms that is 20 timeouts in a row.
constexpr absl::Duration kBurstIdleLimit = absl::Seconds(2);
// Slices 0 to 2 belong to the non-secure buffer and 3 to 5 to the secure one. The same index
// selects the reader, the context and the workload name, and is the core number given to the
// tracer.
constexpr size_t kNonSecureBuffers = 3;
constexpr size_t kAllBuffers = 6;

// The destructor calls Join, so the thread has to be created joinable.
ThreadOptions JoinableOptions() {
  ThreadOptions options;
  options.joinable = true;
  return options;
}

void LogFlushOutcome(bool ok) {
  if (ok) {
    LOG(INFO) << "Successfully flushed the buffers";
  } else {
    LOG(ERROR) << "Error encountered while trying to flush QELLogTraceReader";
  }
}

// The host time of `tick`, or nullopt after logging `error_text` followed by
// the status.
std::optional<uint64_t> TickToHostNsOrLog(QelKernelInterface& kernel,
                                          uint64_t tick,
                                          absl::string_view error_text) {
  absl::StatusOr<uint64_t> host_ns = kernel.DeviceTickToHostNs(tick);
  if (!host_ns.ok()) {
    LOG(ERROR) << error_text << util::StatusToString(host_ns.status());
    return std::nullopt;
  }
  return *host_ns;
}

// Appends the seconds of `since_start` as "%.6f" prints
// absl::ToDoubleSeconds of it.
void AppendSeconds(absl::Duration since_start, std::string* out) {
  // Below 2^20 s the double is within 2^-33 s of a whole count of
  // nanoseconds, so it rounds to the same microsecond as the count does,
  // unless the count lies exactly half-way, where the double's side decides.
  constexpr int64_t kExactBelowNs = (int64_t{1} << 20) * 1000000000;
  const int64_t ns = absl::ToInt64Nanoseconds(since_start);
  // The integer path needs a non-negative whole number of nanoseconds. The last test catches what
  // the conversion to int64 lost, such as a fraction of a nanosecond; those values take the slower
  // formatting below.
  if (ns < 0 || ns >= kExactBelowNs || ns % 1000 == 500 ||
      absl::Nanoseconds(ns) != since_start) {
    absl::StrAppendFormat(out, "%.6f", absl::ToDoubleSeconds(since_start));
    return;
  }
  // Rounds to the nearest microsecond: 1234567890 ns gives 1234568 and prints "1.234568". The zero
  // padding keeps small fractions right: 2000003000 ns prints "2.000003", not "2.3".
  const int64_t micros = (ns + 500) / 1000;
  absl::StrAppend(out, micros / 1000000, ".",
                  absl::Dec(micros % 1000000, absl::kZeroPad6));
}

}  // namespace

// The has_ flags test the members, not the parameters, which are already moved from by then. This
// relies on log_output_ and tracer_ being declared before the flags in the class. The slice
// readers stay null until Start fills them.
QelLogTraceReader::QelLogTraceReader(
    std::unique_ptr<QelKernelInterface> kernel_interface,
    std::unique_ptr<LogOutput> log_output,
    std::unique_ptr<QelPerfettoTracerInterface> tracer)
    : Thread(JoinableOptions(), "QelLogTraceReader"),
      buffer_readers_(kNonSecureBuffers),
      workload_contexts_(kNonSecureBuffers, kInitialWorkloadContext),
      kernel_interface_(std::move(kernel_interface)),
      log_output_(std::move(log_output)),
      tracer_(std::move(tracer)),
      has_log_output_(log_output_ != nullptr),
      has_tracer_(tracer_ != nullptr),
      workload_names_(kNonSecureBuffers) {}

QelLogTraceReader::~QelLogTraceReader() {
  if (started()) {
    {
      // Cleared before the wake-up, so that the woken thread finds IsRunning false and starts no
      // further burst.
      absl::MutexLock lock(&running_mutex_);
      running_ = false;
    }
    // Ends a pass in progress after the packet in hand, however much the
    // firmware keeps writing and however slow the sinks are.
    stop_requested_.store(true, std::memory_order_relaxed);
    // A failure is logged where it arises. The join must not wait on the
    // driver's descriptor: the reader's own wakes the wait as well.
    kernel_interface_->Notify().IgnoreError();
    RequestWake();
    Join();
    // A drain requested while the thread was stopping is done here, where
    // no other pass can run; not after the thread ended on an error.
    if (!run_failed_ &&
        drain_requested_.exchange(false, std::memory_order_acq_rel)) {
      // With the flag still set, ProcessBuffers would stop before its first packet and the drain
      // would read nothing.
      stop_requested_.store(false, std::memory_order_relaxed);
      // The thread's last wait may have read the wake-up above: the clock's
      // first wait must end at once here too, converting on the snapshots
      // so far. Nothing reads the descriptor any more.
      RequestWake();
      // ProcessBuffers is virtual, but during destruction the call resolves to this class's
      // version, even if a derived class overrides it.
      FlushLogTraceReader(this);
    }
  }
  // Comes after the final drain, which still reads the mapped buffers. The flag is false if Init
  // never succeeded or Start has already undone it, so Deinit is not repeated.
  if (kernel_initialized_) kernel_interface_->Deinit().IgnoreError();
  if (wake_fd_ >= 0) close(wake_fd_);
}

absl::Status QelLogTraceReader::Start() {
  ASSIGN_OR_RETURN(const uint32_t period_ms,
                   GetIntProperty(kPollPeriodProperty, kDefaultPollPeriodMs));
  poll_period_ = absl::Milliseconds(period_ms);

  errno = 0;
  // Non-blocking, so that a write to a full counter returns at once instead of stalling the caller
  // of RequestWake, which may be a signal handler. If a later step of Start fails, the descriptor
  // stays open until the destructor closes it.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    return util::InternalError(
        absl::StrFormat("Failed to create the wake event fd errno [%s].",
                        base::StrError(errno)),
        QEL_HERE);
  }

  ASSIGN_OR_RETURN(const TelemetryBuffers buffers, kernel_interface_->Init());
  // Set as soon as Init succeeds; from here each failure path must call Deinit and clear the flag,
  // or leave both to the destructor.
  kernel_initialized_ = true;
  secure_buffer_ = buffers.secure();
  non_secure_buffer_ = buffers.non_secure();

  if (secure_buffer_.data == nullptr || secure_buffer_.size == 0) {
    LOG(WARNING) << "Secure telemetry is not supported by the qel kernel "
                    "driver. Please ignore if working on Z31 device.";
  } else {
    // The three vectors grow together because one slice index addresses all of them. Without a
    // secure buffer they keep three entries and the reader works on the non-secure slices alone.
    buffer_readers_.resize(kAllBuffers);
    workload_contexts_.resize(kAllBuffers, kInitialWorkloadContext);
    workload_names_.resize(kAllBuffers);
  }

  if (non_secure_buffer_.data == nullptr || non_secure_buffer_.size == 0) {
    // Nothing may stay mapped or registered after a failed start.
    kernel_initialized_ = false;
    kernel_interface_->Deinit().IgnoreError();
    return util::InvalidArgumentError(
        "Non secure buffer pointer & size cannot be null or zero "
        "respectively",
        QEL_HERE);
  }

  for (uint32_t k = 0; k < kNonSecureBuffers; ++k) {
    buffer_readers_[k] = MakeTelemetryBufferReader(
        non_secure_buffer_.data, static_cast<int32_t>(non_secure_buffer_.size),
        k);
  }
  // The vector's size records whether a secure buffer was found. Secure slice 1, for example, is
  // stored at index 4.
  if (buffer_readers_.size() == kAllBuffers) {
    for (uint32_t k = 0; k < kNonSecureBuffers; ++k) {
      buffer_readers_[kNonSecureBuffers + k] = MakeTelemetryBufferReader(
          secure_buffer_.data, static_cast<int32_t>(secure_buffer_.size), k);
    }
  }

  // Registered before the thread starts, so that even its first wait can be ended by RequestWake.
  if (absl::Status status = kernel_interface_->AddWakeDescriptor(wake_fd_);
      !status.ok()) {
    kernel_initialized_ = false;
    kernel_interface_->Deinit().IgnoreError();
    return util::StatusBuilder(std::move(status), QEL_HERE);
  }
  if (has_tracer_) tracer_->Init("Tiravo Firmware", "tiravo.firmware");
  {
    // Must be true before the thread starts, otherwise Run could see false and return at once.
    absl::MutexLock lock(&running_mutex_);
    running_ = true;
  }
  // Qualified because this class's own Start hides the base class's.
  Thread::Start(__LINE__, __FILE__);
  return absl::OkStatus();
}

bool QelLogTraceReader::IsRunning() const {
  absl::MutexLock lock(&running_mutex_);
  return running_;
}

void QelLogTraceReader::RequestDrain() {
  // The flag is set before the wake-up. In the other order the thread could wake, run a pass
  // without seeing the request and leave the drain for a later pass.
  drain_requested_.store(true, std::memory_order_release);
  RequestWake();
}

void QelLogTraceReader::RequestWake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // Async-signal-safe by contract: no status, no log, the result ignored (a
  // full counter already wakes the reader).
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;
}

// The outer loop sleeps until there is an event; the inner loop then repeats passes at the poll
// period until the slices have been quiet for kBurstIdleLimit. An error from a wait or a pass ends
// the thread for good and sets run_failed_, which keeps the destructor from draining.
void QelLogTraceReader::Run() {
  while (IsRunning()) {
    absl::Status status = kernel_interface_->WaitForEvent(kLongWait);
    if (status.ok()) {
      // The wake-up may have come from the destructor, in which case no new pass should begin.
      if (!IsRunning()) return;
      absl::Duration idle = absl::ZeroDuration();
      do {
        if (!RunPass()) {
          run_failed_ = true;
          LOG(ERROR) << " Error encountered by QelLogTraceReader. All future "
                        "reads will be abandoned. Please restart the "
                        "qel_logging service for QEL logs/traces.";
          return;
        }
        absl::Status poll = kernel_interface_->WaitForEvent(poll_period_);
        if (poll.ok()) {
          // An event restarts the quiet count, so only consecutive timeouts add up to the limit.
          idle = absl::ZeroDuration();
        } else if (absl::IsDeadlineExceeded(poll)) {
          idle += poll_period_;
        } else {
          LOG(ERROR) << "Kernel Interface Error, error status: "
                     << util::StatusToString(poll);
          run_failed_ = true;
          return;
        }
      } while (idle < kBurstIdleLimit && IsRunning());
    } else if (!absl::IsDeadlineExceeded(status)) {
      LOG(ERROR) << "QelLogTraceReader aborted due to kernel interface error, "
                    "status: "
                 << util::StatusToString(status);
      run_failed_ = true;
      return;
    }
    // Reached after a burst, including one ended by a stop, and after a long wait that timed out,
    // but not after an error.
    if (has_tracer_) tracer_->Flush();
  }
}

bool QelLogTraceReader::RunPass() {
  // The exchange takes the request in one step. Several requests made before a pass are served by
  // that one pass, while one that arrives during the pass stays set for the next.
  if (!drain_requested_.exchange(false, std::memory_order_acq_rel)) {
    return ProcessBuffers();
  }
  bool ok = ProcessBuffers();
  if (ok && pass_cut_short_) {
    // The release stopped the drain: its destructor finishes it after the
    // join and reports the outcome then.
    drain_requested_.store(true, std::memory_order_release);
    return true;
  }
  LogFlushOutcome(ok);
  return ok;
}

bool QelLogTraceReader::ProcessBuffers() {
  uint64_t resyncs = 0;
  uint64_t dropped_bytes = 0;
  pass_cut_short_ = false;
  for (size_t i = 0; i < buffer_readers_.size() && !pass_cut_short_; ++i) {
    QelTelemetryBufferReader* reader = buffer_readers_[i].get();
    if (reader == nullptr) continue;
    // The reader's counters run on across passes, so the difference over this pass is what gets
    // reported.
    const uint64_t resyncs_before = reader->resyncs();
    const uint64_t dropped_before = reader->dropped_bytes();
    reader->BeginPass();
    for (;;) {
      // Tested before each read, so a packet is either handled in full or left in its slice for
      // the drain after the join.
      if (stop_requested_.load(std::memory_order_relaxed)) {
        pass_cut_short_ = true;
        break;
      }
      // payload_ is reused for each packet, so whatever must outlive the packet has to be copied,
      // as the context case does with the workload name.
      TelemetryPacket packet = reader->ReadPacket(payload_);
      // No further valid packet in this slice. Only the inner loop ends; the next slice is still
      // read.
      if (packet.header.magic != kTelemetryPacketMagic ||
          packet.header.type == 0) {
        break;
      }
      // Abandons the remaining slices too, and skips the resynchronisation report below.
      if (!HandlePacket(i, packet)) return false;
    }
    resyncs += reader->resyncs() - resyncs_before;
    dropped_bytes += reader->dropped_bytes() - dropped_before;
  }
  if (resyncs != 0) {
    LOG(ERROR) << "Telemetry write_index off the packet chain: resynchronised "
               << resyncs << " slice(s) at write_index, dropping "
               << dropped_bytes << " bytes";
  }
  return true;
}

bool QelLogTraceReader::HandlePacket(size_t i, const TelemetryPacket& packet) {
  const TelemetryPacketHeader& header = packet.header;
  const absl::string_view payload = packet.payload;
  // The context in force before this packet. It persists across passes and is kept per slice, so a
  // context packet on one core does not relabel another core's output.
  const WorkloadContext ctx = workload_contexts_[i];
  const int8_t core = static_cast<int8_t>(i);
  switch (header.type) {
    case kLogPacket: {
      // Returns before the clock conversion, so packets with no sink cannot fail the pass. The
      // tracer cases do the same.
      if (!has_log_output_) return true;
      absl::StatusOr<absl::Duration> since_start =
          kernel_interface_->DeviceTickToDuration(header.arg_b);
      if (!since_start.ok()) {
        return util::StatusBuilder(since_start.status(), QEL_HERE)
            .LogError()
            .ToValue(false);
      }
      // "[%.6fs] %u:%u:%u:%u:[%s,%s],%s "
      line_.assign("[");
      AppendSeconds(*since_start, &line_);
      // For slice 4, process key 7, device 1, low word 42, type T, workload w and payload "hello",
      // the line reads "[1.234568s] 4:7:1:42:[T,w],hello " with the trailing space.
      absl::StrAppend(&line_, "s] ", i, ":", WorkloadProcessKey(ctx), ":",
                      WorkloadVirtualDeviceId(ctx), ":", WorkloadLowWord(ctx),
                      ":[", WorkloadTypeName(WorkloadVirtualDeviceId(ctx)), ",",
                      workload_names_[i], "],", payload, " ");
      log_output_->Log(line_.c_str(), line_.size(),
                       static_cast<uint32_t>(header.arg_a));
      return true;
    }
    case kSlicePacket: {
      if (!has_tracer_) return true;
      const std::optional<uint64_t> start = TickToHostNsOrLog(
          *kernel_interface_, header.arg_a,
          "Unable to convert start_time device_tick to host tick, "
          "error status:");
      if (!start) return false;
      // Both ends are converted before anything is emitted, so a failure leaves no half-written
      // slice in the trace.
      const std::optional<uint64_t> end = TickToHostNsOrLog(
          *kernel_interface_, header.arg_b,
          "Unable to convert end_time device_tick to host ticks, "
          "error_status:");
      if (!end) return false;
      tracer_->EmitTrace(WorkloadProcessKey(ctx), WorkloadVirtualDeviceId(ctx),
                         core, payload, *start, *end);
      return true;
    }
    case kContextPacket:
      workload_contexts_[i] = header.arg_a;
      if (header.length == 0) {
        workload_names_[i] = "no_active_workload";
      } else {
        workload_names_[i].assign(payload.data(), payload.size());
      }
      return true;
    case kCounterPacket: {
      if (!has_tracer_) return true;
      const std::optional<uint64_t> time = TickToHostNsOrLog(
          *kernel_interface_, header.arg_a,
          "Unable to convert timestamp device_tick to host tick, "
          "error status:");
      if (!time) return false;
      tracer_->EmitCounter(WorkloadProcessKey(ctx), core, payload, header.arg_b,
                           *time);
      return true;
    }
    case kCounterBlockPacket: {
      if (!has_tracer_) return true;
      const std::optional<uint64_t> time = TickToHostNsOrLog(
          *kernel_interface_, header.arg_a,
          "Unable to convert timestamp device_tick to host tick, "
          "error status: ");
      if (!time) return false;
      // Only records that lie wholly within the payload.
      const size_t records =
          std::min(kCounterBlockRecordCount,
                   payload.size() / sizeof(CounterBlockRecord));
      // A payload holding two and a half records yields two. All records of a block share the one
      // timestamp.
      for (size_t r = 0; r < records; ++r) {
        const CounterBlockRecord record = ReadCounterBlockRecord(
            payload.data() + r * sizeof(CounterBlockRecord));
        // Skips just this entry, since used records may follow an empty one.
        if (record.counter_id == kEmptyCounterId) continue;
        tracer_->EmitBlockCounter(
            WorkloadProcessKey(ctx), core,
            {record.counter_id, record.sub_id_0, record.sub_id_1}, record.value,
            *time);
      }
      return true;
    }
    case kFlowPacket: {
      if (!has_tracer_) return true;
      const std::optional<uint64_t> time = TickToHostNsOrLog(
          *kernel_interface_, header.arg_a,
          "Unable to convert timestamp device_tick to host tick, "
          "error status: ");
      if (!time) return false;
      // Only the low byte selects the kind: 0x100 counts as 0, a begin. Both kinds receive the
      // whole context word, so a begin and an end under the same context carry the same value.
      switch (static_cast<uint8_t>(header.arg_b)) {
        case 0:
          tracer_->EmitFlowBegin(WorkloadProcessKey(ctx),
                                 WorkloadVirtualDeviceId(ctx), core, payload,
                                 ctx, *time);
          break;
        case 1:
          tracer_->EmitFlowEnd(WorkloadProcessKey(ctx),
                               WorkloadVirtualDeviceId(ctx), core, payload, ctx,
                               *time);
          break;
        // Other values are dropped without a log line and do not count towards the invalid-packet
        // threshold.
        default:
          break;
      }
      return true;
    }
    default:
      LOG(ERROR) << "Unknown qel packet type read, the telemetry buffersmay "
                    "have been corrupted.";
      // The count covers all slices and is not reset between passes. With a threshold of 9, the
      // first eight unknown packets are skipped and the ninth stops the reader.
      if (++invalid_packet_count_ < kInvalidPacketThreshold) return true;
      {
        // Makes IsRunning report the stop. The false returned below then has Run set run_failed_
        // and end the thread.
        absl::MutexLock lock(&running_mutex_);
        running_ = false;
      }
      LOG(ERROR) << "Threshold for invalid qel telemetry packetsreached. "
                    "Stopping the telemetry reader to avoid corrupted "
                    "telemetry buffers from spewing logs &/thrashing service.";
      return false;
  }
}

// A pass cut short by stop_requested_ also returns true and would be logged as a success, so the
// flag must be clear before this is called.
void FlushLogTraceReader(QelLogTraceReader* reader) {
  LogFlushOutcome(reader->ProcessBuffers());
}

}  // namespace hardware::vorels::qel::utils
