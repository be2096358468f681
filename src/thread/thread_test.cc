/*
 * Checks naming, stack sizing, starting, joining, nice levels and exit reports of threads, mostly
 * by running real ones. A body writes into locals of its test, and Join or a notification makes
 * those writes visible before the assertions read them. Creation failures are driven through
 * replaced system calls, plain function pointers that reach their test through process-wide
 * pointers set around each use. Misuse that ends the process is checked in death tests, where the
 * child runs the failing statement and the parent matches its error output.
 */
#include "thread/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/thread_fixtures.h"
#include "thread/live_thread.h"
#include "thread/stack_dump.h"
#include "thread/thread_options.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using ::qel_testing::Joinable;
using ::qel_testing::Tid;

// Raw log lines go straight to file descriptor 2.
class StderrCapture {
 public:
  // GoogleTest allows one stderr capture at a time, so two live objects of this class would abort
  // the run.
  StderrCapture() { testing::internal::CaptureStderr(); }
  // Ends a capture nobody took, for instance after an early return, so that descriptor 2 is
  // restored and a later capture can begin.
  ~StderrCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    // Tells the destructor that the capture has ended; fetching it a second time would be an
    // error, so call Take at most once.
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class ThreadDeathTest : public testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for the child. A bare fork would copy just
  // the calling thread, and locks held by others could stay locked in the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(ThreadNamePrefix, ValidityAndSanitising) {
  struct Case {
    std::string prefix;
    bool valid;
    std::string sanitised;
  };
  // Sanitising works on bytes: each accented letter here is two bytes and becomes two underscores,
  // giving __t__. In 2x/y the slash is replaced first, giving 2x_y, and then the digit is
  // overwritten rather than prefixed, giving _x_y.
  const Case kCases[] = {
      {"", true, ""},
      {"a-b_C9", true, "a-b_C9"},
      {"QelLogTraceReader", true, "QelLogTraceReader"},
      {"9abc", false, "_abc"},
      {"a.b", false, "a_b"},
      {"src/a+b", false, "src_a_b"},
      {"2x/y", false, "_x_y"},
      {"\xc3\xa9t\xc3\xa9", false, "__t__"},
      {"a b", false, "a_b"},
      {"_9", true, "_9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(IsValidThreadNamePrefix(c.prefix), c.valid);
    EXPECT_EQ(SanitizeThreadNamePrefix(c.prefix), c.sanitised);
  }
  // Where char is signed this byte is negative, so the check covers both the sign and a letter
  // outside ASCII.
  EXPECT_FALSE(IsThreadNameChar(static_cast<char>(0xe9)));
  EXPECT_FALSE(IsThreadNameChar('.'));
  EXPECT_TRUE(IsThreadNameChar('-'));
}

TEST(ThreadNamePrefix, InvalidPrefixIsLoggedAtConstruction) {
  struct Case {
    std::string prefix;
    bool logged;
  };
  const Case kCases[] = {
      {"9abc", true}, {"a.b", true}, {"a-b_C9", false}, {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prefix);
    StderrCapture capture;
    {
      // The thread is built and destroyed unstarted while the capture is on, so the text covers
      // its whole life.
      ClosureThread thread(ThreadOptions(), c.prefix, [] {});
    }
    const std::string text = capture.Take();
    const std::string line = absl::StrCat(
        "Thread name prefix \"", c.prefix,
        "\" contains a disallowed character: names may contain only A-Z, "
        "a-z, 0-9, - and _ and may not start with a digit.");
    if (c.logged) {
      EXPECT_THAT(text, HasSubstr(line));
    } else {
      // Searches for a short fragment, not the full line, so that a message with another prefix in
      // it would be noticed too.
      EXPECT_THAT(text, Not(HasSubstr("disallowed character")));
    }
  }
}

TEST(ThreadStart, EmptyPrefixComesFromTheFileName) {
  struct Case {
    const char* file;
    std::string prefix;
  };
  // The last extension goes before sanitising and the directory stays: src/a+b.x becomes src/a+b,
  // then src_a_b, while a.b.x becomes a.b, then a_b.
  const Case kCases[] = {{"src/a+b.x", "src_a_b"},
                         {"noext", "noext"},
                         {"2x/y.x", "_x_y"},
                         {"a.b.x", "a_b"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string os_name;
    ClosureThread thread(Joinable(), "", [&os_name] {
      // Linux thread names hold 15 characters and a terminating NUL. The expected prefixes here
      // are shorter, so the system's name can be compared in full.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      os_name = name;
    });
    thread.Start(__LINE__, c.file);
    thread.Join();
    EXPECT_EQ(thread.name_prefix(), c.prefix);
    EXPECT_EQ(os_name, c.prefix);
  }
}

TEST(ThreadStart, DefaultArgumentsNameTheCallingFile) {
  ClosureThread thread(Joinable(), "", [] {});
  thread.Start();
  thread.Join();
  // The default arguments are evaluated where Start is called, so the name comes from this test's
  // path. A substring is matched because the build decides what precedes it.
  EXPECT_THAT(thread.name_prefix(), HasSubstr("thread_thread_test"));
}

// Compares the two names a thread carries: the system's is cut to 15 characters, so the 17 of
// QelLogTraceReader lose their last two, while the live record keeps the whole prefix and adds a
// slash and the thread id.
TEST(ThreadStart, RunSeesItsNamesAndRecord) {
  std::string os_name;
  std::string record_name;
  pid_t tid = 0;
  ClosureThread thread(Joinable(), "QelLogTraceReader", [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    os_name = name;
    tid = Tid();
    LiveThread* record = CurrentLiveThread();
    // Without a record the name stays empty and the comparison after Join fails, instead of the
    // body crashing on a null pointer.
    if (record != nullptr) record_name = record->name();
  });
  EXPECT_FALSE(thread.started());
  thread.Start(__LINE__, __FILE__);
  EXPECT_TRUE(thread.started());
  thread.Join();
  EXPECT_EQ(os_name, "QelLogTraceRead");
  EXPECT_EQ(record_name, absl::StrCat("QelLogTraceReader/", tid));
}

TEST(ThreadStart, DetachedThreadRuns) {
  absl::Notification done;
  ClosureThread thread(ThreadOptions(), "Detached", [&done] { done.Notify(); });
  thread.Start(__LINE__, __FILE__);
  EXPECT_FALSE(thread.joinable());
  // The wait is bounded so that a thread that does not run fails the test rather than hanging it.
  EXPECT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(60)));
}

