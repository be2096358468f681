#include "testing/log_capture.h"

#include <android/log.h>

#include <atomic>

#include "base/log_control.h"

namespace qel_testing {
namespace {

std::atomic<ScopedLogCapture*> current{nullptr};

void CaptureLogger(const __android_logger_data* data, const char* message) {
  ScopedLogCapture* capture = current.load(std::memory_order_acquire);
  if (capture == nullptr) {
    __android_log_stderr_logger(data, message);
    return;
  }
  capture->AddAndroidRecord(data->priority, data->tag, message);
}

}  // namespace

ScopedLogCapture::ScopedLogCapture()
    : previous_min_priority_(__android_log_get_minimum_priority()) {
  current.store(this, std::memory_order_release);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(&CaptureLogger);
  base_logging::AddLogSink(this);
}

ScopedLogCapture::~ScopedLogCapture() {
  base_logging::RemoveLogSink(this);
  __android_log_set_logger(&__android_log_stderr_logger);
  __android_log_set_minimum_priority(previous_min_priority_);
  current.store(nullptr, std::memory_order_release);
}

void ScopedLogCapture::Send(const base_logging::LogEntry& entry) {
  absl::MutexLock lock(&mu_);
  entries_.push_back({entry.severity, std::string(entry.file), entry.line,
                      entry.verbosity, std::string(entry.text)});
}

void ScopedLogCapture::AddAndroidRecord(int priority, const char* tag,
                                        const char* text) {
  absl::MutexLock lock(&mu_);
  android_.push_back(
      {priority, tag == nullptr ? "" : tag, text == nullptr ? "" : text});
}

std::vector<CapturedLog> ScopedLogCapture::entries() const {
  absl::MutexLock lock(&mu_);
  return entries_;
}

std::vector<CapturedLog> ScopedLogCapture::EntriesContaining(
    const std::string& needle) const {
  std::vector<CapturedLog> found;
  for (CapturedLog& entry : entries()) {
    if (entry.text.find(needle) != std::string::npos) found.push_back(entry);
  }
  return found;
}

std::vector<AndroidRecord> ScopedLogCapture::android_records() const {
  absl::MutexLock lock(&mu_);
  return android_;
}

std::vector<AndroidRecord> ScopedLogCapture::AndroidRecordsWithTag(
    const std::string& tag) const {
  std::vector<AndroidRecord> found;
  for (AndroidRecord& record : android_records()) {
    if (record.tag == tag) found.push_back(record);
  }
  return found;
}

void ScopedLogCapture::Clear() {
  absl::MutexLock lock(&mu_);
  entries_.clear();
  android_.clear();
}

}  // namespace qel_testing
