// The logging front end: LOG, VLOG, CHECK and friends, with the names and
// meaning of Abseil's logging library, writing to the Android log.
//
//   LOG(INFO) << "opened " << path;
//   VLOG(5) << "track " << uuid;            // only when verbosity >= 5
//   CHECK_EQ(fd, expected) << "lost descriptor";
//   LOG(ERROR).AtLocation(file, line) << text;  // log as another site
//
// LOG(FATAL) and failed checks log file, line and condition, then abort.
// Records go to the Android log (tag "native") and to the sinks registered
// through base/log_control.h. Raw logging stays Abseil's own (ABSL_RAW_LOG).
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/log_severity.h"
#include "absl/base/optimization.h"
#include "absl/strings/string_view.h"

namespace base_logging {

// One log record as a sink sees it. `text` is the streamed message without
// prefix; `verbosity` is the VLOG level, or kNoVerbosity for LOG records.
struct LogEntry {
  static constexpr int kNoVerbosity = -1;
  absl::LogSeverity severity;
  absl::string_view file;
  int line;
  int verbosity;
  absl::string_view text;
};

// Receives records. Send may run on any thread, concurrently.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogEntry& entry) = 0;
};

// Runs once per process, for the first LOG(FATAL) or failed check, after the
// record is written and before the abort: `full_text` is the record's line
// as the Android log gets it ("<file base name>:<line>] <text>"). Must not
// allocate: the process is dying.
using FirstFatalHook = void (*)(const LogEntry& entry,
                                absl::string_view full_text);

// Installs the first-fatal hook (null removes it); returns the previous one.
FirstFatalHook SetFirstFatalHook(FirstFatalHook hook);

namespace internal {
// No source file logs above this verbose level: the global level, raised to
// the highest per-file level while any exists.
extern std::atomic<int> vlog_ceiling;
// VLogIsOn past the ceiling check: decides by the per-file levels.
bool VLogIsOnSlow(int level, const char* file);
}  // namespace internal

// True when verbose logging at `level` is enabled for the source `file`. A
// level above every enabled one costs an inline load and compare.
inline bool VLogIsOn(int level, const char* file) {
  if (ABSL_PREDICT_TRUE(
          level > internal::vlog_ceiling.load(std::memory_order_relaxed))) {
    return false;
  }
  return internal::VLogIsOnSlow(level, file);
}

// Builds one record; the destructor writes it (and aborts for kFatal).
class LogMessage {
 public:
  LogMessage(const char* file, int line, absl::LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  // Attributes the record to another source location.
  LogMessage& AtLocation(absl::string_view file, int line);
  // Marks the record as a VLOG record of `verbosity`.
  LogMessage& WithVerbosity(int verbosity);
  // Also sends the record to `sink` (not owned; null is ignored).
  LogMessage& ToSinkAlso(LogSink* sink);
  // Sends the record to `sink` only, not to the default destinations.
  LogMessage& ToSinkOnly(LogSink* sink);
  // Drops the default destinations (the record goes to the extra sink only).
  LogMessage& NoDefaultDestinations();

  std::ostream& stream() { return stream_; }

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogMessage& operator<<(std::ostream& (*manip)(std::ostream&)) {
    stream_ << manip;
    return *this;
  }

 protected:
  void Flush();
  // Runs the first-fatal hook with this record, unless an earlier fatal
  // record already did.
  void ReportFirstFatal();

 private:
  std::string file_;
  int line_;
  absl::LogSeverity severity_;
  int verbosity_ = LogEntry::kNoVerbosity;
  LogSink* extra_sink_ = nullptr;
  bool to_default_ = true;
  bool flushed_ = false;
  std::ostringstream stream_;
};

// LOG(FATAL) and failed checks: writes the record, then aborts.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, absl::string_view failure);
  ABSL_ATTRIBUTE_NORETURN ~LogMessageFatal();
};

// `severity` when it lies in INFO..FATAL; INFO below that range, ERROR above.
inline absl::LogSeverity ClampSeverity(absl::LogSeverity severity) {
  const int value = static_cast<int>(severity);
  if (value < static_cast<int>(absl::LogSeverity::kInfo)) {
    return absl::LogSeverity::kInfo;
  }
  if (value > static_cast<int>(absl::LogSeverity::kFatal)) {
    return absl::LogSeverity::kError;
  }
  return severity;
}

// Turns a streamed expression into void inside the conditional macros.
struct LogMessageVoidify {
  void operator&(const LogMessage&) {}
};

// Check-op support: null when the comparison holds, else the failure text
// "a == b (1 vs. 2)". The text is leaked: the process is about to abort.
template <typename T>
void PrintCheckValue(std::ostream& os, const T& v) {
  os << v;
}
inline void PrintCheckValue(std::ostream& os, char v) {
  os << static_cast<int>(v);
}
inline void PrintCheckValue(std::ostream& os, signed char v) {
  os << static_cast<int>(v);
}
inline void PrintCheckValue(std::ostream& os, unsigned char v) {
  os << static_cast<unsigned>(v);
}
inline void PrintCheckValue(std::ostream& os, std::nullptr_t) {
  os << "nullptr";
}