TEST(ThreadStackSize, Table) {
  if (getpagesize() != 4096) GTEST_SKIP() << "table assumes 4 KiB pages";
  struct Case {
    int64_t stack;
    int64_t guard;
    int64_t bytes;
    int64_t rounded_guard;
  };
  // The guard is rounded first, then added, then the sum is rounded. For 100000 and 5000 the guard
  // becomes 8192, the sum 108192, and the result 27 pages, 110592. The totals hold for an
  // allocator multiplier of 1.
  const Case kCases[] = {
      {0, 0, 3047424, 1048576},        // defaults, already whole pages
      {1, 1, 16384, 4096},             // 4,097 is below the minimum
      {16384, 4096, 20480, 4096},      // just above the minimum
      {100000, 5000, 110592, 8192},    // both rounded up
      {1 << 20, 0, 2097152, 1048576},  // default guard only
      {0, 4096, 2002944, 4096},        // default stack only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.stack, " ", c.guard));
    // The guard is an in/out argument, so each row works on a copy that can be compared
    // afterwards.
    int64_t guard = c.guard;
    EXPECT_EQ(ComputeThreadStackSize(c.stack, &guard), c.bytes);
    EXPECT_EQ(guard, c.rounded_guard);
  }
  EXPECT_EQ(RoundUpToPageSize(0), 0);
  EXPECT_EQ(RoundUpToPageSize(1), 4096);
  EXPECT_EQ(RoundUpToPageSize(4096), 4096);
}

