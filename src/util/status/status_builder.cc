/*
 * Carries a failed status through a chain of settings and, on conversion, joins the streamed text
 * into its message, logs it if asked and adds the builder's location. All state beyond line and
 * file sits in a heap-allocated Rep that exists only for errors, so a null rep_ means OK and the
 * setters then return at once. Conversions end in CreateStatus, which consumes a Rep: ToStatus
 * hands it a clone, MoveToStatus the builder's own. Rate-limited logging also uses process-wide
 * maps keyed by call site and guarded by mutexes.
 */
#include "util/status/status_builder.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "strings/ostringstream.h"
#include "util/status/error_space.h"

namespace util {

struct StatusBuilder::Rep {
  explicit Rep(absl::Status s) : status(std::move(s)) {}

  // The copy shares the status content and starts without a stream; it
  // makes one on its own text when the source had one.
  Rep(const Rep& other)
      : status(other.status),
        mode(other.mode),
        severity(other.severity),
        verbosity(other.verbosity),
        every_n(other.every_n),
        period(other.period),
        text(other.text),
        sink(other.sink),
        join_style(other.join_style),
        log_stack_trace(other.log_stack_trace),
        log_to_default(other.log_to_default) {
    // A stream is tied to one string by its address, so the copy needs its own; text added to
    // either builder then stays out of the other.
    if (other.text_stream != nullptr) {
      text_stream = std::make_unique<strings::OStringStream>(&text);
    }
  }
  Rep& operator=(const Rep&) = delete;

  ~Rep() {
    // The stream points into `text`; it goes first.
    text_stream.reset();
  }

