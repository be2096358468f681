#include "base/raw_logging_hooks.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "base/examine_stack.h"
#include "base/process_state.h"

namespace base {
namespace {

constexpr int kMinPrefixBuffer = 34;

ABSL_CONST_INIT std::atomic<int> stderr_threshold{
    static_cast<int>(absl::LogSeverity::kInfo)};

struct CivilTime {
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// UTC by arithmetic: the C library's conversions take the time-zone lock,
// which a signal handler must not.
CivilTime ToCivilUtc(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to month and day of the proleptic Gregorian
  // calendar, in eras of 400 years starting on March 1st.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                               day_of_era / 36524 - day_of_era / 146096) /
                              365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  CivilTime t;
  t.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  t.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3
                                                : shifted_month - 9);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

const char* Basename(const char* file) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

char SeverityLetter(absl::LogSeverity severity) {
  switch (severity) {
    case absl::LogSeverity::kInfo:
      return 'I';
    case absl::LogSeverity::kWarning:
      return 'W';
    case absl::LogSeverity::kError:
      return 'E';
    case absl::LogSeverity::kFatal:
      return 'F';
  }
  return 'U';
}

}  // namespace

absl::LogSeverity SetRawLogStderrThreshold(absl::LogSeverity threshold) {
  return static_cast<absl::LogSeverity>(stderr_threshold.exchange(
      static_cast<int>(threshold), std::memory_order_relaxed));
}

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buffer, int* size) {
  // The front end has no minimum log level and no initialisation of its own,
  // so only the stderr threshold filters.
  if (static_cast<int>(severity) <
      stderr_threshold.load(std::memory_order_relaxed)) {
    return false;
  }
  if (*size < kMinPrefixBuffer) {
    // Keep what Abseil writes out afterwards an empty text.
    if (*size > 0) **buffer = '\0';
    *size = 0;
    return true;
  }
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    now.tv_sec = 0;
    now.tv_nsec = 0;
  }
  const CivilTime t = ToCivilUtc(now.tv_sec);
  const long tid = base::GetTid();
  const int n = snprintf(
      *buffer, static_cast<size_t>(*size),
      "%c%02d%02d %02d:%02d:%02d.%06ld %7ld %s:%d] RAW: ",
      SeverityLetter(severity), t.month, t.day, t.hour, t.minute, t.second,
      static_cast<long>(now.tv_nsec / 1000), tid, Basename(file), line);
  if (n < 0) {
    **buffer = '\0';
    return true;
  }
  // A prefix cut short keeps what fit; the message then has no room.
  const int used = n < *size ? n : *size - 1;
  *buffer += used;
  *size -= used;
  return true;
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  WriteStackTrace(1, &WriteToStderr, nullptr);
  abort();
}

void InstallRawLogHooks() {
  ABSL_CONST_INIT static absl::once_flag once;
  absl::call_once(once, [] {
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(
        &RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(&RawLogAbortHook);
  });
}

namespace {
[[maybe_unused]] const bool raw_log_hooks_installed =
    (InstallRawLogHooks(), true);
}  // namespace

}  // namespace base
