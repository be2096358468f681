// Captures log records for the lifetime of the object: the records of the
// logging front end (with file, line and verbose level) and every write that
// reaches the Android log (with priority and tag), whoever made it. Android
// writes are not echoed to stderr while a capture is alive. One capture at a
// time per process.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace qel_testing {

struct CapturedLog {
  absl::LogSeverity severity;
  std::string file;
  int line;
  int verbosity;  // base_logging::LogEntry::kNoVerbosity for LOG records
  std::string text;
};

struct AndroidRecord {
  int priority;
  std::string tag;
  std::string text;
};

class ScopedLogCapture : public base_logging::LogSink {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture() override;

  std::vector<CapturedLog> entries() const;
  // Front-end records whose text contains `needle`.
  std::vector<CapturedLog> EntriesContaining(const std::string& needle) const;
  std::vector<AndroidRecord> android_records() const;
  // Android records with `tag`.
  std::vector<AndroidRecord> AndroidRecordsWithTag(
      const std::string& tag) const;
  void Clear();

  void Send(const base_logging::LogEntry& entry) override;
  void AddAndroidRecord(int priority, const char* tag, const char* text);

 private:
  mutable absl::Mutex mu_;
  std::vector<CapturedLog> entries_ ABSL_GUARDED_BY(mu_);
  std::vector<AndroidRecord> android_ ABSL_GUARDED_BY(mu_);
  int previous_min_priority_;
};

}  // namespace qel_testing

#endif  // TESTING_LOG_CAPTURE_H_
