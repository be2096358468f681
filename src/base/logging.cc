/*
 * Decides whether verbose records are on and delivers finished records to sinks and the Android
 * log. Level changes run under one mutex and end by republishing the ceiling that the inline
 * VLogIsOn reads without a lock. A record collects text in its stream until its destructor calls
 * Flush, which serves the extra sink, then the registered sinks, then liblog. For a fatal record
 * the destructor next runs the hook, if this is the process's first fatal record, and then aborts.
 */
#include "base/logging.h"

#include <android/log.h>
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/log_control.h"

namespace base_logging {
namespace {

constexpr char kTag[] = "native";

std::atomic<int> global_vlog_level{0};
std::atomic<FirstFatalHook> first_fatal_hook{nullptr};
std::atomic<bool> first_fatal_reported{false};
// Set while any per-file level exists.
std::atomic<bool> have_vmodule{false};

// The mutex guards both vectors. Patterns are kept in the order they were first set, which is also
// the order they are matched in.
struct VModuleState {
  absl::Mutex mu{absl::kConstInit};
  std::vector<std::pair<std::string, int>> patterns;
  std::vector<LogSink*> sinks;
};

VModuleState& State() {
  // Allocated on first use and never deleted, so code that logs from static constructors or
  // destructors still finds it alive.
  static VModuleState* state = new VModuleState;
  return *state;
}

// Cuts at the first dot of the base name, not the last: "src/net/thread.pb.cc" gives "thread".
absl::string_view ModuleName(absl::string_view file) {
  size_t slash = file.find_last_of('/');
  if (slash != absl::string_view::npos) file.remove_prefix(slash + 1);
  size_t dot = file.find('.');
  if (dot != absl::string_view::npos) file = file.substr(0, dot);
  return file;
}

std::string LineText(const std::string& file, int line,
                     const std::string& text) {
  size_t slash = file.find_last_of('/');
  return (slash == std::string::npos ? file : file.substr(slash + 1)) + ":" +
         std::to_string(line) + "] " + text;
}

int AndroidPriority(absl::LogSeverity severity) {
  switch (severity) {
    case absl::LogSeverity::kInfo:
      return ANDROID_LOG_INFO;
    case absl::LogSeverity::kWarning:
      return ANDROID_LOG_WARN;
    case absl::LogSeverity::kError:
      return ANDROID_LOG_ERROR;
    case absl::LogSeverity::kFatal:
      return ANDROID_LOG_FATAL;
  }
  // Reached only for a value outside the four enumerators.
  return ANDROID_LOG_ERROR;
}

// Requires the state's mutex.
void UpdateCeiling(const VModuleState& state) {
  // The ceiling is the maximum of all levels: global 0 with patterns at 2 and 5 gives 5. A pattern
  // below the global level does not lower it, since unmatched files still use the global one.
  int ceiling = global_vlog_level.load(std::memory_order_relaxed);
  for (const auto& pattern : state.patterns) {
    ceiling = std::max(ceiling, pattern.second);
  }
  internal::vlog_ceiling.store(ceiling, std::memory_order_relaxed);
}

}  // namespace

namespace internal {

std::atomic<int> vlog_ceiling{0};

bool VLogIsOnSlow(int level, const char* file) {
  // Without patterns the global level alone decides, so neither the lock nor the module string is
  // needed.
  if (!have_vmodule.load(std::memory_order_acquire)) {
    return level <= global_vlog_level.load(std::memory_order_relaxed);
  }
  std::string module(ModuleName(file));
  VModuleState& state = State();
  absl::MutexLock lock(&state.mu);
  // The first matching pattern decides, even if a later one is more exact or the global level is
  // higher. With "thread*" at 2 set before "thread_pool" at 5, level 3 stays off in
  // thread_pool.cc.
  for (const auto& [pattern, pattern_level] : state.patterns) {
    if (fnmatch(pattern.c_str(), module.c_str(), 0) == 0) {
      return level <= pattern_level;
    }
  }
  return level <= global_vlog_level.load(std::memory_order_relaxed);
}

}  // namespace internal

int SetGlobalVLogLevel(int level) {
  VModuleState& state = State();
  // Holding the mutex across the exchange and the ceiling update keeps two concurrent setters from
  // publishing a ceiling that misses one of the changes.
  absl::MutexLock lock(&state.mu);
  const int previous =
      global_vlog_level.exchange(level, std::memory_order_relaxed);
  UpdateCeiling(state);
  return previous;
}

int SetVLogLevel(absl::string_view module_pattern, int level) {
  VModuleState& state = State();
  absl::MutexLock lock(&state.mu);
  for (auto& [pattern, pattern_level] : state.patterns) {
    if (pattern == module_pattern) {
      // A known pattern is changed in place and keeps its position in the matching order.
      const int previous = std::exchange(pattern_level, level);
      UpdateCeiling(state);
      return previous;
    }
  }
  state.patterns.emplace_back(std::string(module_pattern), level);
  // Set only after the pattern is in the list; from here on VLogIsOnSlow takes the locked path.
  have_vmodule.store(true, std::memory_order_release);
  UpdateCeiling(state);
  return global_vlog_level.load(std::memory_order_relaxed);
}

void ClearVLogLevels() {
  VModuleState& state = State();
  absl::MutexLock lock(&state.mu);
  state.patterns.clear();
  have_vmodule.store(false, std::memory_order_release);
  UpdateCeiling(state);
}

void AddLogSink(LogSink* sink) {
  VModuleState& state = State();
  absl::MutexLock lock(&state.mu);
  // Duplicates are kept: a sink added twice gets each default record twice.
  state.sinks.push_back(sink);
}

void RemoveLogSink(LogSink* sink) {
  VModuleState& state = State();
  absl::MutexLock lock(&state.mu);
  // Drops every registration of the sink. Since Flush holds the same mutex while delivering, no
  // delivery from the registered list is still inside the sink once this returns.
  state.sinks.erase(std::remove(state.sinks.begin(), state.sinks.end(), sink),
                    state.sinks.end());
}

LogMessage::LogMessage(const char* file, int line, absl::LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  Flush();
  // A FATAL record ends the process whichever way it was made.
  if (severity_ == absl::LogSeverity::kFatal) {
    ReportFirstFatal();
    std::abort();
  }
}

LogMessage& LogMessage::AtLocation(absl::string_view file, int line) {
  file_ = std::string(file);
  line_ = line;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbosity) {
  verbosity_ = verbosity;
  return *this;
}

LogMessage& LogMessage::ToSinkAlso(LogSink* sink) {
  extra_sink_ = sink;
  return *this;
}

LogMessage& LogMessage::ToSinkOnly(LogSink* sink) {
  extra_sink_ = sink;
  to_default_ = false;
  return *this;
}

LogMessage& LogMessage::NoDefaultDestinations() {
  to_default_ = false;
  return *this;
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  const std::string text = stream_.str();
  // The entry holds views into file_ and text, so a sink that wants to keep a record must copy it.
  const LogEntry entry{severity_, file_, line_, verbosity_, text};
  // The extra sink is served without the mutex and before the default destinations are considered,
  // so it gets the record even when those are turned off.
  if (extra_sink_ != nullptr) extra_sink_->Send(entry);
  if (!to_default_) return;
  {
    VModuleState& state = State();
    absl::MutexLock lock(&state.mu);
    // Send runs with the mutex held, which is not reentrant: a registered sink must not add or
    // remove sinks, change levels or log to the default destinations from here.
    for (LogSink* sink : state.sinks) sink->Send(entry);
  }
  const std::string line_text = LineText(file_, line_, text);
  // The text already names the site; liblog's stderr logger would print the
  // record's file and line a second time.
  __android_logger_data data = {sizeof(__android_logger_data),
                                LOG_ID_DEFAULT,
                                AndroidPriority(severity_),
                                kTag,
                                nullptr,
                                0};
  // INFO is the minimum priority used when the system has no level set for the tag. A record
  // refused here has already reached the sinks.
  if (__android_log_is_loggable(data.priority, kTag, ANDROID_LOG_INFO)) {
    __android_log_write_logger_data(&data, line_text.c_str());
  }
}

FirstFatalHook SetFirstFatalHook(FirstFatalHook hook) {
  return first_fatal_hook.exchange(hook, std::memory_order_acq_rel);
}

void LogMessage::ReportFirstFatal() {
  // The flag is claimed before the hook runs, so a fatal record made inside the hook skips it and
  // goes on to abort instead of recursing.
  if (first_fatal_reported.exchange(true, std::memory_order_acq_rel)) return;
  FirstFatalHook hook = first_fatal_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  const std::string text = stream_.str();
  const LogEntry entry{severity_, file_, line_, verbosity_, text};
  hook(entry, LineText(file_, line_, text));
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, absl::LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 absl::string_view failure)
    : LogMessage(file, line, absl::LogSeverity::kFatal) {
  // Written first, so text streamed by the caller follows it: "Check failed: one == 2 (1 vs. 2)
  // numbers".
  stream() << "Check failed: " << failure << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  ReportFirstFatal();
  // Aborting here means the base destructor is never reached.
  std::abort();
}

}  // namespace base_logging
