/*
 * Exercises the live-thread registry with real threads: which records exist, when they appear and
 * disappear, and what holds while a visit runs. Several tests park a ClosureThread between two
 * notifications, running and finish, so that the main thread can inspect the registry while the
 * record is known to exist. Plain values written inside a thread are read outside it only after a
 * notification or a join, which orders the two accesses.
 */
#include "thread/live_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>  // NOLINT: threads outside the library
#include <vector>

#include "absl/debugging/symbolize.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/types/span.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/emulation.h"
#include "testing/thread_fixtures.h"
#include "thread/thread.h"
#include "thread/thread_options.h"

namespace {

using ::qel_testing::Joinable;
using ::qel_testing::Tid;
using ::testing::HasSubstr;
using ::testing::Not;

// The threadsafe style runs the test binary again for the death statement instead of carrying on
// in a forked copy, which matters once a process has had other threads.
class LiveThreadDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Copies each name into a string during the visit, so the result stays usable after the records
// are gone.
std::vector<std::string> LiveThreadNames() {
  std::vector<std::string> names;
  LiveThreadRegistry::Instance().VisitBlocking(
      [&names](LiveThread* record) { names.push_back(record->name()); });
  return names;
}

TEST(LiveThreadRegistry, LoadingThreadIsMain) {
  LiveThread* record = CurrentLiveThread();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->name()), absl::StrCat("main/", Tid()));
  EXPECT_STREQ(record->name_prefix(), "main");
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(record->thread_id(), getpid());
  EXPECT_TRUE(pthread_equal(record->pthread(), pthread_self()));
  EXPECT_NE(record->identity(), nullptr);
  EXPECT_THAT(LiveThreadNames(), testing::Contains(record->name()));
}

TEST(LiveThreadRegistry, ThreadIsListedWhileRunningAndGoneAfterJoin) {
  absl::Notification running;
  absl::Notification finish;
  std::string name;
  ClosureThread thread(Joinable(), "Listed", [&] {
    name = CurrentLiveThread()->name();
    running.Notify();
    finish.WaitForNotification();
  });
  thread.Start(__LINE__, __FILE__);
  running.WaitForNotification();
  EXPECT_THAT(LiveThreadNames(), testing::Contains(name));
  finish.Notify();
  thread.Join();
  // The record must be out of the registry by the time Join returns, not some time later.
  EXPECT_THAT(LiveThreadNames(), Not(testing::Contains(name)));
}

