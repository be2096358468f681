/*
 * Checks what StatusBuilder returns and what it logs. Most tests wrap an OK or a failing status,
 * set logging or text steps, convert the builder, then compare the resulting status with the
 * records held by a ScopedLogCapture. Logging and annotation happen at conversion, so building
 * alone shows neither. Failure() supplies two known locations and the builder adds a third. Rate
 * limits outlive a single builder and are counted per site, which is why those tests pass made-up
 * line numbers instead of QEL_HERE.
 */
#include "util/status/status_builder.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/log_control.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/allocation_counter/allocation_counter.h"
#include "testing/log_capture.h"
#include "util/status/error_space.h"
#include "util/status/status.h"

namespace util {
namespace {

using ::qel_testing::CapturedLog;
using ::qel_testing::ScopedLogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOrigin[] = "origin.cc";

// An error made at origin.cc:10 and passed on at relay.cc:20.
absl::Status Failure() {
  absl::Status status = InternalError("boom", 10, kOrigin);
  AddSourceLocationIfError(&status, 20, "relay.cc");
  return status;
}

// Relies on new locations being appended, which makes the builder's the last one. No location
// gives 0, which no __LINE__ value equals, so a lost trace shows up as a mismatch.
uint32_t LastLine(const absl::Status& status) {
  std::vector<SourceLocation> locations = StatusSourceLocations(status);
  return locations.empty() ? 0 : locations.back().line;
}

TEST(StatusBuilder, OkStatusCostsNothingWhateverTheSteps) {
  ScopedLogCapture capture;
  // Read before the first builder exists and compared before the expectations run, so the
  // difference covers the builder steps and conversions alone.
  const int64_t before = qel_testing::AllocationCount();
  absl::Status moved = StatusBuilder(absl::OkStatus(), QEL_HERE)
                           .LogError()
                           .LogWithStackTrace()
                           .SetAppend()
                       << "text" << 5;
  StatusBuilder kept(absl::OkStatus(), QEL_HERE);
  kept.LogEveryN(absl::LogSeverity::kWarning, 2).VLog(0);
  absl::Status copied = kept.ToStatus();
  const bool value = kept.ToValue(true);
  absl::Status with_trace =
      StatusBuilder(absl::OkStatus(), QEL_HERE).WithStackTraceToStatus();
  EXPECT_EQ(qel_testing::AllocationCount(), before);

  EXPECT_TRUE(moved.ok());
  EXPECT_TRUE(copied.ok());
  EXPECT_TRUE(with_trace.ok());
  EXPECT_TRUE(value);
  EXPECT_TRUE(kept.ok());
  EXPECT_TRUE(StatusSourceLocations(moved).empty());
  EXPECT_TRUE(capture.entries().empty());
}

TEST(StatusBuilder, LogsOnceByModeAndThenGainsTheBuilderLocation) {
  struct Case {
    const char* name;
    std::function<StatusBuilder(StatusBuilder)> steps;
    absl::LogSeverity severity;
    bool stack_trace;
  };
  const Case kCases[] = {
      {"log with stack trace",
       [](StatusBuilder b) { return std::move(b).LogWithStackTrace(); },
       absl::LogSeverity::kInfo, true},
      {"log error, then with stack trace",
       [](StatusBuilder b) {
         // LogWithStackTrace keeps a severity that is already set: alone it logs at kInfo, after
         // LogError at kError.
         return std::move(b).LogError().LogWithStackTrace();
       },
       absl::LogSeverity::kError, true},
      {"with stack trace, then log error",
       [](StatusBuilder b) {
         return std::move(b).LogWithStackTrace().LogError();
       },
       absl::LogSeverity::kError, true},
      {"log error", [](StatusBuilder b) { return std::move(b).LogError(); },
       absl::LogSeverity::kError, false},
      {"severity above fatal",
       [](StatusBuilder b) {
         // kFatal is 3, so 7 lies beyond the enum. It is brought down to kError and not to kFatal,
         // which would end the test process.
         return std::move(b).Log(static_cast<absl::LogSeverity>(7));
       },
       absl::LogSeverity::kError, false},
      {"severity below info",
       [](StatusBuilder b) {
         return std::move(b).Log(static_cast<absl::LogSeverity>(-1));
       },
       absl::LogSeverity::kInfo, false},
      {"warning",
       [](StatusBuilder b) {
         return std::move(b).Log(absl::LogSeverity::kWarning);
       },
       absl::LogSeverity::kWarning, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    // Has to stay directly above the statement with QEL_HERE, or the + 1 no longer names the
    // builder's line.
    const int builder_line = __LINE__ + 1;
    absl::Status status = c.steps(StatusBuilder(Failure(), QEL_HERE));

    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "boom");
    EXPECT_EQ(LastLine(status), static_cast<uint32_t>(builder_line));
    EXPECT_EQ(StatusSourceLocations(status).size(), 3u);

    const std::vector<CapturedLog> entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    const CapturedLog& entry = entries[0];
    EXPECT_EQ(entry.severity, c.severity);
    EXPECT_EQ(entry.file, __FILE__);
    EXPECT_EQ(entry.line, builder_line);
    EXPECT_EQ(entry.verbosity, base_logging::LogEntry::kNoVerbosity);
    // The prefix stops short of the line break because the header may carry a blank before it.
    EXPECT_THAT(entry.text, testing::StartsWith("INTERNAL: boom\n=== Source "
                                                "Location Trace: ==="));
    EXPECT_THAT(entry.text, HasSubstr("\norigin.cc:10\nrelay.cc:20\n"));
    // Written before the builder adds its own location.
    EXPECT_THAT(entry.text,
                Not(HasSubstr(absl::StrCat(__FILE__, ":", builder_line))));
    if (c.stack_trace) {
      EXPECT_THAT(entry.text, HasSubstr("relay.cc:20\n\nStack trace:\n"));
    } else {
      EXPECT_THAT(entry.text, testing::EndsWith("relay.cc:20\n"));
    }
  }
}

TEST(StatusBuilder, ConversionsFeedStatusOrAndToValue) {
  ScopedLogCapture capture;
  const absl::StatusOr<int> result = StatusBuilder(Failure(), QEL_HERE);
  EXPECT_EQ(result.status().message(), "boom");
  EXPECT_EQ(StatusSourceLocations(result.status()).size(), 3u);
  EXPECT_TRUE(capture.entries().empty());

  // ToValue hands back its argument and drops the status, so the log record is what remains to be
  // checked.
  EXPECT_FALSE(StatusBuilder(Failure(), QEL_HERE).LogError().ToValue(false));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, absl::LogSeverity::kError);

