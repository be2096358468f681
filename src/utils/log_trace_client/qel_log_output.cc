#include "utils/log_trace_client/qel_log_output.h"

#include <android/log.h>

#include <cstddef>
#include <cstdint>

namespace hardware::vorels::qel::utils {
namespace {

// Indexed by severity + 1: the firmware's -1 is a plain info line.
constexpr int kPriorityBySeverity[] = {ANDROID_LOG_INFO, ANDROID_LOG_FATAL,
                                       ANDROID_LOG_ERROR, ANDROID_LOG_WARN,
                                       ANDROID_LOG_INFO};

int PriorityOf(uint32_t severity) {
  const uint32_t index = severity + 1u;
  if (index >= sizeof(kPriorityBySeverity) / sizeof(kPriorityBySeverity[0])) {
    return ANDROID_LOG_UNKNOWN;
  }
  return kPriorityBySeverity[index];
}

}  // namespace

void QelLogOutput::Log(const char* message, size_t /*length*/,
                       uint32_t severity) {
  // The text comes from the firmware: it is data, never a format.
  __android_log_print(PriorityOf(severity), "QEL_LOG", "%s", message);
}

}  // namespace hardware::vorels::qel::utils
