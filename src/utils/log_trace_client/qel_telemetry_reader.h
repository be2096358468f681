// The library side of the C interface (utils/log_trace_client/include/
// qel_capi.h): result codes and the shared core telemetry reader behind the
// log, trace and log-and-trace functions.
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_TELEMETRY_READER_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_TELEMETRY_READER_H_

#include "absl/status/status.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace hardware::vorels::qel::utils {

// The QelCapiResult of `status`: kQelCapiOk for OK (nothing logged);
// otherwise logs the status's full text at ERROR and returns
// kQelCapiInvalidArgument, kQelCapiUnavailable or, for every other code,
// kQelCapiError. Every failure that reaches the C interface passes here.
int StatusToCapiCode(const absl::Status& status);

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_TELEMETRY_READER_H_
