// The sink for the firmware log lines of the core telemetry reader.
//
//   std::unique_ptr<LogOutput> output = std::make_unique<QelLogOutput>();
//   output->Log(line.c_str(), line.size(), severity);
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_LOG_OUTPUT_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_LOG_OUTPUT_H_

#include <cstddef>
#include <cstdint>

namespace hardware::vorels::qel::utils {

// Receives formatted firmware log lines with the firmware severity. Called
// from one thread at a time (the core reader's).
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // `message` is NUL-terminated (not null); `length` is its length as the
  // caller formatted it.
  virtual void Log(const char* message, size_t length, uint32_t severity) = 0;
};

// Writes each line to the Android log under the tag "QEL_LOG". Severity
// selects the priority: 0xFFFFFFFF INFO, 0 FATAL (nothing aborts), 1 ERROR,
// 2 WARN, 3 INFO, any other ANDROID_LOG_UNKNOWN. The text is written up to
// its first NUL byte, whatever `length` says, and never used as a format.
// Stateless; concurrent calls are independent writes.
class QelLogOutput : public LogOutput {
 public:
  ~QelLogOutput() override = default;
  void Log(const char* message, size_t length, uint32_t severity) override;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_LOG_OUTPUT_H_