  capture.Clear();
  // This conversion asks for the record itself: no logging step was called, yet one is written at
  // kInfo with a stack trace.
  const absl::Status traced =
      StatusBuilder(Failure(), QEL_HERE).WithStackTraceToStatus();
  EXPECT_EQ(StatusSourceLocations(traced).size(), 3u);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, absl::LogSeverity::kInfo);
  EXPECT_THAT(capture.entries()[0].text, HasSubstr("\nStack trace:\n"));
}

TEST(StatusBuilder, ToStatusTwiceLogsTwiceAndKeepsTheBuilder) {
  ScopedLogCapture capture;
  const StatusBuilder builder = StatusBuilder(Failure(), QEL_HERE).LogError()
                                << "more";
  // ToStatus leaves the builder's contents in place, so each call is a full conversion that logs
  // again and adds the location to a fresh result. Hence the size of 3 below, with no location
  // piling up from the other call.
  const absl::Status first = builder.ToStatus();
  const absl::Status second = builder.ToStatus();
  EXPECT_EQ(capture.entries().size(), 2u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.message(), "boom; more");
  EXPECT_EQ(StatusSourceLocations(first).size(), 3u);
  EXPECT_FALSE(builder.ok());
}

TEST(StatusBuilder, CopyConvertsIndependently) {
  ScopedLogCapture capture;
  StatusBuilder original(Failure(), QEL_HERE);
  original << "shared";
  // Text streamed so far goes along with the copy; later text and the logging step stay with the
  // builder they were applied to.
  StatusBuilder copy = original;
  copy << " copy only";
  copy.LogError();
  const absl::Status from_copy = std::move(copy).MoveToStatus();
  EXPECT_EQ(from_copy.message(), "boom; shared copy only");
  EXPECT_EQ(capture.entries().size(), 1u);

  original << " original only";
  const absl::Status from_original = std::move(original).MoveToStatus();
  EXPECT_EQ(from_original.message(), "boom; shared original only");
  EXPECT_EQ(capture.entries().size(), 1u);  // the original never logs
  EXPECT_TRUE(original.ok());  // NOLINT(bugprone-use-after-move): emptied
}