TEST(ThreadStackSize, HugeSizesSaturate) {
  const int64_t page = getpagesize();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // With 4096-byte pages this is 2^63 - 4096, the top value a rounded size can take.
  const int64_t largest = kMax / page * page;
  constexpr int64_t kDefaultGuard = 1 << 20;
  struct Case {
    int64_t stack;
    int64_t guard;
    uint64_t multiplier;
    int64_t bytes;
    int64_t rounded_guard;
  };
  // Rows sit on both sides of each overflow. 2^20 times 2^42 is 2^62 and fits with its guard;
  // times 2^43 it is 2^63, one past the signed range. The default stack times 2^62 would wrap to
  // exactly 0 in 64 bits, so a wrapped product would pass for a tiny stack. In the last row,
  // largest + 1 still fits the type, but rounding it up does not.
  const Case kCases[] = {
      {0, 0, 3, RoundUpToPageSize(3 * 1998848 + kDefaultGuard), kDefaultGuard},
      {0, 0, uint64_t{1} << 62, largest, kDefaultGuard},
      // fits
      {1 << 20, 0, uint64_t{1} << 42, (int64_t{1} << 62) + (1 << 20),
       kDefaultGuard},
      // the product does not
      {1 << 20, 0, uint64_t{1} << 43, largest, kDefaultGuard},
      {1, 0, std::numeric_limits<uint64_t>::max(), largest, kDefaultGuard},
      {kMax, 0, 1, largest, kDefaultGuard},  // the sum does not
      // the guard itself does not round up within range
      {1, kMax, 1, largest, largest},
      {1, largest + 1, 1, largest, largest},
      {1, largest, 1, largest, largest},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.stack, " + ", c.guard, " x ", c.multiplier));
    int64_t guard = c.guard;
    EXPECT_EQ(ComputeThreadStackSize(c.stack, &guard, c.multiplier), c.bytes);
    EXPECT_EQ(guard, c.rounded_guard);
  }
  EXPECT_EQ(RoundUpToPageSize(kMax), largest);
}

