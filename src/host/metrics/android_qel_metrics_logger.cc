#include "host/metrics/android_qel_metrics_logger.h"

#include <dlfcn.h>

#include <memory>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::host {
namespace {

using CreateFn = int (*)(void** handle);
using ReleaseFn = int (*)(void* handle);
using LogFn = int (*)(void* handle, const void* record);

// Shared by every logger. Each construction writes it again with the same
// values; the lock keeps those writes from racing with the calls of loggers
// on other threads.
struct EntryPoints {
  void* library = nullptr;
  CreateFn create = nullptr;
  ReleaseFn release = nullptr;
  LogFn log_system_error = nullptr;
  LogFn log_runtime_virtual_device = nullptr;
  LogFn log_runtime_user_function = nullptr;
  LogFn log_power = nullptr;
  LogFn log_mcu_core_counters = nullptr;
  LogFn log_mcu_core_usage = nullptr;
};

ABSL_CONST_INIT absl::Mutex table_mutex(absl::kConstInit);
EntryPoints& Table() ABSL_EXCLUSIVE_LOCKS_REQUIRED(table_mutex) {
  static EntryPoints* const table = new EntryPoints();
  return *table;
}

template <typename Fn>
Fn Lookup(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

template <typename Fn>
Fn Get(Fn EntryPoints::*entry) {
  absl::ReaderMutexLock lock(&table_mutex);
  return Table().*entry;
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

absl::Status Call(bool enabled, void* handle, LogFn EntryPoints::*entry,
                  const void* record, const char* message) {
  if (!enabled) return absl::OkStatus();
  LogFn fn = Get(entry);
  if (fn == nullptr) return absl::OkStatus();
  int result = fn(handle, record);
  if (result != 0) LogFailure(result, message);
  return absl::OkStatus();
}

}  // namespace

QelMetricsLogger::QelMetricsLogger() {
  VLOG(5) << "dlopen the shared object " << kQelMetricsLibraryName;
  CreateFn create;
  {
    absl::MutexLock lock(&table_mutex);
    EntryPoints& table = Table();
    table.library = dlopen(kQelMetricsLibraryName, RTLD_NOW);
    if (table.library == nullptr) {
      const char* error = dlerror();
      VLOG(1) << absl::StrFormat("Telemetry logging disabled:  %s.",
                                 error == nullptr ? "" : error);
      return;
    }
    dlerror();
    void* library = table.library;
    if ((table.create = Lookup<CreateFn>(
             library, "QelCapi_CreateMetricsLogger")) == nullptr) {
      VLOG(1) << "QelCapi_CreateMetricsLogger returns nullptr.";
      return;
    }
    if ((table.release = Lookup<ReleaseFn>(
             library, "QelCapi_ReleaseMetricsLogger")) == nullptr) {
      VLOG(1) << "QelCapi_ReleaseMetricsLogger returns nullptr.";
      return;
    }
    if ((table.log_system_error = Lookup<LogFn>(
             library, "QelCapi_LogSystemErrorMetrics")) == nullptr) {
      VLOG(1) << "QelCapi_LogSystemErrorMetrics returns nullptr.";
      return;
    }
    if ((table.log_runtime_virtual_device = Lookup<LogFn>(
             library, "QelCapi_LogRuntimeVirtualDeviceMetrics")) == nullptr) {
      VLOG(1) << "QelCapi_LogRuntimeVirtualDeviceMetrics returns nullptr.";
      return;
    }
    if ((table.log_runtime_user_function = Lookup<LogFn>(
             library, "QelCapi_LogRuntimeUserFunctionMetrics")) == nullptr) {
      VLOG(1) << "QelCapi_LogRuntimeUserFunctionMetrics returns nullptr.";
      return;
    }
    if ((table.log_power = Lookup<LogFn>(library, "QelCapi_LogPowerMetrics")) ==
        nullptr) {
      VLOG(1) << "QelCapi_LogPowerMetrics returns nullptr.";
      return;
    }
    table.log_mcu_core_counters =
        Lookup<LogFn>(library, "QelCapi_LogMcuCoreCountersMetrics");
    if (table.log_mcu_core_counters == nullptr) {
      LOG(INFO) << kQelMetricsLibraryName
                << " does not support logging MCU core counter metrics";
      table.log_mcu_core_usage = nullptr;
    } else {
      table.log_mcu_core_usage =
          Lookup<LogFn>(library, "QelCapi_LogMcuCoreUsageMetrics");
      if (table.log_mcu_core_usage == nullptr) {
        VLOG(1) << "QelCapi_LogMcuCoreUsageMetrics returns nullptr.";
      }
    }
    create = table.create;
  }
  // Outside the lock: the library may take its time, and it may log.
  if (create(&handle_) != 0) {
    LOG(ERROR) << " Unable to create Metrics Logger";
    return;
  }
  enabled_ = true;
}

QelMetricsLogger::~QelMetricsLogger() {
  if (!enabled_) return;
  ReleaseFn release = Get(&EntryPoints::release);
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