// Starts `thread` from a frame of this file's own, which the stack capture
// can walk (the test framework's frames may carry no frame pointer).
__attribute__((noinline)) void StartFromHelper(Thread* thread) {
  thread->Start(__LINE__, __FILE__);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

TEST(LiveThreadRegistry, RecordCarriesTheCreatorsStack) {
  std::vector<void*> frames;
  ClosureThread thread(Joinable(), "Frames", [&frames] {
    // The frames are copied out inside the thread, because its record has left the registry once
    // the thread is joined.
    const absl::Span<void* const> creator =
        CurrentLiveThread()->creator_frames();
    frames.assign(creator.begin(), creator.end());
  });
  StartFromHelper(&thread);
  thread.Join();
  // These bounds come before the emulation skip, so they are checked there too; only the symbol
  // lookup is left out.
  EXPECT_GT(frames.size(), 0u);
  EXPECT_LE(frames.size(), 32u);
  if (qel_testing::UnderUserModeEmulation()) {
    GTEST_SKIP() << "user-mode emulation: the symbolizer reads the task's "
                    "memory map, which is the emulator's";
  }
  std::vector<std::string> functions;
  for (void* pc : frames) {
    char name[512];
    if (absl::Symbolize(pc, name, sizeof(name))) functions.push_back(name);
  }
  // A substring match, because a symbolized name can carry a namespace and a parameter list around
  // the function's name.
  EXPECT_THAT(functions, testing::Contains(HasSubstr("StartFromHelper")));
}

TEST(LiveThreadRegistry, EmptyPrefixIsUnnamed) {
  // This record is built directly and not registered, so only the constructor's handling of the
  // prefix and thread id is tested.
  LiveThread record("");
  EXPECT_STREQ(record.name_prefix(), "unnamed");
  EXPECT_EQ(std::string(record.name()), absl::StrCat("unnamed/", Tid()));
}

TEST(LiveThreadRegistry, NewThreadHasNoRecordUntilItRegisters) {
  // Both pointers start with the opposite of what is expected, so the checks after the join can
  // pass only if the lambda has set them.
  LiveThread* before = reinterpret_cast<LiveThread*>(1);
  LiveThread* after = nullptr;
  std::thread plain([&] {
    before = CurrentLiveThread();
    EnsureLiveThread("Plain");
    after = CurrentLiveThread();
    EnsureLiveThread("Again");  // keeps the first record
    EXPECT_EQ(CurrentLiveThread(), after);
  });
  plain.join();
  EXPECT_EQ(before, nullptr);
  ASSERT_NE(after, nullptr);
}

TEST(LiveThreadRegistry, RecordRegisteredDuringABlockingVisitIsNotVisited) {
  absl::Notification running;
  absl::Notification finish;
  std::string late_name;
  ClosureThread late(Joinable(), "Late", [&] {
    late_name = CurrentLiveThread()->name();
    running.Notify();
    finish.WaitForNotification();
  });
  std::vector<std::string> visited;
  bool started = false;
  LiveThreadRegistry::Instance().VisitBlocking([&](LiveThread* record) {
    visited.push_back(record->name());
    if (!started) {
      started = true;
      late.Start(__LINE__, __FILE__);
      // Waiting inside the visit would hang if registration needed the visit to end first, since
      // the closure notifies only after it has used its own record.
      running.WaitForNotification();
    }
  });
  EXPECT_THAT(visited, Not(testing::Contains(late_name)));
  // A new visit does find the record: finish has not been notified yet, so the thread is still
  // alive.
  EXPECT_THAT(LiveThreadNames(), testing::Contains(late_name));
  finish.Notify();
  late.Join();
}

TEST(LiveThreadRegistry, TryLockVisitFailsWhileTheRegistryIsHeld) {
  // Starts as true, so the false expected below must come from the nested call.
  bool nested_result = true;
  int nested_visits = 0;
  bool visited_any = false;
  const bool result =
      LiveThreadRegistry::Instance().VisitTryLock([&](LiveThread*) {
        if (visited_any) return;
        visited_any = true;
        // The nested attempt comes from a second thread, as this one already holds the registry. A
        // plain std::thread has no record, so it does not change the registry being visited.
        std::thread other([&] {
          nested_result = LiveThreadRegistry::Instance().VisitTryLock(
              [&](LiveThread*) { ++nested_visits; });
        });
        other.join();
      });
  EXPECT_TRUE(result);
  EXPECT_TRUE(visited_any);
  EXPECT_FALSE(nested_result);
  EXPECT_EQ(nested_visits, 0);
}

TEST(LiveThreadRegistry, RemovalWaitsForTheVisitOfItsRecord) {
  absl::Notification running;
  absl::Notification finish;
  std::string name;
  ClosureThread thread(Joinable(), "Leaving", [&] {
    name = CurrentLiveThread()->name();
    running.Notify();
    finish.WaitForNotification();
  });
  thread.Start(__LINE__, __FILE__);
  running.WaitForNotification();
  std::atomic<bool> joined{false};
  std::string seen_after_finish;
  std::thread joiner;
  LiveThreadRegistry::Instance().VisitBlocking([&](LiveThread* record) {
    if (record->name() != name) return;
    finish.Notify();
    // Joining directly here would deadlock: Join waits for the thread's exit, the exit waits for
    // this visit, and the visit would wait for Join.
    joiner = std::thread([&] {
      thread.Join();
      joined = true;
    });
    // The thread's exit blocks on this visit; the record stays readable.
    absl::SleepFor(absl::Milliseconds(50));
    EXPECT_FALSE(joined.load());
    seen_after_finish = record->name();
  });
  joiner.join();
  EXPECT_EQ(seen_after_finish, name);
  EXPECT_TRUE(joined.load());
}

TEST_F(LiveThreadDeathTest, RegisteringASecondRecordIsFatal) {
  // The main thread already has a record, so this registration trips the check that the holder is
  // empty. The expected text is a regular expression, hence the escaped star and parentheses.
  EXPECT_DEATH(RegisterLiveThread(new LiveThread("again")),
               "static_cast<LiveThread\\*>\\(nullptr\\) == "
               "live_thread_holder->get\\(\\)");
}

}  // namespace
