#include "util/status/status_builder.h"

#include <string>
#include <utility>

#include "base/logging.h"

namespace util {

struct StatusBuilder::Rep {
  absl::Status status;
  LogMode mode = LogMode::kNone;
  absl::LogSeverity severity = absl::LogSeverity::kInfo;
  std::string text;
  bool log_stack_trace = false;
};

namespace {

absl::Status CreateStatus(uint32_t line, const char* file,
                          StatusBuilder::Rep* rep) {
  absl::Status status = std::move(rep->status);
  if (!rep->text.empty()) {
    std::string message = status.message().empty()
                              ? rep->text
                              : absl::StrCat(status.message(), "; ", rep->text);
    absl::Status joined(status.code(), message);
    status = std::move(joined);
  }
  if (rep->mode == StatusBuilder::LogMode::kLog) {
    base_logging::LogMessage(__FILE__, __LINE__, rep->severity)
            .AtLocation(file, static_cast<int>(line))
        << StatusToString(status);
  }
  AddSourceLocationIfError(&status, line, file);
  return status;
}

}  // namespace

StatusBuilder::StatusBuilder(absl::Status status, uint32_t line,
                             const char* file)
    : line_(line), file_(file) {
  if (!status.ok()) {
    rep_ = std::make_unique<Rep>();
    rep_->status = std::move(status);
  }
}

StatusBuilder::StatusBuilder(const StatusBuilder& other)
    : line_(other.line_), file_(other.file_) {
  if (other.rep_ != nullptr) rep_ = std::make_unique<Rep>(*other.rep_);
}

StatusBuilder& StatusBuilder::operator=(const StatusBuilder& other) {
  if (this == &other) return *this;
  line_ = other.line_;
  file_ = other.file_;
  rep_ = other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_);
  return *this;
}

StatusBuilder::StatusBuilder(StatusBuilder&&) noexcept = default;
StatusBuilder& StatusBuilder::operator=(StatusBuilder&&) noexcept = default;
StatusBuilder::~StatusBuilder() = default;

StatusBuilder& StatusBuilder::LogError() & {
  if (rep_ != nullptr) {
    rep_->mode = LogMode::kLog;
    rep_->severity = absl::LogSeverity::kError;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogWithStackTrace() & {
  if (rep_ != nullptr) {
    if (rep_->mode == LogMode::kNone) {
      rep_->mode = LogMode::kLog;
      rep_->severity = absl::LogSeverity::kInfo;
    }
    rep_->log_stack_trace = true;
  }
  return *this;
}

void StatusBuilder::AppendText(absl::string_view text) {
  rep_->text.append(text.data(), text.size());
}

absl::Status StatusBuilder::ToStatus() const {
  if (rep_ == nullptr) return absl::OkStatus();
  Rep copy = *rep_;
  return CreateStatus(line_, file_, &copy);
}

absl::Status StatusBuilder::MoveToStatus() && {
  if (rep_ == nullptr) return absl::OkStatus();
  std::unique_ptr<Rep> rep = std::move(rep_);
  return CreateStatus(line_, file_, rep.get());
}

absl::Status StatusBuilder::WithStackTraceToStatus() && {
  LogWithStackTrace();
  return std::move(*this).MoveToStatus();
}

}  // namespace util
