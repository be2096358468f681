#include "utils/log_trace_client/qel_telemetry_reader.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "port/tracer/qel_perfetto_tracer_adapter.h"
#include "util/status/status.h"
#include "utils/log_trace_client/qel_log_output.h"
#include "utils/log_trace_client/qel_log_trace_kernel_interface.h"
#include "utils/log_trace_client/qel_log_trace_reader.h"
#include "utils/mcu_log_trace_client/qel_shared_memory_trace_reader.h"

namespace hardware::vorels::qel::utils {
namespace {

ABSL_CONST_INIT absl::Mutex reader_mutex(absl::kConstInit);
int32_t reader_ref_count ABSL_GUARDED_BY(reader_mutex) = 0;
QelLogTraceReader* log_trace_reader ABSL_GUARDED_BY(reader_mutex) = nullptr;
// The MCU trace reader attached to the shared reader, with the descriptor
// opened for it; null when none is attached.
host::McuTraceAttachment* mcu_trace_reader ABSL_GUARDED_BY(reader_mutex) =
    nullptr;

// What the SIGINT handler may see: a started reader, published after its
// start and withdrawn before its destruction, and the number of handlers
// running, which the last release waits to fall to zero. Both sequentially
// consistent: either the handler sees the withdrawal or the release sees the
// handler.
std::atomic<QelLogTraceReader*> signal_reader{nullptr};
std::atomic<host::McuTraceAttachment*> signal_mcu_trace_reader{nullptr};
std::atomic<int> handlers_inside{0};

void HandleSigint(int /*signal_number*/) {
  const int saved_errno = errno;
  handlers_inside.fetch_add(1);
  if (QelLogTraceReader* reader = signal_reader.load(); reader != nullptr) {
    reader->RequestDrain();
  }
  if (host::McuTraceAttachment* mcu = signal_mcu_trace_reader.load();
      mcu != nullptr) {
    mcu->RequestFlush();
  }
  handlers_inside.fetch_sub(1);
  errno = saved_errno;
}

void WithdrawFromSignalHandler() {
  signal_reader.store(nullptr);
  signal_mcu_trace_reader.store(nullptr);
  while (handlers_inside.load() != 0) sched_yield();
}

// Attaches an MCU trace reader when tracing is enabled. Never fails the
// creation: UNAVAILABLE (tracing disabled) is silent, other failures are
// logged.
void AttachMcuTraceReaderOrLog() ABSL_EXCLUSIVE_LOCKS_REQUIRED(reader_mutex) {
  absl::StatusOr<std::unique_ptr<host::McuTraceAttachment>> attachment =
      host::AttachMcuTraceReader();
  if (attachment.ok()) {
    mcu_trace_reader = attachment->release();
  } else if (!absl::IsUnavailable(attachment.status())) {
    LOG(ERROR) << "Failed to create QEL MCU trace reader: "
               << util::StatusToString(attachment.status());
  }
}

// Deletes the MCU trace reader, then closes its descriptor. The signal
// handler no longer sees it.
void DetachMcuTraceReader() ABSL_EXCLUSIVE_LOCKS_REQUIRED(reader_mutex) {
  delete mcu_trace_reader;
  mcu_trace_reader = nullptr;
}

QelLogTraceReader* AcquireLogTraceReader() {
  absl::MutexLock lock(&reader_mutex);
  if (reader_ref_count > 0) {
    ++reader_ref_count;
    return log_trace_reader;
  }
  auto kernel_interface = std::make_unique<QelLogTraceKernelInterface>();
  auto tracer = std::make_unique<QelPerfettoTracerAdapter>();
  auto log_output = std::make_unique<QelLogOutput>();
  log_trace_reader = new QelLogTraceReader(
      std::move(kernel_interface), std::move(log_output), std::move(tracer));
  AttachMcuTraceReaderOrLog();
  signal(SIGINT, HandleSigint);
  if (StatusToCapiCode(log_trace_reader->Start()) != kQelCapiOk) {
    delete log_trace_reader;
    log_trace_reader = nullptr;
    DetachMcuTraceReader();
    return nullptr;
  }
  reader_ref_count = 1;
  signal_mcu_trace_reader.store(mcu_trace_reader);
  signal_reader.store(log_trace_reader);
  return log_trace_reader;
}

void ReleaseLogTraceReader() {
  absl::MutexLock lock(&reader_mutex);
  if (reader_ref_count == 0) return;
  if (--reader_ref_count > 0) return;
  WithdrawFromSignalHandler();
  delete log_trace_reader;
  log_trace_reader = nullptr;
  DetachMcuTraceReader();
}

int CreateSharedReader(QelReaderHandle* out) {
  if (out == nullptr) {
    return StatusToCapiCode(util::InvalidArgumentError(
        "The reader handle's out pointer is null", QEL_HERE));
  }
  *out = AcquireLogTraceReader();
  return kQelCapiOk;
}

int ReleaseSharedReader(QelReaderHandle reader) {
  // A failed create hands out null and holds no reference to give back.
  if (reader != nullptr) ReleaseLogTraceReader();
  return kQelCapiOk;
}

}  // namespace

int StatusToCapiCode(const absl::Status& status) {
  if (status.ok()) return kQelCapiOk;
  LOG(ERROR) << util::StatusToString(status);
  switch (status.code()) {
    case absl::StatusCode::kInvalidArgument:
      return kQelCapiInvalidArgument;
    case absl::StatusCode::kUnavailable:
      return kQelCapiUnavailable;
    default:
      return kQelCapiError;
  }
}

}  // namespace hardware::vorels::qel::utils

using hardware::vorels::qel::utils::CreateSharedReader;
using hardware::vorels::qel::utils::ReleaseSharedReader;

extern "C" {

int QelCapi_CreateLogReader(QelReaderHandle* out) {
  return CreateSharedReader(out);
}
int QelCapi_CreateTraceReader(QelReaderHandle* out) {
  return CreateSharedReader(out);
}
int QelCapi_CreateLogTraceReader(QelReaderHandle* out) {
  return CreateSharedReader(out);
}
int QelCapi_StartLogReader(QelReaderHandle /*reader*/) { return kQelCapiOk; }
int QelCapi_StartTraceReader(QelReaderHandle /*reader*/) { return kQelCapiOk; }
int QelCapi_ReleaseLogReader(QelReaderHandle reader) {
  return ReleaseSharedReader(reader);
}
int QelCapi_ReleaseTraceReader(QelReaderHandle reader) {
  return ReleaseSharedReader(reader);
}
int QelCapi_DestroyLogTraceReader(QelReaderHandle reader) {
  return ReleaseSharedReader(reader);
}

}  // extern "C"