TEST(StatusBuilder, StreamedTextJoinsByStyleKeepingCodeSpaceAndTrace) {
  enum Style { kAnnotate, kAppend, kPrepend };
  struct Case {
    Style style;
    const char* message;
    const char* text;
    const char* expected;
  };
  // Annotating puts "; " between the two parts if both are non-empty: "m" and "t" give "m; t",
  // while "" and "t" give "t". Appending and prepending join without a separator, as "mt" and
  // "tm".
  const Case kCases[] = {
      {kAnnotate, "m", "t", "m; t"}, {kAnnotate, "", "t", "t"},
      {kAnnotate, "m", "", "m"},     {kAppend, "m", "t", "mt"},
      {kAppend, "m", "", "m"},       {kPrepend, "m", "t", "tm"},
      {kPrepend, "m", "", "m"},      {kPrepend, "", "t", "t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.style, " '", c.message, "' '", c.text, "'"));
    absl::Status status =
        MakeStatusInSpace(PosixErrorSpace(), 2, c.message,
                          absl::StatusCode::kAborted, 10, kOrigin);
    const size_t locations = StatusSourceLocations(status).size();
    const uint32_t builder_line = __LINE__ + 1;
    StatusBuilder builder(status, QEL_HERE);
    if (c.style == kAppend) builder.SetAppend();
    if (c.style == kPrepend) builder.SetPrepend();
    builder << c.text;
    const absl::Status joined = std::move(builder).MoveToStatus();
    EXPECT_EQ(joined.message(), c.expected);
    EXPECT_EQ(joined.code(), absl::StatusCode::kAborted);
    EXPECT_EQ(GetErrorSpaceAndCode(joined).space, PosixErrorSpace());
    EXPECT_EQ(GetErrorSpaceAndCode(joined).code, 2);
    ASSERT_EQ(StatusSourceLocations(joined).size(), locations + 1);
    EXPECT_EQ(StatusSourceLocations(joined).front().line,
              *c.message == '\0' ? builder_line : 10u);
  }
}

// absl::Hex is made for StrCat, while absl::StatusCode has a stream operator instead, so one chain
// covers both ways of formatting. 255 comes out as "ff" and the code as its name.
TEST(StatusBuilder, StreamsWhatStrCatTakesAndWhatOnlyStreamsTake) {
  const absl::Status status = StatusBuilder(Failure(), QEL_HERE)
                              << "n=" << 5 << ' ' << absl::Hex(255) << ' '
                              << absl::StatusCode::kAborted;
  EXPECT_EQ(status.message(), "boom; n=5 ff ABORTED");
}

// Verbose levels are set through free functions and outlast a test, so the destructor resets them,
// even when a failed ASSERT leaves the test body early.
class RateLimitedModes : public ::testing::Test {
 protected:
  ~RateLimitedModes() override {
    base_logging::ClearVLogLevels();
    base_logging::SetGlobalVLogLevel(0);
  }
};

TEST_F(RateLimitedModes, LogOnlyTheConversionsTheirModeAllows) {
  struct Case {
    const char* name;
    std::function<void(StatusBuilder&)> mode;
    int vlog_level;            // for this test file
    std::vector<bool> logged;  // one per conversion, in order
    int verbosity;
  };
  const int kNone = base_logging::LogEntry::kNoVerbosity;
  // LogEveryN with n logs conversions 1, n + 1, 2n + 1 and so on: n = 3 gives 1, 4 and 7, while n
  // = 0 logs the first and then stops. VLog(2) logs once the file's level reaches 2, so level 1
  // keeps it quiet.
  const Case kCases[] = {
      {"every 3rd",
       [](StatusBuilder& b) { b.LogEveryN(absl::LogSeverity::kWarning, 3); },
       0,
       {true, false, false, true, false, false, true},
       kNone},
      {"every 1st",
       [](StatusBuilder& b) { b.LogEveryN(absl::LogSeverity::kWarning, 1); },
       0,
       {true, true, true},
       kNone},
      {"every 0th: first only",
       [](StatusBuilder& b) { b.LogEveryN(absl::LogSeverity::kWarning, 0); },
       0,
       {true, false, false},
       kNone},
      {"once an hour",
       [](StatusBuilder& b) {
         b.LogEvery(absl::LogSeverity::kWarning, absl::Hours(1));
       },
       0,
       {true, false, false},
       kNone},
      {"zero period",
       [](StatusBuilder& b) {
         b.LogEvery(absl::LogSeverity::kWarning, absl::ZeroDuration());
       },
       0,
       {true, true},
       kNone},
      {"verbose level off",
       [](StatusBuilder& b) { b.VLog(2); },
       1,
       {false, false},
       2},
      {"verbose level on",
       [](StatusBuilder& b) { b.VLog(2); },
       2,
       {true, true},
       2},
  };
  uint32_t line = 1000;  // one site per case: the counts are per site
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base_logging::SetVLogLevel("status_builder_test", c.vlog_level);
    ScopedLogCapture capture;
    ++line;
    for (size_t i = 0; i < c.logged.size(); ++i) {
      SCOPED_TRACE(i + 1);
      capture.Clear();
      // Each conversion gets a new builder, so the counts that span the iterations have to live
      // outside it, tied to the site.
      StatusBuilder builder(Failure(), line, __FILE__);
      c.mode(builder);
      const absl::Status status = std::move(builder).MoveToStatus();
      EXPECT_EQ(LastLine(status), line);  // annotated whether logged or not
      const std::vector<CapturedLog> entries = capture.entries();
      ASSERT_EQ(entries.size(), c.logged[i] ? 1u : 0u);
      if (entries.empty()) continue;
      EXPECT_EQ(entries[0].line, static_cast<int>(line));
      EXPECT_EQ(entries[0].verbosity, c.verbosity);
      EXPECT_EQ(entries[0].severity, c.verbosity == kNone
                                         ? absl::LogSeverity::kWarning
                                         : absl::LogSeverity::kInfo);
    }
  }
}

