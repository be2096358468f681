/*
 * Forwards metric records to C functions that are looked up at run time. The constructor fills the
 * process-wide table in a fixed order, stops at the first required function it cannot find, and
 * sets enabled_ as its last step. Each Log method hands its table slot, record and failure text to
 * Call, which decides whether to call the library and logs a bad result. The handle belongs to a
 * single logger, while the table serves all of them.
 */
#include "host/metrics/android_qel_metrics_logger.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::host {
namespace {

using CreateFn = int (*)(void** handle);
using ReleaseFn = int (*)(void* handle);
using LogFn = int (*)(void* handle, const void* record);

// Shared by every logger. Each construction writes it again with the same
// values while loggers on other threads call through it: every entry is an
// atomic of its own, so a call reads either the old or the new (equal) value.
struct EntryPoints {
  std::atomic<void*> library{nullptr};
  std::atomic<CreateFn> create{nullptr};
  std::atomic<ReleaseFn> release{nullptr};
  std::atomic<LogFn> log_system_error{nullptr};
  std::atomic<LogFn> log_runtime_virtual_device{nullptr};
  std::atomic<LogFn> log_runtime_user_function{nullptr};
  std::atomic<LogFn> log_power{nullptr};
  std::atomic<LogFn> log_mcu_core_counters{nullptr};
  std::atomic<LogFn> log_mcu_core_usage{nullptr};
};

// The table is allocated once, with thread-safe initialization, and never deleted, so a logger
// destroyed during static destruction can still read it.
EntryPoints& Table() {
  static EntryPoints* const table = new EntryPoints();
  return *table;
}

// Looks `name` up and stores the result in `entry`; true when found.
template <typename Fn>
bool Resolve(void* library, const char* name, std::atomic<Fn>& entry) {
  // The pointer is stored even when null, so a missing function replaces whatever the entry held.
  // The release store pairs with the acquire load made before a call.
  Fn fn = reinterpret_cast<Fn>(dlsym(library, name));
  entry.store(fn, std::memory_order_release);
  return fn != nullptr;
}

// Logs a failed library call: 3 and 1 are the library's invalid-argument and
// unavailable results, anything else is internal.
void LogFailure(int result, const char* message) {
  absl::Status status;
  if (result == 3) {
    status = util::InvalidArgumentError(message, QEL_HERE);
  } else if (result == 1) {
    status = util::UnavailableError(message, QEL_HERE);
  } else {
    status = util::InternalError(message, QEL_HERE);
  }
  LOG(WARNING) << util::StatusToString(status);
}

// The pointer to member selects the table slot, so the Log methods can share one path. Every path
// returns OK: a nonzero result from the library shows up only as a warning in the log.
absl::Status Call(bool enabled, void* handle,
                  std::atomic<LogFn> EntryPoints::*entry, const void* record,
                  const char* message) {
  if (!enabled) return absl::OkStatus();
  LogFn fn = (Table().*entry).load(std::memory_order_acquire);
  // An enabled logger meets a null entry when the library lacks an MCU function; the record is
  // then dropped silently.
  if (fn == nullptr) return absl::OkStatus();
  int result = fn(handle, record);
  if (result != 0) LogFailure(result, message);
  return absl::OkStatus();
}

}  // namespace

