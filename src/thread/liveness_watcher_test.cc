// Starting the liveness watcher is for the life of the process: the watcher
// never ends and keeps scanning every watchdog, so this test owns its binary.
#include <cstdint>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/thread_fixtures.h"
#include "testing/wait.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

namespace {

using ::qel_testing::CountedWatchdog;
using ::qel_testing::LiveThreadPrefixes;

constexpr int64_t kSecond = 1000000000;

TEST(Watchers, LivenessWatcherStartsWithItsFlagAndScans) {
  CountedWatchdog counted(kSecond);
  counted.AliveAgo(60 * kSecond);
  FLAGS_watch_thread_liveness = true;
  ThreadOptions options;
  options.joinable = true;
  ClosureThread thread(options, "Plain", [] {});
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  FLAGS_watch_thread_liveness = false;
  qel_testing::WaitFor([&] { return counted.calls() != 0; }, absl::Seconds(30));
  EXPECT_EQ(counted.calls(), 1);
  EXPECT_THAT(LiveThreadPrefixes(), testing::Contains("ThreadLivenessWatcher"));
}

}  // namespace