// Each line logs in rounds 1 and 4. A single shared count would log conversions 1, 4 and 7 of the
// eight and give 2001, 2002, 2001.
TEST_F(RateLimitedModes, EveryNCountsEachSiteSeparately) {
  ScopedLogCapture capture;
  for (int i = 0; i < 4; ++i) {
    for (uint32_t line : {2001u, 2002u}) {
      StatusBuilder(Failure(), line, __FILE__)
          .LogEveryN(absl::LogSeverity::kInfo, 3)
          .MoveToStatus()
          .IgnoreError();
    }
  }
  std::vector<int> lines;
  for (const CapturedLog& entry : capture.entries())
    lines.push_back(entry.line);
  EXPECT_THAT(lines, testing::ElementsAre(2001, 2002, 2001, 2002));
}

// The 4 threads make 120 conversions at one site, and one in 3 gives 40 whatever the interleaving.
// A lost update to the count could change the total.
TEST_F(RateLimitedModes, EveryNHoldsAcrossThreads) {
  ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 30; ++i) {
        StatusBuilder(Failure(), 3001, __FILE__)
            .LogEveryN(absl::LogSeverity::kInfo, 3)
            .MoveToStatus()
            .IgnoreError();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture.entries().size(), 40u);
}

// Locks around the list because log calls may come from several threads, and copies the text so
// that it does not depend on the entry after Send returns.
class RecordingSink : public base_logging::LogSink {
 public:
  void Send(const base_logging::LogEntry& entry) override {
    absl::MutexLock lock(&mu_);
    texts_.emplace_back(entry.text);
  }
  size_t size() {
    absl::MutexLock lock(&mu_);
    return texts_.size();
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> texts_;
};

TEST(StatusBuilder, SinkGetsTheRecordBesideOrInsteadOfTheDefault) {
  ScopedLogCapture capture;
  RecordingSink also;
  StatusBuilder(Failure(), QEL_HERE)
      .AlsoOutputToSink(&also)
      .LogError()
      .MoveToStatus()
      .IgnoreError();
  EXPECT_EQ(also.size(), 1u);
  EXPECT_EQ(capture.entries().size(), 1u);

  capture.Clear();
  RecordingSink only;
  StatusBuilder(Failure(), QEL_HERE)
      .OnlyOutputToSink(&only)
      .LogError()
      .MoveToStatus()
      .IgnoreError();
  EXPECT_EQ(only.size(), 1u);
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_TRUE(capture.android_records().empty());

  // A null sink with OnlyOutputToSink drops the record altogether. The capture was still empty
  // before this step, so it needs no Clear.
  StatusBuilder(Failure(), QEL_HERE)
      .OnlyOutputToSink(nullptr)
      .LogError()
      .MoveToStatus()
      .IgnoreError();
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_TRUE(capture.android_records().empty());
}

void PrintFirstFatal(const base_logging::LogEntry&, absl::string_view text) {
  absl::FPrintF(stderr, "first fatal: %s\n", text);
}

// GoogleTest runs suites whose names end in DeathTest before the others, ahead of the test that
// starts threads.
TEST(StatusBuilderDeathTest,
     FatalSeverityEndsTheProcessWithTheFirstFatalRecord) {
  // The block runs in a child process, so neither the hook nor the abort reaches the other tests.
  // In the pattern, [^\n]* lets a log prefix precede the message but keeps both on one line.
  EXPECT_DEATH(
      {
        base_logging::SetFirstFatalHook(&PrintFirstFatal);
        StatusBuilder(Failure(), QEL_HERE)
            .Log(absl::LogSeverity::kFatal)
            .MoveToStatus()
            .IgnoreError();
        absl::FPrintF(stderr, "carried on\n");
      },
      "first fatal: [^\n]*INTERNAL: boom");
}

}  // namespace
}  // namespace util