// Each early return leaves enabled_ false, which also keeps the destructor from releasing a handle
// that was never created.
QelMetricsLogger::QelMetricsLogger() {
  VLOG(5) << "dlopen the shared object " << kQelMetricsLibraryName;
  EntryPoints& table = Table();
  // RTLD_NOW binds the library's undefined functions at load time, so a library that cannot be
  // bound fails here and not in a later call. Loading it again for another logger yields the same
  // library with a higher reference count.
  void* library = dlopen(kQelMetricsLibraryName, RTLD_NOW);
  table.library.store(library, std::memory_order_release);
  if (library == nullptr) {
    // dlerror may return null, which must not reach the %s format.
    const char* error = dlerror();
    VLOG(1) << absl::StrFormat("Telemetry logging disabled:  %s.",
                               error == nullptr ? "" : error);
    return;
  }
  // Drops any pending error text before the lookups, which judge success by the pointer alone.
  dlerror();
  if (!Resolve(library, "QelCapi_CreateMetricsLogger", table.create)) {
    VLOG(1) << "QelCapi_CreateMetricsLogger returns nullptr.";
    return;
  }
  if (!Resolve(library, "QelCapi_ReleaseMetricsLogger", table.release)) {
    VLOG(1) << "QelCapi_ReleaseMetricsLogger returns nullptr.";
    return;
  }
  if (!Resolve(library, "QelCapi_LogSystemErrorMetrics",
               table.log_system_error)) {
    VLOG(1) << "QelCapi_LogSystemErrorMetrics returns nullptr.";
    return;
  }
  if (!Resolve(library, "QelCapi_LogRuntimeVirtualDeviceMetrics",
               table.log_runtime_virtual_device)) {
    VLOG(1) << "QelCapi_LogRuntimeVirtualDeviceMetrics returns nullptr.";
    return;
  }
  if (!Resolve(library, "QelCapi_LogRuntimeUserFunctionMetrics",
               table.log_runtime_user_function)) {
    VLOG(1) << "QelCapi_LogRuntimeUserFunctionMetrics returns nullptr.";
    return;
  }
  if (!Resolve(library, "QelCapi_LogPowerMetrics", table.log_power)) {
    VLOG(1) << "QelCapi_LogPowerMetrics returns nullptr.";
    return;
  }
  // The MCU functions are optional, so neither branch returns and the logger is still created.
  // Without the counters function the usage function is not even looked up; its entry is set to
  // null explicitly because the table outlives this logger.
  if (!Resolve(library, "QelCapi_LogMcuCoreCountersMetrics",
               table.log_mcu_core_counters)) {
    LOG(INFO) << kQelMetricsLibraryName
              << " does not support logging MCU core counter metrics";
    table.log_mcu_core_usage.store(nullptr, std::memory_order_release);
  } else if (!Resolve(library, "QelCapi_LogMcuCoreUsageMetrics",
                      table.log_mcu_core_usage)) {
    VLOG(1) << "QelCapi_LogMcuCoreUsageMetrics returns nullptr.";
  }
  CreateFn create = table.create.load(std::memory_order_acquire);
  // A nonzero result means there is no logger to use or release, so enabled_ stays false.
  if (create(&handle_) != 0) {
    LOG(ERROR) << " Unable to create Metrics Logger";
    return;
  }
  enabled_ = true;
}

QelMetricsLogger::~QelMetricsLogger() {
  if (!enabled_) return;
  ReleaseFn release = Table().release.load(std::memory_order_acquire);
  // A destructor has no status to return, so a failed release is only logged.
  if (release != nullptr && release(handle_) != 0) {
    LOG(ERROR) << "Metrics logger failed to destroy";
  }
}

absl::Status QelMetricsLogger::LogSystemErrorMetrics(
    const QelSystemErrorMetrics& metrics) {
  return Call(enabled_, handle_, &EntryPoints::log_system_error, &metrics,
              "Log Qel System Error metrics failed");
}

absl::Status QelMetricsLogger::LogRuntimeVirtualDeviceMetrics(
    const QelRuntimeVirtualDeviceMetrics& metrics) {
  return Call(enabled_, handle_, &EntryPoints::log_runtime_virtual_device,
              &metrics, "Log Qel Runtime Virtual Device Stats metrics failed");
}

absl::Status QelMetricsLogger::LogRuntimeUserFunctionMetrics(
    const QelRuntimeUserFunctionMetrics& metrics) {
  return Call(enabled_, handle_, &EntryPoints::log_runtime_user_function,
              &metrics,
              "Log Qel Runtime Dynamic Library Function Stats metrics failed");
}

absl::Status QelMetricsLogger::LogPowerMetrics(const QelPowerMetrics& metrics) {
  return Call(enabled_, handle_, &EntryPoints::log_power, &metrics,
              "Log Qel Power Stats metrics failed");
}

absl::Status QelMetricsLogger::LogMcuCoreCountersMetrics(
    const QelMcuCoreCountersMetrics& metrics) {
  return Call(enabled_, handle_, &EntryPoints::log_mcu_core_counters, &metrics,
              "Log Qel mcu core counter metrics failed");
}

absl::Status QelMetricsLogger::LogMcuCoreUsageMetrics(
    const QelMcuCoreUsageMetric& metrics) {
  return Call(enabled_, handle_, &EntryPoints::log_mcu_core_usage, &metrics,
              "Log Qel mcu core usage metrics failed");
}

std::unique_ptr<QelMetricsLoggerInterface> MakeQelMetricsLogger() {
  return std::make_unique<QelMetricsLogger>();
}

}  // namespace hardware::vorels::qel::host
