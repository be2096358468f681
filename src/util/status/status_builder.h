// util::StatusBuilder: turns a failed status into the one a function
// returns, optionally logging it (with the current stack trace) and adding
// the builder's source location. An OK status costs nothing: no allocation,
// no log, no location.
//
//   return util::StatusBuilder(std::move(status), QEL_HERE)
//       .LogWithStackTrace();                 // INFO + stack trace
//   return util::StatusBuilder(s, QEL_HERE).LogError().LogWithStackTrace();
//   return util::StatusBuilder(s, QEL_HERE).LogError().ToValue(false);
#ifndef UTIL_STATUS_STATUS_BUILDER_H_
#define UTIL_STATUS_STATUS_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "util/status/status.h"

namespace util {

class StatusBuilder {
 public:
  enum class LogMode {
    kNone = 0,
    kLog = 1,
    kVlogPerFile = 2,
    kEveryN = 3,
    kEveryPeriod = 4
  };
  enum class JoinStyle { kAnnotate = 0, kAppend = 1, kPrepend = 2 };

  // Takes `status` (moved from). OK: the builder holds nothing.
  StatusBuilder(absl::Status status, uint32_t line, const char* file);
  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&&) noexcept;
  StatusBuilder& operator=(StatusBuilder&&) noexcept;
  ~StatusBuilder();

  bool ok() const { return rep_ == nullptr; }

  // Log at ERROR on conversion.
  StatusBuilder& LogError() &;
  StatusBuilder&& LogError() && { return std::move(LogError()); }
  // Log at INFO unless a mode is already chosen; the record ends with the
  // current stack trace.
  StatusBuilder& LogWithStackTrace() &;
  StatusBuilder&& LogWithStackTrace() && {
    return std::move(LogWithStackTrace());
  }

  // Appends streamed text to the message (joined by the join style).
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ != nullptr) AppendText(absl::StrCat(value));
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // Conversions. Each joins the text, logs by mode, then adds the builder's
  // location to an error.
  absl::Status ToStatus() const;   // builder stays usable
  absl::Status MoveToStatus() &&;  // builder emptied
  absl::Status WithStackTraceToStatus() &&;
  template <typename T>
  T ToValue(T value) const {
    ToStatus().IgnoreError();
    return value;
  }

  operator absl::Status() const& { return ToStatus(); }  // NOLINT
  operator absl::Status() && {
    return std::move(*this).MoveToStatus();
  }  // NOLINT
  template <typename T>
  operator absl::StatusOr<T>() const& {  // NOLINT
    return absl::StatusOr<T>(ToStatus());
  }
  template <typename T>
  operator absl::StatusOr<T>() && {  // NOLINT
    return absl::StatusOr<T>(std::move(*this).MoveToStatus());
  }

  struct Rep;

 private:
  void AppendText(absl::string_view text);

  uint32_t line_;
  const char* file_;
  std::unique_ptr<Rep> rep_;
};

}  // namespace util

#endif  // UTIL_STATUS_STATUS_BUILDER_H_
