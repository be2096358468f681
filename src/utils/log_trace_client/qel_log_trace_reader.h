// The core telemetry reader: one thread that waits for the QEL driver's
// telemetry event, drains every per-core slice of the core telemetry buffers
// and forwards firmware log lines to a log sink and trace slices, counters and
// flows to the trace writer.
//
//   QelLogTraceReader reader(std::move(kernel), std::move(log),
//   std::move(tracer)); RETURN_IF_ERROR(reader.Start());   // maps the buffers,
//   starts the thread
//   ...                                // destruction stops and joins it
//
// Bounds against firmware that never stops writing or writes nonsense:
// - A pass reads from each slice at most the bytes that lay between its
//   read_index and write_index when the slice's turn came, so at most one
//   lap of the data area (data size / 20 packets) per slice and pass; a
//   packet that runs past write_index resynchronises the slice at
//   write_index (one ERROR line per pass with the count and the bytes).
// - The destructor stops a pass in progress after the packet in hand, so a
//   release waits for one sink call and at most one clock snapshot, not for
//   the firmware to pause nor for the clock's first span. Besides the
//   kernel interface's Notify it writes the reader's own wake descriptor,
//   which the wait watches beside the driver's (and so does the clock's
//   first wait): a wake-up that fails, or a driver descriptor that is gone,
//   cannot hold the join.
// - A drain requested (RequestDrain) while the reader stops, or one that the
//   stop cut short, is done by the destructor after the join: one more
//   bounded pass, which does not wait for the clock's first span either,
//   and only a drain that reached the end of every slice reports success.
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_LOG_TRACE_READER_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_LOG_TRACE_READER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "port/tracer/qel_perfetto_tracer_interface.h"
#include "thread/thread.h"
#include "utils/log_trace_client/qel_kernel_interface.h"
#include "utils/log_trace_client/qel_log_output.h"
#include "utils/log_trace_client/qel_telemetry_buffer_reader.h"

namespace hardware::vorels::qel::utils {

// Packets of an unknown type seen over a reader's life at which it stops.
inline constexpr uint32_t kInvalidPacketThreshold = 9;

class QelLogTraceReader : public Thread {
 public:
  // Takes over the three collaborators; `log_output` and `tracer` may be
  // null, in which case the packets meant for them are consumed and dropped.
  // Starts nothing.
  QelLogTraceReader(std::unique_ptr<QelKernelInterface> kernel_interface,
                    std::unique_ptr<LogOutput> log_output,
                    std::unique_ptr<QelPerfettoTracerInterface> tracer);
  QelLogTraceReader(const QelLogTraceReader&) = delete;
  QelLogTraceReader& operator=(const QelLogTraceReader&) = delete;

  // Stops a started reader (wakes its wait, joins the thread) and then
  // deinitialises the kernel interface.
  ~QelLogTraceReader() override;

  // Reads the poll period from "vendor.qel.telemetry_poll_frequency",
  // creates the wake descriptor, initialises the kernel interface, cuts the
  // buffers into per-core slices, has the wait watch the wake descriptor,
  // initialises the trace writer and starts the thread. Call once. On failure
  // nothing runs and the kernel interface is left deinitialised.
  absl::Status Start();

  // One pass over every slice, each read up to where its write_index stood
  // when the slice's turn came, or until the destructor's stop (after the
  // packet in hand). False on an error that ends the reader's work (a failed
  // clock conversion, the invalid-packet threshold). Only the reader thread
  // may call it once the thread runs.
  virtual bool ProcessBuffers();

  bool IsRunning() const;

  // Asks the reader thread to drain every slice once and log the outcome as
  // FlushLogTraceReader does; a drain that the destructor's stop overtakes or
  // cuts short is finished, and reported, by the destructor. Async-signal-
  // safe: sets a flag and writes the reader's wake descriptor. Only valid
  // while the thread runs.
  void RequestDrain();

 protected:
  void Run() override;

 private:
  // A pass of the reader thread; performs a requested drain when one is due.
  bool RunPass();
  // Handles one packet of buffer `i`; false ends the pass.
  bool HandlePacket(size_t i, const TelemetryPacket& packet);

  std::vector<std::unique_ptr<QelTelemetryBufferReader>> buffer_readers_;
  TelemetryRegion secure_buffer_;
  TelemetryRegion non_secure_buffer_;
  std::vector<WorkloadContext> workload_contexts_;
  bool running_ ABSL_GUARDED_BY(running_mutex_) = false;
  std::unique_ptr<QelKernelInterface> kernel_interface_;
  std::unique_ptr<LogOutput> log_output_;
  std::unique_ptr<QelPerfettoTracerInterface> tracer_;
  absl::Duration poll_period_ = absl::Milliseconds(100);
  mutable absl::Mutex running_mutex_;
  bool has_log_output_;
  bool has_tracer_;
  std::vector<std::string> workload_names_;
  uint32_t invalid_packet_count_ = 0;

  // Writes the wake descriptor (async-signal-safe).
  void RequestWake();

  bool kernel_initialized_ = false;
  // Set by the destructor: a pass in progress ends after its current packet.
  std::atomic<bool> stop_requested_{false};
  // Whether the last pass ended at stop_requested_ rather than at the end of
  // every slice. Only the pass's thread touches it.
  bool pass_cut_short_ = false;
  // Set by the thread when it ends on an error; read after the join.
  bool run_failed_ = false;
  // The reader's own eventfd, which every wait watches: created by Start
  // before the thread exists, closed by the destructor after Deinit.
  int wake_fd_ = -1;
  std::atomic<bool> drain_requested_{false};
  // Reused by every pass: the payload of the packet in hand and its line.
  std::string payload_;
  std::string line_;
};

// One pass over the reader's buffers, logged at INFO "Successfully flushed
// the buffers" or at ERROR on failure. Only where no other pass can run:
// after a successful Start while the reader thread does not run (the
// destructor uses it, after the join, for a drain requested as the reader
// stopped). A running reader is drained with RequestDrain instead, whose
// pass logs its outcome the same way on the reader thread.
void FlushLogTraceReader(QelLogTraceReader* reader);

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_LOG_TRACE_READER_H_
