// The metrics sink of the telemetry library and the records it passes to the
// metrics library. Records are little-endian with no padding between fields:
// the metrics library reads them as bytes.
#ifndef HOST_METRICS_QEL_METRICS_LOGGER_INTERFACE_H_
#define HOST_METRICS_QEL_METRICS_LOGGER_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"

namespace hardware::vorels::qel::host {

// One failed driver request. `error_kind` is always kSystemErrorKind; the
// tail is zero.
struct QelSystemErrorMetrics {
  int32_t error_id;
  int32_t errno_value;
  int32_t error_kind;
  uint8_t tail[20];
};
static_assert(sizeof(QelSystemErrorMetrics) == 32);
static_assert(offsetof(QelSystemErrorMetrics, error_id) == 0);
static_assert(offsetof(QelSystemErrorMetrics, errno_value) == 4);
static_assert(offsetof(QelSystemErrorMetrics, error_kind) == 8);
static_assert(offsetof(QelSystemErrorMetrics, tail) == 12);
inline constexpr int32_t kSystemErrorKind = 4;

// Preemption and context-switch counts of MCU cores 0, 1 and 2.
struct QelMcuCoreCountersMetrics {
  int32_t preempt_count[3];
  int32_t context_switch_count[3];
};
static_assert(sizeof(QelMcuCoreCountersMetrics) == 24);
static_assert(offsetof(QelMcuCoreCountersMetrics, preempt_count) == 0);
static_assert(offsetof(QelMcuCoreCountersMetrics, context_switch_count) == 12);

// One application's time in each of seven power states on one core.
struct QelMcuCoreUsageMetric {
  int32_t uid;
  int32_t core_id;
  int64_t time_in_power_state[7];
};
static_assert(sizeof(QelMcuCoreUsageMetric) == 64);
static_assert(offsetof(QelMcuCoreUsageMetric, uid) == 0);
static_assert(offsetof(QelMcuCoreUsageMetric, core_id) == 4);
static_assert(offsetof(QelMcuCoreUsageMetric, time_in_power_state) == 8);

// Records that this library never fills; their layout belongs to the metrics
// library, and the logger only passes a pointer to them through.
struct QelRuntimeVirtualDeviceMetrics {
  uint8_t bytes[64];
};
struct QelRuntimeUserFunctionMetrics {
  uint8_t bytes[64];
};
struct QelPowerMetrics {
  uint8_t bytes[64];
};

// A metrics sink. Each Log operation reports one record and returns OK even
// when the record could not be delivered: metrics never fail a caller. The
// record is read during the call only. One thread at a time per instance.
class QelMetricsLoggerInterface {
 public:
  virtual ~QelMetricsLoggerInterface() = default;
  virtual absl::Status LogSystemErrorMetrics(
      const QelSystemErrorMetrics& metrics) = 0;
  virtual absl::Status LogRuntimeVirtualDeviceMetrics(
      const QelRuntimeVirtualDeviceMetrics& metrics) = 0;
  virtual absl::Status LogRuntimeUserFunctionMetrics(
      const QelRuntimeUserFunctionMetrics& metrics) = 0;
  virtual absl::Status LogPowerMetrics(const QelPowerMetrics& metrics) = 0;
  virtual absl::Status LogMcuCoreCountersMetrics(
      const QelMcuCoreCountersMetrics& metrics) = 0;
  virtual absl::Status LogMcuCoreUsageMetrics(
      const QelMcuCoreUsageMetric& metrics) = 0;
};

}  // namespace hardware::vorels::qel::host

#endif  // HOST_METRICS_QEL_METRICS_LOGGER_INTERFACE_H_