  absl::Status status;
  LogMode mode = LogMode::kNone;
  absl::LogSeverity severity = absl::LogSeverity::kInfo;
  int verbosity = 0;
  uint32_t every_n = 0;
  absl::Duration period = absl::ZeroDuration();
  std::string text;
  std::unique_ptr<strings::OStringStream> text_stream;
  base_logging::LogSink* sink = nullptr;
  JoinStyle join_style = JoinStyle::kAnnotate;
  bool log_stack_trace = false;
  bool log_to_default = true;
};

namespace {

using SiteKey = std::pair<const char*, uint32_t>;

// Shared by all builders, never freed: the counts of kEveryN and the next
// allowed times of kEveryPeriod, per (file pointer, line).
struct RateLimitMaps {
  absl::Mutex every_n_mu;
  absl::flat_hash_map<SiteKey, uint32_t> every_n ABSL_GUARDED_BY(every_n_mu);
  absl::Mutex period_mu;
  absl::flat_hash_map<SiteKey, absl::Time> next_log ABSL_GUARDED_BY(period_mu);
};

RateLimitMaps& GetRateLimitMaps() {
  static RateLimitMaps* maps = new RateLimitMaps;
  return *maps;
}

bool EveryNAllows(const char* file, uint32_t line, uint32_t n) {
  RateLimitMaps& maps = GetRateLimitMaps();
  absl::MutexLock lock(&maps.every_n_mu);
  uint32_t& count = maps.every_n[SiteKey(file, line)];
  // With n = 3, `seen` runs 0, 1, 2, 3, so conversions 1 and 4 log. n = 0 is handled apart because
  // seen % 0 is undefined. Builders with different n at one site share the count.
  const uint32_t seen = count++;
  return n == 0 ? seen == 0 : seen % n == 0;
}

bool PeriodAllows(const char* file, uint32_t line, absl::Duration period) {
  const absl::Time now = absl::Now();
  RateLimitMaps& maps = GetRateLimitMaps();
  absl::MutexLock lock(&maps.period_mu);
  auto [it, inserted] = maps.next_log.try_emplace(SiteKey(file, line));
  // With a period of 10 s and a record at time 0, a conversion at 4 s is refused without moving
  // the next allowed time, so one at 10 s logs and sets it to 20 s. `inserted` lets a site's first
  // conversion through whatever the clock reads.
  if (!inserted && now < it->second) return false;
  it->second = now + period;
  return true;
}

void ConditionallyLog(uint32_t line, const char* file,
                      const StatusBuilder::Rep& rep,
                      const absl::Status& status) {
  using LogMode = StatusBuilder::LogMode;
  absl::LogSeverity severity = base_logging::ClampSeverity(rep.severity);
  switch (rep.mode) {
    case LogMode::kNone:
      return;
    case LogMode::kVlogPerFile:
      if (!base_logging::VLogIsOn(rep.verbosity, file)) return;
      // LogError().VLog(1) leaves ERROR in rep.severity, since VLog sets only mode and verbosity;
      // a verbose record is INFO regardless.
      severity = absl::LogSeverity::kInfo;
      break;
    case LogMode::kEveryN:
      if (!EveryNAllows(file, line, rep.every_n)) return;
      break;
    case LogMode::kEveryPeriod:
      if (!PeriodAllows(file, line, rep.period)) return;
      break;
    case LogMode::kLog:
      break;
  }
  // True after OnlyOutputToSink(nullptr). The rate limits were consulted above, so such a
  // conversion still counts toward them.
  if (rep.sink == nullptr && !rep.log_to_default) return;

  // Building the text, and the stack trace below, waits until the filters have passed, so a
  // suppressed record costs neither.
  std::string text = StatusToString(status);
  if (rep.log_stack_trace) absl::StrAppend(&text, "\n", CurrentStackTrace());

  base_logging::LogMessage message(__FILE__, __LINE__, severity);
  message.AtLocation(file, static_cast<int>(line));
  if (rep.mode == LogMode::kVlogPerFile) message.WithVerbosity(rep.verbosity);
  if (rep.sink != nullptr) {
    if (rep.log_to_default) {
      message.ToSinkAlso(rep.sink);
    } else {
      message.ToSinkOnly(rep.sink);
    }
  }
  message << text;
}

absl::Status JoinText(const StatusBuilder::Rep& rep, absl::Status status) {
  if (rep.text.empty()) return status;
  switch (rep.join_style) {
    case StatusBuilder::JoinStyle::kAnnotate:
      return AnnotateStatus(status, rep.text);
    case StatusBuilder::JoinStyle::kAppend:
    case StatusBuilder::JoinStyle::kPrepend: {
      // These two styles add no separator: "open failed" with " again" appended gives "open failed
      // again". The code is saved up front because RestoreStatusCode is given the one held before
      // the message was replaced.
      const absl::StatusCode code_before = status.code();
      const std::string message =
          rep.join_style == StatusBuilder::JoinStyle::kAppend
              ? absl::StrCat(status.message(), rep.text)
              : absl::StrCat(rep.text, status.message());
      absl::Status joined = ReplaceStatusMessage(status, message);
      RestoreStatusCode(code_before, &joined);
      return joined;
    }
  }
  return status;
}

absl::Status CreateStatus(uint32_t line, const char* file,
                          StatusBuilder::Rep* rep) {
  // The order matters: the log shows the joined message but not the builder's own location in the
  // trace, as the record already carries it as its position. This step moves rep->status away, so
  // later ones must use the local `status`.
  absl::Status status = JoinText(*rep, std::move(rep->status));
  ConditionallyLog(line, file, *rep, status);
  AddSourceLocationIfError(&status, line, file);
  return status;
}

}  // namespace

StatusBuilder::StatusBuilder(absl::Status status, uint32_t line,
                             const char* file)
    : line_(line), file_(file) {
  if (!status.ok()) rep_ = std::make_unique<Rep>(std::move(status));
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

// Defined here because destroying a unique_ptr<Rep> needs the complete Rep, which the header only
// declares. A moved-from builder has a null rep_ and behaves like an OK one.
StatusBuilder::StatusBuilder(StatusBuilder&&) noexcept = default;
StatusBuilder& StatusBuilder::operator=(StatusBuilder&&) noexcept = default;
StatusBuilder::~StatusBuilder() = default;

StatusBuilder& StatusBuilder::LogError() & {
  return Log(absl::LogSeverity::kError);
}

StatusBuilder& StatusBuilder::LogWithStackTrace() & {
  if (rep_ == nullptr) return *this;
  // Fills in a mode only when none is chosen, so LogError() before or after this call gives ERROR
  // with the trace.
  if (rep_->mode == LogMode::kNone) {
    rep_->mode = LogMode::kLog;
    rep_->severity = absl::LogSeverity::kInfo;
  }
  rep_->log_stack_trace = true;
  return *this;
}

StatusBuilder& StatusBuilder::Log(absl::LogSeverity severity) & {
  if (rep_ == nullptr) return *this;
  // A builder has one mode, so the last of Log, VLog, LogEveryN and LogEvery wins.
  rep_->mode = LogMode::kLog;
  rep_->severity = severity;
  return *this;
}

StatusBuilder& StatusBuilder::VLog(int verbosity) & {
  if (rep_ == nullptr) return *this;
  rep_->mode = LogMode::kVlogPerFile;
  rep_->verbosity = verbosity;
  return *this;
}

StatusBuilder& StatusBuilder::LogEveryN(absl::LogSeverity severity,
                                        uint32_t n) & {
  if (rep_ == nullptr) return *this;
  rep_->mode = LogMode::kEveryN;
  rep_->severity = severity;
  rep_->every_n = n;
  return *this;
}

StatusBuilder& StatusBuilder::LogEvery(absl::LogSeverity severity,
                                       absl::Duration period) & {
  if (rep_ == nullptr) return *this;
  rep_->mode = LogMode::kEveryPeriod;
  rep_->severity = severity;
  rep_->period = period;
  return *this;
}

StatusBuilder& StatusBuilder::AlsoOutputToSink(base_logging::LogSink* sink) & {
  if (rep_ == nullptr) return *this;
  rep_->sink = sink;
  rep_->log_to_default = true;
  return *this;
}

StatusBuilder& StatusBuilder::OnlyOutputToSink(base_logging::LogSink* sink) & {
  if (rep_ == nullptr) return *this;
  // Only one sink is kept: a later sink call replaces both this pointer and the choice about
  // default destinations.
  rep_->sink = sink;
  rep_->log_to_default = false;
  return *this;
}

StatusBuilder& StatusBuilder::SetAppend() & {
  if (rep_ != nullptr) rep_->join_style = JoinStyle::kAppend;
  return *this;
}

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (rep_ != nullptr) rep_->join_style = JoinStyle::kPrepend;
  return *this;
}

void StatusBuilder::AppendText(absl::string_view text) { Stream() << text; }

std::ostream& StatusBuilder::Stream() {
  if (rep_->text_stream == nullptr) {
    // Rep lives on the heap, so the address of its text survives a move of the builder and the
    // stream stays valid.
    rep_->text_stream = std::make_unique<strings::OStringStream>(&rep_->text);
  }
  return *rep_->text_stream;
}

absl::Status StatusBuilder::ToStatus() const {
  if (rep_ == nullptr) return absl::OkStatus();
  // CreateStatus moves the status out of the Rep it is given, so a clone is spent and the builder
  // can convert again. Each conversion logs and counts toward the rate limits anew.
  Rep clone(*rep_);
  return CreateStatus(line_, file_, &clone);
}

absl::Status StatusBuilder::MoveToStatus() && {
  if (rep_ == nullptr) return absl::OkStatus();
  // Taking rep_ out first leaves the builder empty: converting it again returns OK and logs
  // nothing.
  std::unique_ptr<Rep> rep = std::move(rep_);
  return CreateStatus(line_, file_, rep.get());
}

absl::Status StatusBuilder::WithStackTraceToStatus() && {
  LogWithStackTrace();
  return std::move(*this).MoveToStatus();
}

}  // namespace util
