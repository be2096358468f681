/* A stand-in for "qel_metrics_logger.so" that records what it receives.
 * Variants are made by leaving functions out:
 *   QEL_FAKE_NO_MCU_COUNTERS  no QelCapi_LogMcuCoreCountersMetrics
 *   QEL_FAKE_NO_MCU_USAGE     no QelCapi_LogMcuCoreUsageMetrics
 *   QEL_FAKE_NO_SYSTEM_ERROR  no QelCapi_LogSystemErrorMetrics (required) */
#include "testing/fake_metrics_logger/fake_metrics_logger.h"

#include <pthread.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static struct QelFakeMetricsState state;
static uintptr_t next_handle = 0x1000;

EXPORT struct QelFakeMetricsState* QelFakeMetrics_State(void) { return &state; }

static int Record(int function, uintptr_t handle, const void* record,
                  uint32_t size) {
  pthread_mutex_lock(&mutex);
  struct QelFakeMetricsCall* call =
      &state.calls[state.call_count % QEL_FAKE_METRICS_MAX_CALLS];
  call->function = function;
  call->handle = handle;
  call->record_size = size;
  if (record != NULL) memcpy(call->record, record, size);
  ++state.function_calls[function];
  __atomic_store_n(&state.call_count, state.call_count + 1, __ATOMIC_RELEASE);
  int result = state.results[function];
  pthread_mutex_unlock(&mutex);
  return result;
}

EXPORT int QelCapi_CreateMetricsLogger(void** handle) {
  pthread_mutex_lock(&mutex);
  uintptr_t value = next_handle++;
  pthread_mutex_unlock(&mutex);
  int result = Record(kQelFakeCreate, value, NULL, 0);
  if (result == 0) {
    *handle = (void*)value;
    __atomic_add_fetch(&state.live_loggers, 1, __ATOMIC_SEQ_CST);
  }
  return result;
}

EXPORT int QelCapi_ReleaseMetricsLogger(void* handle) {
  __atomic_sub_fetch(&state.live_loggers, 1, __ATOMIC_SEQ_CST);
  return Record(kQelFakeRelease, (uintptr_t)handle, NULL, 0);
}

#ifndef QEL_FAKE_NO_SYSTEM_ERROR
EXPORT int QelCapi_LogSystemErrorMetrics(void* handle, const void* record) {
  return Record(kQelFakeLogSystemError, (uintptr_t)handle, record, 32);
}
#endif

/* The layouts of these three are the library's own: record the call only. */
EXPORT int QelCapi_LogRuntimeVirtualDeviceMetrics(void* handle,
                                                  const void* record) {
  return Record(kQelFakeLogRuntimeVirtualDevice, (uintptr_t)handle, record, 0);
}

EXPORT int QelCapi_LogRuntimeUserFunctionMetrics(void* handle,
                                                 const void* record) {
  return Record(kQelFakeLogRuntimeUserFunction, (uintptr_t)handle, record, 0);
}

EXPORT int QelCapi_LogPowerMetrics(void* handle, const void* record) {
  return Record(kQelFakeLogPower, (uintptr_t)handle, record, 0);
}

#ifndef QEL_FAKE_NO_MCU_COUNTERS
EXPORT int QelCapi_LogMcuCoreCountersMetrics(void* handle, const void* record) {
  return Record(kQelFakeLogMcuCoreCounters, (uintptr_t)handle, record, 24);
}
#endif

#ifndef QEL_FAKE_NO_MCU_USAGE
EXPORT int QelCapi_LogMcuCoreUsageMetrics(void* handle, const void* record) {
  return Record(kQelFakeLogMcuCoreUsage, (uintptr_t)handle, record, 64);
}
#endif
