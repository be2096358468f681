/*
 * Tests the watchdog scan, its report and stack dump, and the exit and liveness watchers. Scan
 * tests do not wait for time to pass: they backdate a watchdog's last sign of life, run the scan
 * directly and count callbacks. Cases that end the process run as death tests in a child process.
 * The registry, the scan clock and the flags are process-wide state that the tests share.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_procfs.h"
#include "testing/thread_fixtures.h"
#include "thread/exit_timeout_seconds.h"
#include "thread/run_in_thread.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kSecond = 1000000000;

using ::qel_testing::BlockedThread;
using ::qel_testing::CountedWatchdog;
using ::qel_testing::LiveThreadPrefixes;
using ::qel_testing::Tid;

TEST(WatchdogScan, ExpiresOnlyPastTimeoutAndGrace) {
  struct Case {
    int64_t ago_ns;
    bool paused;
    int expected_calls;
  };
  const Case kCases[] = {
      {13 * kSecond, false, 0},  // the deadline is 14 s after the last Alive
      {15 * kSecond, false, 1},
      {15 * kSecond, true, 0},  // a paused watchdog never expires
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.ago_ns / kSecond, "s ago, paused ", c.paused));
    CountedWatchdog counted(10 * kSecond);
    counted.watchdog().paused = c.paused;
    counted.AliveAgo(c.ago_ns);
    ScanWatchdogs();
    EXPECT_EQ(counted.calls(), c.expected_calls);
    EXPECT_EQ(counted.watchdog().reported_by.load(), 0);
    if (c.expected_calls > 0) {
      // The callback's expiry counts as an Alive at the scan's clock.
      EXPECT_EQ(counted.watchdog().last_alive_ns.load(),
                thread::internal::WatchdogClockNs());
    }
  }
}

TEST(WatchdogScan, ReportedWatchdogIsNotReportedAgain) {
  CountedWatchdog counted(10 * kSecond);
  counted.watchdog().reported_by = 12345;  // another scan reports it
  counted.AliveAgo(20 * kSecond);
  ScanWatchdogs();
  EXPECT_EQ(counted.calls(), 0);

  // Fed while its callback ran: it stays marked as reported.
  counted.watchdog().reported_by = 0;
  counted.set_feed_in_callback(true);
  counted.AliveAgo(20 * kSecond);
  ScanWatchdogs();
  EXPECT_EQ(counted.calls(), 1);
  EXPECT_EQ(counted.watchdog().reported_by.load(), Tid());
  // Twenty seconds is past the 14 s deadline again, so only the leftover mark holds back a second
  // call.
  counted.AliveAgo(20 * kSecond);
  ScanWatchdogs();
  EXPECT_EQ(counted.calls(), 1);
}

TEST(WatchdogScan, SuspendedScansDoNothing) {
  // A 1 s timeout plus 4 s of grace is long past at 60 s, so only the suspension can keep the
  // count at 0. The scan after the resume shows that the expiry was put off, not lost.
  CountedWatchdog counted(kSecond);
  counted.AliveAgo(60 * kSecond);
  thread::internal::SuspendWatchdogScans();
  ScanWatchdogs();
  EXPECT_EQ(counted.calls(), 0);
  thread::internal::ResumeWatchdogScans();
  ScanWatchdogs();
  EXPECT_EQ(counted.calls(), 1);
}

TEST(WatchdogScan, UnsetClockTakesTheCurrentTime) {
  CountedWatchdog counted(10 * kSecond);
  // Zero makes the scan read the real clock, so last_alive_ns is set from that clock too; 15 s ago
  // is past the 14 s deadline.
  thread::internal::SetWatchdogClockNsForTesting(0);
  counted.watchdog().last_alive_ns = absl::GetCurrentTimeNanos() - 15 * kSecond;
  ScanWatchdogs();
  EXPECT_EQ(counted.calls(), 1);
  EXPECT_GT(thread::internal::WatchdogClockNs(), 0);
}

TEST(WatchdogDeathTest, ExpiryWithoutCallbackEndsTheProcess) {
  // This style starts the test binary anew for the child instead of continuing in a fork of a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The scan uses the clock value set inside the block, so the report says exactly 15s however
  // long the child takes.
  EXPECT_DEATH(
      {
        Watchdog watchdog;
        watchdog.name = "lonely";
        watchdog.tid = Tid();
        watchdog.pthread_id = pthread_self();
        watchdog.timeout_ns = 10 * kSecond;
        const int64_t now = absl::GetCurrentTimeNanos();
        thread::internal::SetWatchdogClockNsForTesting(now);
        watchdog.last_alive_ns = now - 15 * kSecond;
        thread::internal::RegisterWatchdog(&watchdog);
        ScanWatchdogs();
      },
      "Watchdog: lonely \\(pthread id: [0-9a-f]+, tid: [0-9]+\\) expired; "
      "Thread id [0-9]+ last called Alive\\(\\) 15s ago "
      "\\([0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\); timeout is 10s");
}

// Calls the report directly, as it needs no registration. The scan time lies 8 s back, over the 6
// s limit, which selects the longer message; the age is counted from the scan time, hence 20s and
// not 28s.
TEST(WatchdogDeathTest, StaleScanIsSaidSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Watchdog watchdog;
        watchdog.name = "stale";
        watchdog.tid = Tid();
        const int64_t scan = absl::GetCurrentTimeNanos() - 8 * kSecond;
        ReportWatchdogExpiry(&watchdog, scan - 20 * kSecond, 10 * kSecond,
                             scan);
      },
      "last called Alive\\(\\) 20s ago .*; timeout is 10s. WARNING: Watchdog "
      "is stale by [0-9]+ms");
}

TEST(WatchdogStack, CapturedFramesAreRendered) {
  RunInThread::Instance()->InstallSignalHandlerForTesting();
  BlockedThread watched("Watched");
  Watchdog watchdog;
  watchdog.tid = watched.tid();
  std::string text;
  DumpWatchdogThreadStack(watchdog, &AppendToStringWriter, &text);
  ASSERT_FALSE(text.empty());
  EXPECT_THAT(text, StartsWith("    @ "));
  EXPECT_THAT(text, Not(HasSubstr("Unable to extract")));
  // The dump is cut to kMaxDumpedFrames, which is 32.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 32);

  // A thread that is not live gets nothing.
  Watchdog unknown;
  unknown.tid = 0x7fffffff;
  std::string none;
  DumpWatchdogThreadStack(unknown, &AppendToStringWriter, &none);
  EXPECT_EQ(none, "");
}

// Each pass backdates the watchdog again, because a callback moves its last sign of life forward.
// Over seven passes the counter is 0, 1, 2, 0, 1, 2, 0, so passes 0, 3 and 6 scan.
TEST(LivenessWatcher, PassesScanFirstAndEveryThirdTime) {
  CountedWatchdog counted(kSecond);
  std::vector<int> scanned;
  int counter = 0;
  for (int pass = 0; pass < 7; ++pass) {
    const int before = counted.calls();
    counted.AliveAgo(60 * kSecond);
    thread::internal::RunLivenessPass(&counter);
    if (counted.calls() > before) scanned.push_back(pass);
  }
  EXPECT_THAT(scanned, testing::ElementsAre(0, 3, 6));
}

TEST(ExitTimeoutWatcher, BuildPropertyMakesTheTimeoutFiveTimesLonger) {
  EXPECT_EQ(thread::internal::ExitTimeoutWatcherSeconds(30, false), 30);
  EXPECT_EQ(thread::internal::ExitTimeoutWatcherSeconds(30, true), 150);
  EXPECT_EQ(thread::internal::ExitTimeoutWatcherSeconds(0, true), 0);
  EXPECT_EQ(thread::internal::ExitTimeoutWatcherSeconds(
                std::numeric_limits<int32_t>::max(), true),
            int64_t{std::numeric_limits<int32_t>::max()} * 5);
}

TEST(Watchers, NoneRunsByDefault) {
  EXPECT_FALSE(FLAGS_watch_pthread_manager);
  EXPECT_FALSE(FLAGS_watch_thread_liveness);
  ThreadOptions options;
  options.joinable = true;
  ClosureThread thread(options, "Plain", [] {});
  // Start is where a watcher would be launched if its flag were set.
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  EXPECT_THAT(LiveThreadPrefixes(), testing::ElementsAre("main"));
}

void HangAtExit() {
  // pause returns after a handled signal, so the loop keeps this exit handler from finishing.
  for (;;) pause();
}

// Exit handlers run in reverse order of registration: the one Start registers marks the process as
// exiting, then HangAtExit blocks. With a timeout of 0 the watcher sends SIGTRAP soon after its
// next poll, well before the 15 s and 20 s fallbacks.
TEST(WatchersDeathTest, HangingExitIsEndedBySigtrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        atexit(&HangAtExit);  // runs after the watcher's exit handler
        FLAGS_exit_timeout_seconds = 0;
        FLAGS_watch_pthread_manager = true;
        ThreadOptions options;
        options.joinable = true;
        ClosureThread thread(options, "Plain", [] {});
        thread.Start(__LINE__, __FILE__);
        thread.Join();
        exit(0);
      },
      testing::KilledBySignal(SIGTRAP),
      "exit\\(\\) hanging: killing process with SIGTRAP");
}

}  // namespace