TEST(ThreadStackSize, ThreadGetsTheComputedStack) {
  ThreadOptions options = Joinable();
  options.SetStackSize(256 * 1024);
  options.guard_size = 8192;
  size_t stack = 0;
  size_t guard = 0;
  ClosureThread thread(options, "Sized", [&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so it has to be called inside the body; the
    // attribute object it fills must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  });
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  int64_t expected_guard = 8192;
  const int64_t expected = ComputeThreadStackSize(256 * 1024, &expected_guard);
  // A lower bound, because the reported stack size may or may not include the guard. With a
  // multiplier of 1 the total is 262144 + 8192 = 270336, so at least 262144 must be reported.
  EXPECT_GE(static_cast<int64_t>(stack), expected - expected_guard);
  EXPECT_EQ(static_cast<int64_t>(guard), expected_guard);
}

TEST(ThreadOptionsDefaults, FollowTheFlags) {
  // The zero sizes expected below hold while neither flag has been set for the test process.
  ThreadOptions options;
  EXPECT_EQ(options.stack_size, 0);
  EXPECT_EQ(options.guard_size, 0);
  EXPECT_EQ(options.priority_class, 1);
  EXPECT_EQ(options.priority, -1);
  EXPECT_EQ(options.nice_increment, 0);
  EXPECT_FALSE(options.joinable);
  // The flag is shared by the whole process, so it is put back for the tests that run later.
  const int32_t saved = FLAGS_default_thread_stack_size;
  FLAGS_default_thread_stack_size = 65536;
  EXPECT_EQ(ThreadOptions().stack_size, 65536);
  FLAGS_default_thread_stack_size = saved;
}

TEST_F(ThreadDeathTest, SecondStartIsFatal) {
  ClosureThread thread(Joinable(), "Twice", [] {});
  thread.Start(__LINE__, __FILE__);
  // The thread has finished and been joined before the second Start, which shows that completion
  // does not make the object reusable.
  thread.Join();
  EXPECT_DEATH(thread.Start(__LINE__, __FILE__),
               "Thread is not restartable! Do not call Start\\(\\) more than "
               "once.");
}

// An unstarted thread has its own message. A detached thread and one already joined share the
// other, since joinable() is false for both.
TEST_F(ThreadDeathTest, JoinMisuseIsFatal) {
  EXPECT_DEATH(
      {
        ClosureThread thread(Joinable(), "Unstarted", [] {});
        thread.Join();
      },
      "never started");
  EXPECT_DEATH(
      {
        absl::Notification done;
        ClosureThread thread(ThreadOptions(), "Detached",
                             [&] { done.Notify(); });
        thread.Start(__LINE__, __FILE__);
        done.WaitForNotification();
        thread.Join();
      },
      "detached or already joined");
  EXPECT_DEATH(
      {
        ClosureThread thread(Joinable(), "Twice", [] {});
        thread.Start(__LINE__, __FILE__);
        thread.Join();
        thread.Join();
      },
      "detached or already joined");
}

TEST(ThreadDestructor, LogsOnlyForAStartedJoinableThreadNeverJoined) {
  // The log text is matched exactly, including the two spaces after the first full stop.
  const std::string kLine =
      "Joinable thread was not joined.  This will likely leak resources "
      "associated with the thread.";
  {
    StderrCapture capture;
    absl::Notification ran;
    // The object offers no access to its handle, so the body hands it out. It is stored before the
    // notification, which lets this thread read it without a race and still join after the object
    // is gone.
    pthread_t handle{};
    {
      // The inner scope makes the destructor run while the capture is still open.
      ClosureThread thread(Joinable(), "Unjoined", [&] {
        handle = pthread_self();
        ran.Notify();
      });
      thread.Start(__LINE__, __FILE__);
      ran.WaitForNotification();
    }
    EXPECT_THAT(capture.Take(), HasSubstr(kLine));
    pthread_join(handle, nullptr);  // what the owner should have done
  }
  {
    StderrCapture capture;
    {
      ClosureThread thread(Joinable(), "Joined", [] {});
      thread.Start(__LINE__, __FILE__);
      thread.Join();
    }
    {
      ClosureThread never_started(Joinable(), "NeverStarted", [] {});
    }
    {
      absl::Notification done;
      ClosureThread detached(ThreadOptions(), "Detached",
                             [&] { done.Notify(); });
      detached.Start(__LINE__, __FILE__);
      done.WaitForNotification();
    }
    EXPECT_THAT(capture.Take(),
                Not(HasSubstr("Joinable thread was not joined")));
  }
}

TEST(ThreadNice, IncrementIsAppliedAndLogged) {
  qel_testing::ScopedLogCapture capture;
  int nice_in_thread = 0;
  ThreadOptions options = Joinable();
  options.nice_increment = 5;
  // On Linux the nice value belongs to a thread, and this call reads the calling one: here the
  // value the new thread inherits, in the body the value after the increment.
  const int before = getpriority(PRIO_PROCESS, 0);
  ClosureThread thread(options, "Nice",
                       [&] { nice_in_thread = getpriority(PRIO_PROCESS, 0); });
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  // The system stops at 19, the highest nice value: starting from 16, an increment of 5 gives 19,
  // not 21.
  EXPECT_EQ(nice_in_thread, std::min(before + 5, 19));
  auto lines = capture.EntriesContaining("nice priority level");
  // Stops the test here on a wrong count, because the lines below index the first entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Changed the nice priority level by 5");
  EXPECT_EQ(lines[0].file, "src/thread/thread.cc");

  capture.Clear();
  // A zero increment must leave no log line about nice levels at all.
  ClosureThread plain(Joinable(), "NotNice", [] {});
  plain.Start(__LINE__, __FILE__);
  plain.Join();
  EXPECT_TRUE(capture.EntriesContaining("nice").empty());
}

// The exit callbacks stay listed for the process: they record only while a
// test points them here.
std::vector<int>* exit_callback_calls = nullptr;
// Runs on the exiting thread. The vector needs no lock because the test reads it after Join.
void RecordExitCallback(int id) {
  if (exit_callback_calls != nullptr) exit_callback_calls->push_back(id);
}

// Ends a thread by pthread_exit and follows its report through both outputs: standard error gets
// one continuous text, the log three separate entries. Then it checks that a normal return
// produces neither report nor callbacks.
TEST(ThreadExit, PthreadExitFromTheBodyReportsAndRunsTheExitCallbacks) {
  std::vector<int> calls;
  exit_callback_calls = &calls;
  // Callbacks are plain function pointers, so the lambda captures nothing and the unary plus
  // converts it; the id is fixed inside each one.
  thread::internal::AddThreadExitCallbackForTesting(
      +[] { RecordExitCallback(1); });
  thread::internal::AddThreadExitCallbackForTesting(
      +[] { RecordExitCallback(2); });
  // A fixed probe result makes the lock line predictable: 0x2a is printed in hexadecimal as 2a.
  const auto previous = thread::internal::SetForeignLockProbeForTesting(
      +[]() -> int64_t { return 0x2a; });
  constexpr char kLockLine[] = "--- Python GIL held by thread 2a ---\n";

  qel_testing::ScopedLogCapture capture;
  StderrCapture stderr_capture;
  ClosureThread thread(Joinable(), "Exiting", [] { pthread_exit(nullptr); });
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  // The probe is restored only after Join, since the exiting thread consults it while writing its
  // report.
  thread::internal::SetForeignLockProbeForTesting(previous);

  const std::string written = stderr_capture.Take();
  const size_t map_at = written.find("--- Memory map: ---");
  ASSERT_NE(map_at, std::string::npos);
  // The lock line must be the very end of the output, with the memory map before it.
  EXPECT_THAT(written.substr(map_at), EndsWith(kLockLine));
  auto lines = capture.entries();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.severity, absl::LogSeverity::kError);
  }
  EXPECT_THAT(lines[0].text, Not(HasSubstr("--- Memory map: ---")));
  EXPECT_THAT(lines[1].text, StartsWith("--- Memory map: ---"));
  EXPECT_EQ(lines[2].text, kLockLine);
  // Shows that the callbacks ran in the order they were added.
  EXPECT_THAT(calls, ElementsAre(1, 2));

  // A body that returns leaves the handler unrun.
  capture.Clear();
  calls.clear();
  ClosureThread returning(Joinable(), "Returning", [] {});
  returning.Start(__LINE__, __FILE__);
  returning.Join();
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_TRUE(calls.empty());
  // The callbacks remain registered but the vector is a local, so the pointer is cleared before
  // the vector goes away.
  exit_callback_calls = nullptr;
}

