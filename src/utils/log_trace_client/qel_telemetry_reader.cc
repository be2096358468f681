#include "utils/log_trace_client/qel_telemetry_reader.h"

#include "base/logging.h"
#include "util/status/status.h"

namespace hardware::vorels::qel::utils {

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