template <typename A, typename B>
const char* MakeCheckOpFailure(const A& a, const B& b, const char* expr) {
  std::ostringstream os;
  os << expr << " (";
  PrintCheckValue(os, a);
  os << " vs. ";
  PrintCheckValue(os, b);
  os << ")";
  return (new std::string(os.str()))->c_str();
}

#define BASE_LOGGING_DEFINE_CHECK_OP(name, op)                 \
  template <typename A, typename B>                            \
  inline const char* Check##name##Impl(const A& a, const B& b, \
                                       const char* expr) {     \
    if (ABSL_PREDICT_TRUE(a op b)) return nullptr;             \
    return MakeCheckOpFailure(a, b, expr);                     \
  }
BASE_LOGGING_DEFINE_CHECK_OP(EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP(NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP(LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP(LT, <)
BASE_LOGGING_DEFINE_CHECK_OP(GE, >=)
BASE_LOGGING_DEFINE_CHECK_OP(GT, >)
#undef BASE_LOGGING_DEFINE_CHECK_OP

}  // namespace base_logging

#define BASE_LOGGING_MESSAGE_INFO \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::absl::LogSeverity::kInfo)
#define BASE_LOGGING_MESSAGE_WARNING \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::absl::LogSeverity::kWarning)
#define BASE_LOGGING_MESSAGE_ERROR \
  ::base_logging::LogMessage(__FILE__, __LINE__, ::absl::LogSeverity::kError)
#define BASE_LOGGING_MESSAGE_FATAL \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__)

#define LOG(severity) BASE_LOGGING_MESSAGE_##severity

#define LOG_IF(severity, condition)     \
  switch (0)                            \
  case 0:                               \
  default:                              \
    !(condition) ? static_cast<void>(0) \
                 : ::base_logging::LogMessageVoidify() & LOG(severity)

#define VLOG_IS_ON(level) ::base_logging::VLogIsOn((level), __FILE__)

#define VLOG(level)                                                  \
  switch (0)                                                         \
  case 0:                                                            \
  default:                                                           \
    !VLOG_IS_ON(level)                                               \
        ? static_cast<void>(0)                                       \
        : ::base_logging::LogMessageVoidify() &                      \
              ::base_logging::LogMessage(__FILE__, __LINE__,         \
                                         ::absl::LogSeverity::kInfo) \
                  .WithVerbosity(level)

#define CHECK(condition)                  \
  switch (0)                              \
  case 0:                                 \
  default:                                \
    ABSL_PREDICT_TRUE(condition)          \
  ? static_cast<void>(0)                  \
  : ::base_logging::LogMessageVoidify() & \
          ::base_logging::LogMessageFatal(__FILE__, __LINE__, #condition)

// A status that must be OK; the failure names the expression, "<expr> is OK".
#define CHECK_OK(expression)                                  \
  switch (0)                                                  \
  case 0:                                                     \
  default:                                                    \
    ABSL_PREDICT_TRUE((expression).ok())                      \
  ? static_cast<void>(0)                                      \
  : ::base_logging::LogMessageVoidify() &                     \
          ::base_logging::LogMessageFatal(__FILE__, __LINE__, \
                                          #expression " is OK")

#define BASE_LOGGING_CHECK_OP(name, op, a, b)                                \
  while (const char* base_logging_check_failure =                            \
             ::base_logging::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__,                        \
                                  base_logging_check_failure)

#define CHECK_EQ(a, b) BASE_LOGGING_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) BASE_LOGGING_CHECK_OP(NE, !=, a, b)
#define CHECK_LE(a, b) BASE_LOGGING_CHECK_OP(LE, <=, a, b)
#define CHECK_LT(a, b) BASE_LOGGING_CHECK_OP(LT, <, a, b)
#define CHECK_GE(a, b) BASE_LOGGING_CHECK_OP(GE, >=, a, b)
#define CHECK_GT(a, b) BASE_LOGGING_CHECK_OP(GT, >, a, b)

#ifdef NDEBUG
#define BASE_LOGGING_DCHECK_DISABLED(check) \
  while (false) check
#define DCHECK(condition) BASE_LOGGING_DCHECK_DISABLED(CHECK(condition))
#define DCHECK_EQ(a, b) BASE_LOGGING_DCHECK_DISABLED(CHECK_EQ(a, b))
#define DCHECK_NE(a, b) BASE_LOGGING_DCHECK_DISABLED(CHECK_NE(a, b))
#define DCHECK_LE(a, b) BASE_LOGGING_DCHECK_DISABLED(CHECK_LE(a, b))
#define DCHECK_LT(a, b) BASE_LOGGING_DCHECK_DISABLED(CHECK_LT(a, b))
#define DCHECK_GE(a, b) BASE_LOGGING_DCHECK_DISABLED(CHECK_GE(a, b))
#define DCHECK_GT(a, b) BASE_LOGGING_DCHECK_DISABLED(CHECK_GT(a, b))
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#endif

#endif  // BASE_LOGGING_H_