// Creation through replaceable system calls.
struct FakeCalls {
  std::vector<int> results;  // one per attempt; past the end: real create
  int attempts = 0;
  std::vector<absl::Duration> sleeps;
  // Not root by default, so a refused real-time start is allowed to fall back unless a test sets
  // 0.
  uid_t euid = 1000;
  std::vector<int> policies;
  std::vector<int> priorities;
  std::vector<int> inherit;
};
// The replaced calls carry no context argument, so they find their state here. It must be set
// before a thread is started through them.
FakeCalls* fake = nullptr;

// Notes the requested scheduling before deciding the outcome, so refused attempts are recorded as
// well. With results {EPERM}, attempt 0 is refused and attempt 1, past the end, creates a real
// thread; a 0 in the list does the same.
int FakeCreate(pthread_t* handle, const pthread_attr_t* attr,
               void* (*start)(void*), void* arg) {
  const int index = fake->attempts++;
  int policy = -1;
  int inherit = -1;
  sched_param param{};
  pthread_attr_getschedpolicy(attr, &policy);
  pthread_attr_getschedparam(attr, &param);
  pthread_attr_getinheritsched(attr, &inherit);
  fake->policies.push_back(policy);
  fake->priorities.push_back(param.sched_priority);
  fake->inherit.push_back(inherit);
  if (index < static_cast<int>(fake->results.size()) &&
      fake->results[index] != 0) {
    return fake->results[index];
  }
  // Whatever the attributes asked for, run the thread with the inherited
  // policy: the test process may not be allowed to use FIFO.
  pthread_attr_t plain;
  pthread_attr_init(&plain);
  int detach = 0;
  // The detach state is carried over because the caller will join the thread; requested stack and
  // guard sizes are dropped.
  pthread_attr_getdetachstate(attr, &detach);
  pthread_attr_setdetachstate(&plain, detach);
  const int err = pthread_create(handle, &plain, start, arg);
  pthread_attr_destroy(&plain);
  return err;
}
// Returns at once, so the retry tests note minutes of waiting without spending them.
void FakeSleep(absl::Duration d) { fake->sleeps.push_back(d); }
uid_t FakeEuid() { return fake->euid; }

// Installs the replaced calls around each test. The state is a member, so a test can reset it by
// assignment while the global pointer stays valid.
class ThreadCreation : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake = &calls_;
    previous_ = thread::internal::SetThreadSystemCallsForTesting(
        {&FakeCreate, &FakeSleep, &FakeEuid});
  }
  void TearDown() override {
    // The earlier calls come back before the pointer is cleared, so no start can reach a replaced
    // call that has lost its state.
    thread::internal::SetThreadSystemCallsForTesting(previous_);
    fake = nullptr;
  }

  // Starts and joins a thread; true when its body ran.
  bool StartAndJoin(ThreadOptions options) {
    // The options were passed by value, so this does not touch the caller's; joining is what makes
    // the local flag below safe to write from the body.
    options.joinable = true;
    bool ran = false;
    ClosureThread thread(options, "Retried", [&ran] { ran = true; });
    thread.Start(__LINE__, __FILE__);
    thread.Join();
    return ran;
  }

  FakeCalls calls_;
  thread::internal::ThreadSystemCalls previous_;
};

