/* The recording state of the fake metrics library. Each fake
 * "qel_metrics_logger.so" exports QelFakeMetrics_State(); a test that has the
 * library loaded (through its library path) finds it with dlsym and reads
 * what the library received, or sets the results it returns. */
#ifndef TESTING_FAKE_METRICS_LOGGER_FAKE_METRICS_LOGGER_H_
#define TESTING_FAKE_METRICS_LOGGER_FAKE_METRICS_LOGGER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The eight functions, in the order the binding looks them up. */
enum QelFakeMetricsFunction {
  kQelFakeCreate = 0,
  kQelFakeRelease,
  kQelFakeLogSystemError,
  kQelFakeLogRuntimeVirtualDevice,
  kQelFakeLogRuntimeUserFunction,
  kQelFakeLogPower,
  kQelFakeLogMcuCoreCounters,
  kQelFakeLogMcuCoreUsage,
  kQelFakeFunctionCount
};

#define QEL_FAKE_METRICS_MAX_CALLS 256
#define QEL_FAKE_METRICS_MAX_RECORD 64

struct QelFakeMetricsCall {
  int32_t function;     /* enum QelFakeMetricsFunction */
  uintptr_t handle;     /* the handle passed (or filled, for create) */
  uint32_t record_size; /* bytes copied into record */
  uint8_t record[QEL_FAKE_METRICS_MAX_RECORD];
};

struct QelFakeMetricsState {
  /* Set by the test: the value each function returns. */
  int32_t results[kQelFakeFunctionCount];
  /* Recorded by the library: the count of all calls (stored atomically, so
   * that it may be polled while the library is in use) and the latest
   * QEL_FAKE_METRICS_MAX_CALLS of them, call i in
   * calls[i % QEL_FAKE_METRICS_MAX_CALLS]. */
  uint32_t call_count;
  struct QelFakeMetricsCall calls[QEL_FAKE_METRICS_MAX_CALLS];
  /* The count of all calls of each function. */
  uint32_t function_calls[kQelFakeFunctionCount];
  /* Loggers created and not yet released. */
  int32_t live_loggers;
};

/* The library's state. Reads and writes from the test are meant to happen
 * while no other thread calls into the library. */
struct QelFakeMetricsState* QelFakeMetrics_State(void);

#ifdef __cplusplus
}
#endif

#endif /* TESTING_FAKE_METRICS_LOGGER_FAKE_METRICS_LOGGER_H_ */
