// util::StatusBuilder: turns a failed status into the one a function
// returns, optionally logging it (with the current stack trace) and adding
// the builder's source location. An OK status costs nothing: no allocation,
// no log, no location.
//
//   return util::StatusBuilder(std::move(status), QEL_HERE)
//       .LogWithStackTrace();                 // INFO + stack trace
//   return util::StatusBuilder(s, QEL_HERE).LogError().LogWithStackTrace();
//   return util::StatusBuilder(s, QEL_HERE).LogError().ToValue(false);
//
// Conversion joins the streamed text into the message, logs by the chosen
// mode (one record, attributed to the builder's file and line, holding the
// full status text of util::StatusToString and, when asked, "\n" and the
// current stack trace), then appends the builder's location to the error.
#ifndef UTIL_STATUS_STATUS_BUILDER_H_
#define UTIL_STATUS_STATUS_BUILDER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "util/status/status.h"

namespace base_logging {
class LogSink;
}  // namespace base_logging

namespace util {
namespace status_builder_internal {

template <typename T, typename = void>
struct HasStreamOperator : std::false_type {};
template <typename T>
struct HasStreamOperator<T, std::void_t<decltype(std::declval<std::ostream&>()
                                                 << std::declval<const T&>())>>
    : std::true_type {};

// StrCat formats numbers, strings and absl::Hex/Dec; an enum with its own
// operator<< prints by that instead of as a number.
template <typename T>
inline constexpr bool kFormatByStrCat =
    std::is_constructible_v<absl::AlphaNum, const T&> &&
    !(std::is_enum_v<T> && HasStreamOperator<T>::value);

}  // namespace status_builder_internal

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

  // Takes `status` (moved from). OK: the builder holds nothing. `file` must
  // have static lifetime; its address identifies the file for rate limits.
  StatusBuilder(absl::Status status, uint32_t line, const char* file);
  // A copy converts independently of the original.
  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&&) noexcept;
  StatusBuilder& operator=(StatusBuilder&&) noexcept;
  ~StatusBuilder();

  bool ok() const { return rep_ == nullptr; }

  // Every setter below does nothing on an OK builder.

  // Log at ERROR on conversion.
  StatusBuilder& LogError() &;
  StatusBuilder&& LogError() && { return std::move(LogError()); }
  // Log at INFO unless a mode is already chosen; the record ends with the
  // current stack trace.
  StatusBuilder& LogWithStackTrace() &;
  StatusBuilder&& LogWithStackTrace() && {
    return std::move(LogWithStackTrace());
  }
  // Log at `severity` on every conversion. Severities below INFO log at
  // INFO, above FATAL at ERROR; FATAL ends the process.
  StatusBuilder& Log(absl::LogSeverity severity) &;
  StatusBuilder&& Log(absl::LogSeverity severity) && {
    return std::move(Log(severity));
  }
  // Log at INFO as a verbose record of `verbosity`, only when verbose
  // logging at that level is on for the builder's file.
  StatusBuilder& VLog(int verbosity) &;
  StatusBuilder&& VLog(int verbosity) && { return std::move(VLog(verbosity)); }
  // Log the 1st, (n+1)th, (2n+1)th... conversion at this (file, line), across
  // all builders and threads; n = 0 logs the first only.
  StatusBuilder& LogEveryN(absl::LogSeverity severity, uint32_t n) &;
  StatusBuilder&& LogEveryN(absl::LogSeverity severity, uint32_t n) && {
    return std::move(LogEveryN(severity, n));
  }
  // Log a conversion at this (file, line) unless one logged less than
  // `period` ago.
  StatusBuilder& LogEvery(absl::LogSeverity severity, absl::Duration period) &;
  StatusBuilder&& LogEvery(absl::LogSeverity severity,
                           absl::Duration period) && {
    return std::move(LogEvery(severity, period));
  }
  // Send the record to `sink` (not owned; must outlive the conversion) as
  // well as, or instead of, the default destinations.
  StatusBuilder& AlsoOutputToSink(base_logging::LogSink* sink) &;
  StatusBuilder&& AlsoOutputToSink(base_logging::LogSink* sink) && {
    return std::move(AlsoOutputToSink(sink));
  }
  StatusBuilder& OnlyOutputToSink(base_logging::LogSink* sink) &;
  StatusBuilder&& OnlyOutputToSink(base_logging::LogSink* sink) && {
    return std::move(OnlyOutputToSink(sink));
  }
  // How streamed text joins the message: by default message + "; " + text
  // (the text alone for an empty message); these make it message + text and
  // text + message.
  StatusBuilder& SetAppend() &;
  StatusBuilder&& SetAppend() && { return std::move(SetAppend()); }
  StatusBuilder& SetPrepend() &;
  StatusBuilder&& SetPrepend() && { return std::move(SetPrepend()); }

  // Appends streamed text to the message (joined by the join style): what
  // absl::StrCat takes is formatted by it, anything else (and an enum that
  // has one) by its operator<<.
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ == nullptr) return *this;
    if constexpr (status_builder_internal::kFormatByStrCat<T>) {
      AppendText(absl::StrCat(value));
    } else {
      Stream() << value;
    }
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
  // The stream onto the rep's text, made on first use. Requires a rep.
  std::ostream& Stream();

  uint32_t line_;
  const char* file_;
  std::unique_ptr<Rep> rep_;
};

}  // namespace util

#endif  // UTIL_STATUS_STATUS_BUILDER_H_