TEST_F(ThreadCreation, EagainIsRetried) {
  struct Case {
    std::vector<int> results;
    int attempts;
    std::vector<absl::Duration> sleeps;
    int info_lines;
  };
  // The first EAGAIN is retried at once, with neither a sleep nor a message. From the second on,
  // each adds one message and a sleep that grows by a second: 100 ms, then 1100 ms.
  const Case kCases[] = {
      {{EAGAIN}, 2, {}, 0},
      {{EAGAIN, EAGAIN}, 3, {absl::Milliseconds(100)}, 1},
      {{EAGAIN, EAGAIN, EAGAIN},
       4,
       {absl::Milliseconds(100), absl::Milliseconds(1100)},
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempts);
    calls_ = FakeCalls();
    calls_.results = c.results;
    StderrCapture capture;
    EXPECT_TRUE(StartAndJoin(ThreadOptions()));
    // Taking the text ends the capture, which the next row needs before it can begin its own.
    const std::string text = capture.Take();
    EXPECT_EQ(calls_.attempts, c.attempts);
    EXPECT_EQ(calls_.sleeps, c.sleeps);
    int lines = 0;
    // Counts the messages; searching again from one past the last match keeps it from being
    // counted twice.
    for (size_t at = text.find("pthread_create returned EAGAIN, trying again.");
         at != std::string::npos;
         at = text.find("pthread_create returned EAGAIN", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.info_lines);
  }
}

// Runs in the death test's child, whose memory the parent cannot see, so the totals go out through
// standard error. They are printed during the 20th sleep, before creation gives up.
void ReportSleepsThenContinue(absl::Duration d) {
  fake->sleeps.push_back(d);
  if (fake->sleeps.size() == 20) {
    absl::Duration total;
    for (absl::Duration s : fake->sleeps) total += s;
    fprintf(stderr, "attempts=%d sleeps=%zu total_ms=%lld\n", fake->attempts,
            fake->sleeps.size(),
            static_cast<long long>(absl::ToInt64Milliseconds(total)));
  }
}

// Sleep k lasts 100 + 1000 * (k - 1) ms, so twenty of them add up to 2000 + 190000 = 192000 ms.
// The first retry does not sleep, which is why the 20th sleep follows attempt 21. The list of 100
// failures outlasts the retries, so none succeeds by accident.
TEST_F(ThreadCreation, EagainForeverIsFatalAfterTwentyRetries) {
  EXPECT_DEATH(
      {
        calls_.results.assign(100, EAGAIN);
        thread::internal::SetThreadSystemCallsForTesting(
            {&FakeCreate, &ReportSleepsThenContinue, &FakeEuid});
        StartAndJoin(ThreadOptions());
      },
      "(pthread_create returned EAGAIN, trying again.[^\n]*\n[^\n]*){20}"
      "attempts=21 sleeps=20 total_ms=192000\n"
      "[^\n]*pthread_create failed due to being unable to allocate resources "
      "\\(e.g. memory, tid\\) to construct the thread.");
}

// One failure is listed, so a retry would create a real thread and the child would survive. Its
// death therefore also shows that EINVAL is not retried.
TEST_F(ThreadCreation, OtherErrorsAreFatal) {
  EXPECT_DEATH(
      {
        calls_.results = {EINVAL};
        StartAndJoin(ThreadOptions());
      },
      "pthread_create: Invalid argument");
}

TEST_F(ThreadCreation, RealTimeClassAsksForExplicitFifo) {
  ThreadOptions options;
  options.priority_class = 3;
  EXPECT_TRUE(StartAndJoin(options));
  options.priority = 7;
  EXPECT_TRUE(StartAndJoin(options));
  // The state is not reset between the two starts, so each vector holds one entry per start, in
  // order.
  ASSERT_EQ(calls_.attempts, 2);
  EXPECT_EQ(calls_.policies, (std::vector<int>{SCHED_FIFO, SCHED_FIFO}));
  EXPECT_EQ(calls_.inherit,
            (std::vector<int>{PTHREAD_EXPLICIT_SCHED, PTHREAD_EXPLICIT_SCHED}));
  // The default of -1 selects one below the maximum, which is 98 where the FIFO maximum is 99; a
  // given priority of 7 is passed through.
  EXPECT_EQ(calls_.priorities,
            (std::vector<int>{sched_get_priority_max(SCHED_FIFO) - 1, 7}));

  calls_ = FakeCalls();
  EXPECT_TRUE(StartAndJoin(ThreadOptions()));
  // Without explicit scheduling the system ignores the policy in the attributes, so the inherit
  // setting is what shows that an ordinary thread asks for nothing.
  EXPECT_EQ(calls_.inherit, std::vector<int>{PTHREAD_INHERIT_SCHED});
}

TEST_F(ThreadCreation, RealTimeWithoutPermissionFallsBackWhenNotRoot) {
  ThreadOptions options;
  options.priority_class = 3;
  calls_.results = {EPERM};
  StderrCapture capture;
  EXPECT_TRUE(StartAndJoin(options));
  // Taking the text here also frees the capture for the death test below, which makes its own.
  EXPECT_THAT(capture.Take(),
              HasSubstr("###### Warning: not running as root -- can't use "
                        "high-priority threads"));
  ASSERT_EQ(calls_.attempts, 2);
  // The retry must reset the priority along with the policy, since Linux accepts just 0 for
  // ordinary scheduling.
  EXPECT_EQ(calls_.policies[1], SCHED_OTHER);
  EXPECT_EQ(calls_.priorities[1], 0);

  // Only class 3 falls back.
  EXPECT_DEATH(
      {
        calls_ = FakeCalls();
        calls_.results = {EPERM};
        StartAndJoin(ThreadOptions());
      },
      "pthread_create: Operation not permitted");
}

// A second attempt would succeed, so the child dies only if root gets no fallback.
TEST_F(ThreadCreation, RealTimeWithoutPermissionIsFatalForRoot) {
  ThreadOptions options;
  options.priority_class = 3;
  EXPECT_DEATH(
      {
        calls_.results = {EPERM};
        calls_.euid = 0;
        StartAndJoin(options);
      },
      "pthread_create: Operation not permitted");
}

// The real creation, its results noted.
std::vector<int>* real_create_results = nullptr;
// Passes the attributes on unchanged, unlike FakeCreate, so the system itself judges the
// scheduling request. It runs on the starting thread, so the vector needs no lock.
int RecordingRealCreate(pthread_t* handle, const pthread_attr_t* attr,
                        void* (*start)(void*), void* arg) {
  const int err = pthread_create(handle, attr, start, arg);
  real_create_results->push_back(err);
  return err;
}

TEST_F(ThreadCreation, RealTimeThreadRunsWithOrdinarySchedulingAfterFallback) {
  // The real create, with only the effective user replaced: whether the
  // machine lets the process use FIFO decides which path runs; each path
  // has one right outcome.
  std::vector<int> results;
  real_create_results = &results;
  thread::internal::ThreadSystemCalls real =
      thread::internal::DefaultThreadSystemCalls();
  real.create = &RecordingRealCreate;
  // Reports a non-root user even when the tests run as root, so that a refusal leads to the
  // fallback and not to a fatal error.
  real.geteuid = &FakeEuid;
  // Overrides the set installed by the fixture, whose TearDown still restores the calls that were
  // in place before it.
  thread::internal::SetThreadSystemCallsForTesting(real);
  ThreadOptions options = Joinable();
  options.priority_class = 3;
  int policy = -1;
  // An argument of 0 means the calling thread on Linux, so the policy has to be read inside the
  // body.
  ClosureThread thread(options, "RealTime",
                       [&policy] { policy = sched_getscheduler(0); });
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  real_create_results = nullptr;

  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), 0);
  // The first result tells which path the machine took: a refusal must be followed by exactly one
  // ordinary creation, and anything else must have succeeded at once with FIFO.
  if (results.front() == EPERM) {
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(policy, SCHED_OTHER);
  } else {
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(policy, SCHED_FIFO);
  }
}

}  // namespace
