/*
 * Routes Abseil's internal messages into the logging front end and keeps the text of the first
 * fatal record in static storage. A namespace-scope initializer installs both functions at load. A
 * fatal internal message passes through both: it is forwarded as a fatal record, whose destructor
 * then calls the recorder before aborting.
 */
#include "base/logging_glue.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "base/signal-handler.h"

namespace base {
namespace {

constexpr size_t kFailureBufferSize = 512;

// Static: the recorder runs on a dying process and must not allocate.
char failure_buffer[kFailureBufferSize];
ABSL_CONST_INIT std::atomic<const char*> failure_text{nullptr};
ABSL_CONST_INIT std::atomic<size_t> failure_length{0};
ABSL_CONST_INIT std::atomic<bool> failure_ready{false};

}  // namespace

void ForwardInternalLog(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message) {
  severity = base_logging::ClampSeverity(severity);
  if (severity == absl::LogSeverity::kFatal) {
    // The temporary dies at the end of this statement, after the message is streamed, so the
    // process aborts here.
    base_logging::LogMessageFatal(__FILE__, __LINE__).AtLocation(file, line)
        << message;
  } else {
    base_logging::LogMessage(__FILE__, __LINE__, severity)
            .AtLocation(file, line)
        << message;
  }
}

void RecordFailureMessage(const base_logging::LogEntry& entry,
                          absl::string_view full_text) {
  static_cast<void>(entry);
  SetProcessExiting();
  // One byte is reserved for the newline: 600 bytes of text are cut to 511 and stored as 512.
  size_t length = full_text.size() < kFailureBufferSize - 1
                      ? full_text.size()
                      : kFailureBufferSize - 1;
  memcpy(failure_buffer, full_text.data(), length);
  if (length == 0 || failure_buffer[length - 1] != '\n') {
    failure_buffer[length++] = '\n';
  }
  failure_text.store(failure_buffer, std::memory_order_release);
  failure_length.store(length, std::memory_order_release);
  // Stored last: a reader that sees true with its acquire load also sees the finished buffer,
  // pointer and length.
  failure_ready.store(true, std::memory_order_release);
}

absl::string_view RecordedFailureMessage() {
  if (!failure_ready.load(std::memory_order_acquire)) return {};
  return absl::string_view(failure_text.load(std::memory_order_acquire),
                           failure_length.load(std::memory_order_acquire));
}

namespace {

// Exists only for the side effects of its initializer.
[[maybe_unused]] const bool internal_log_installed = [] {
  absl::raw_logging_internal::RegisterInternalLogFunction(&ForwardInternalLog);
  base_logging::SetFirstFatalHook(&RecordFailureMessage);
  return true;
}();

}  // namespace
}  // namespace base
