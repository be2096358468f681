/*
 * Exercises stack capture through signals and the dumps built on it, with a real handler installed
 * in this process. Tests start blocked threads as targets, run a request or a dump against them,
 * and compare the recorded text and counts with the registry. Those counts cover the whole
 * process, so each test must end its library threads before the next one begins. Helpers that must
 * not show up in the counts are plain std::thread objects, which the registry does not list. The
 * dump tests that log read WARNING records instead of a recording writer.
 */
#include "thread/stack_dump.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>  // NOLINT: threads outside the library
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "base/log_control.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_procfs.h"
#include "testing/log_capture.h"
#include "testing/thread_fixtures.h"
#include "thread/run_in_thread.h"
#include "thread/thread.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using ::qel_testing::BlockedThread;
using ::qel_testing::Dump;
using ::qel_testing::FindLiveThread;
using ::qel_testing::Lines;
using ::qel_testing::RecordingWriter;
using ::qel_testing::RunDump;
using ::qel_testing::WarningTexts;

// Tests that need another thread's stack call this themselves, so that they also work when run
// alone. The handler belongs to the process and stays for later tests, which is why this binary is
// separate from the one testing the defaults.
void InstallHandler() {
  RunInThread::Instance()->InstallSignalHandlerForTesting();
}

TEST(RunInThreadTest, RunsTheFunctionOnTheTargetThread) {
  InstallHandler();
  BlockedThread target("Target");
  struct Seen {
    pid_t tid = 0;
    bool had_context = false;
    LiveThread* record = nullptr;
  } seen;
  LiveThread* record = FindLiveThread(target.name());
  ASSERT_NE(record, nullptr);
  // `seen` has plain fields and lives on this stack. Reading it afterwards relies on Run returning
  // true only once the function has finished on the target.
  ASSERT_TRUE(RunInThread::Instance()->Run(
      record,
      [](void* arg, void* context, LiveThread* thread) {
        auto* s = static_cast<Seen*>(arg);
        // Asks the kernel which thread is running, so the answer does not depend on anything the
        // library recorded.
        s->tid = static_cast<pid_t>(syscall(SYS_gettid));
        s->had_context = context != nullptr;
        s->record = thread;
      },
      &seen, 5000));
  EXPECT_EQ(seen.tid, target.tid());
  EXPECT_TRUE(seen.had_context);
  EXPECT_EQ(seen.record, record);
}

// The target blocks the signal, so the request stays pending and the handler cannot answer within
// the timeout.
TEST(RunInThreadTest, TimesOutWhenTheTargetDoesNotAnswer) {
  InstallHandler();
  absl::Notification masked;
  absl::Notification finish;
  std::string name;
  ThreadOptions options;
  options.joinable = true;
  ClosureThread deaf(options, "Deaf", [&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, RunInThread::kSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Written before Notify and read by the test only after the matching wait, which orders the
    // two accesses without a lock.
    name = CurrentLiveThread()->name();
    masked.Notify();
    finish.WaitForNotification();
    // The pending signal is consumed before the mask goes with the thread.
    int signal = 0;
    // Takes the pending signal without running the handler. This wait ends only because Run has
    // sent the signal by the time `finish` is notified; without a signal the thread would block
    // here and Join would hang.
    sigwait(&set, &signal);
  });
  deaf.Start(__LINE__, __FILE__);
  masked.WaitForNotification();
  LiveThread* record = FindLiveThread(name);
  ASSERT_NE(record, nullptr);
  bool ran = false;
  // The 50 ms limit is certain to pass, because the target cannot run the handler until the signal
  // is unblocked, and it never is.
  EXPECT_FALSE(RunInThread::Instance()->Run(
      record,
      [](void* arg, void*, LiveThread*) { *static_cast<bool*>(arg) = true; },
      &ran, 50));
  EXPECT_FALSE(ran);
  finish.Notify();
  deaf.Join();
}

// One request is held inside its handler while a second one is tried. The two flags are atomics
// because they are shared by the target's signal handler, the requester and the test.
TEST(RunInThreadTest, TryRunFailsWhileAnotherRequestRuns) {
  InstallHandler();
  BlockedThread target("Target");
  LiveThread* record = FindLiveThread(target.name());
  ASSERT_NE(record, nullptr);
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  } gate;
  bool first = false;
  // Run blocks until the target answers, so the first request needs a thread of its own.
  std::thread requester([&] {
    first = RunInThread::Instance()->Run(
        record,
        [](void* arg, void*, LiveThread*) {
          auto* g = static_cast<Gate*>(arg);
          g->entered.store(true);
          // Spins on the atomic, since this runs in a signal handler, where waiting on a mutex or
          // a Notification is not allowed.
          while (!g->release.load()) {
          }
        },
        &gate, 10000);
  });
  while (!gate.entered.load()) absl::SleepFor(absl::Milliseconds(1));
  bool second_ran = false;
  EXPECT_FALSE(RunInThread::Instance()->TryRun(
      record,
      [](void* arg, void*, LiveThread*) { *static_cast<bool*>(arg) = true; },
      &second_ran, 1000));
  // The release has to come before the join: the requester waits for the handler, and the handler
  // for this flag. It also has to come within the first request's 10 seconds, or `first` would be
  // false.
  gate.release.store(true);
  requester.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second_ran);
}

// With the handler (installed by the test; never by the library) every
// thread captures its own stack.
TEST(StackDump, RawFramesOfEveryThread) {
  InstallHandler();
  BlockedThread deep("Deep", /*depth=*/20);
  Dump dump;
  RunDump(&dump, /*raw=*/true);
  // Zero means that no thread fell back to its kernel stack.
  EXPECT_EQ(dump.result, 0);
  EXPECT_EQ(dump.state.processed, 2);
  EXPECT_THAT(dump.writer.All(), HasSubstr("---- Processed 2 threads ----\n"));
  EXPECT_THAT(dump.writer.All(), Not(HasSubstr("No stack trace")));

  for (const std::string& name :
       {std::string(CurrentLiveThread()->name()), deep.name()}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> lines = Lines(dump.writer.ThreadText(name));
    ASSERT_GE(lines.size(), 2u);
    pthread_t handle = 0;
    bool has_creator_frames = false;
    // Copies what is needed out of the record during the visit, so the record is not touched after
    // the registry is released.
    LiveThreadRegistry::Instance().VisitBlocking([&](LiveThread* r) {
      if (r->name() != name) return;
      handle = r->pthread();
      has_creator_frames = !r->creator_frames().empty();
    });
    EXPECT_EQ(lines[0],
              absl::StrFormat("--- Thread %lx (name: %s) stack: ---",
                              static_cast<unsigned long>(handle), name));
    int frames = 0;
    bool creator = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (absl::StartsWith(line, "      creator:")) {
        creator = true;
        // The creator line must be the final one, so that every line between it and the header can
        // be read as frames.
        EXPECT_EQ(i, lines.size() - 1) << "the creator line comes last";
        continue;
      }
      EXPECT_THAT(line, StartsWith("      0x"));
      EXPECT_LE(line.size(), 79u);
      // Frame lines are indented by six spaces. Cutting five leaves one in front, so the split
      // yields an empty piece first, which is skipped. For example, "      0x1 0x2" splits into
      // "", "0x1" and "0x2" and adds 2 to `frames`.
      for (absl::string_view piece : absl::StrSplit(line.substr(5), ' ')) {
        if (piece.empty()) continue;
        EXPECT_TRUE(absl::StartsWith(piece, "0x")) << piece;
        ++frames;
      }
    }
    // The creator line appears exactly when the registry holds creator frames for the thread, so
    // its absence is checked as well.
    EXPECT_EQ(creator, has_creator_frames);
    if (name == deep.name()) {
      // The recursion alone is 20 frames deep.
      EXPECT_GE(frames, 20);
    } else {
      EXPECT_GE(frames, 1);
      EXPECT_FALSE(creator) << "the loading thread has none";
    }
  }
}

TEST(StackDump, SymbolizedFramesGoThroughTheFrameRenderer) {
  InstallHandler();
  BlockedThread target("Target", 3);
  Dump dump;
  RunDump(&dump, /*raw=*/false);
  EXPECT_EQ(dump.result, 0);
  const std::vector<std::string> lines =
      Lines(dump.writer.ThreadText(target.name()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("--- Thread "));
  LiveThread* record = FindLiveThread(target.name());
  ASSERT_NE(record, nullptr);
  const bool creator = !record->creator_frames().empty();
  if (creator) {
    // Symbolized dumps print this line without the six-space indent that raw dumps give it.
    EXPECT_THAT(lines.back(), StartsWith("creator: 0x"));
  }
  for (size_t i = 1; i + (creator ? 1 : 0) < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith("    @ ")) << i;
  }
}

TEST(StackDump, LongTextIsCutAtTheBuffer) {
  InstallHandler();
  // The long name makes the text overflow whatever width the addresses
  // print at (64-bit Arm user addresses are shorter than x86-64's).
  BlockedThread deep("Deep" + std::string(1024, 'p'), /*depth=*/200);
  Dump dump;
  RunDump(&dump, /*raw=*/true);
  EXPECT_EQ(dump.result, 0);
  // The name, 128 frames and the creator line do not fit in 2,048 bytes.
  const std::string text = dump.writer.ThreadText(deep.name());
  // The cut text is 2,047 characters long, one less than the buffer. The summary checked next
  // still arrives whole, so the cut stays within one thread's text.
  EXPECT_EQ(text.size(), ThreadDumpState::kBufferSize - 1u);
  EXPECT_THAT(dump.writer.All(), HasSubstr("---- Processed 2 threads ----\n"));
}

TEST(StackDump, WaitingThreadsAreOnlyCountedWhenSkipped) {
  InstallHandler();
  BlockedThread waiting("Waiting", 0, /*waiting=*/true);
  BlockedThread busy("Busy");
  {
    Dump dump;
    RunDump(&dump, /*raw=*/true, /*skip_waiting=*/true);
    // Skipped threads are also counted as processed: the two blocked threads and the test's own
    // make 3, of which 1 is skipped.
    EXPECT_EQ(dump.state.processed, 3);
    EXPECT_EQ(dump.state.skipped, 1);
    EXPECT_EQ(dump.writer.ThreadText(waiting.name()), "");
    EXPECT_THAT(dump.writer.ThreadText(busy.name()), StartsWith("--- Thread "));
    EXPECT_THAT(dump.writer.All(),
                HasSubstr("---- Processed 3 threads ----\n"
                          "---- Skipped printing 1 uninteresting threads "
                          "waiting for work ----\n"));
  }
  {
    // A fresh Dump is needed because the counters and the recorded pieces would otherwise carry
    // over from the first run.
    Dump dump;
    RunDump(&dump, /*raw=*/true, /*skip_waiting=*/false);
    EXPECT_EQ(dump.state.skipped, 0);
    EXPECT_THAT(dump.writer.ThreadText(waiting.name()),
                StartsWith("--- Thread "));
    EXPECT_THAT(dump.writer.All(), Not(HasSubstr("Skipped printing")));
  }
}

// Leaving the inner scope must restore the earlier mark, not clear it, or a nested wait would make
// the outer one look busy.
TEST(StackDump, WaitingForWorkScopeNestsAndRestores) {
  LiveThread* self = CurrentLiveThread();
  ASSERT_NE(self, nullptr);
  EXPECT_FALSE(self->waiting_for_work());
  {
    WaitingForWorkScope outer;
    EXPECT_TRUE(self->waiting_for_work());
    {
      WaitingForWorkScope inner;
      EXPECT_TRUE(self->waiting_for_work());
    }
    EXPECT_TRUE(self->waiting_for_work());
  }
  EXPECT_FALSE(self->waiting_for_work());
  // A thread outside the library has no record to mark, and the scope must cope with that.
  std::thread unregistered([] { WaitingForWorkScope scope; });
  unregistered.join();
}

TEST(StackDump, FilterAndRecordCallback) {
  InstallHandler();
  BlockedThread target("Target", 2);
  BlockedThread other("Other");
  struct Seen {
    std::string target_name;
    std::vector<std::string> filtered;
    std::vector<std::string> summarized;
    int frames = 0;
    int creator_frames = 0;
    std::string status;
  } seen;
  seen.target_name = target.name();
  ThreadVisitOptions options;
  // The filter sees all three live threads and accepts one. It also notes every name, which shows
  // below that rejected threads were offered to it.
  options.filter = [](void* arg, LiveThread* thread) {
    auto* s = static_cast<Seen*>(arg);
    s->filtered.push_back(thread->name());
    return thread->name() == s->target_name;
  };
  options.filter_arg = &seen;
  options.record_callback = [](void* arg, const ThreadSummary& summary) {
    auto* s = static_cast<Seen*>(arg);
    s->summarized.push_back(summary.thread->name());
    // An ASSERT in this callback leaves only the callback, not the test, so the expectations after
    // the collection still run.
    ASSERT_NE(summary.record, nullptr);
    s->frames = summary.record->frame_count;
    s->status = summary.status;
    EXPECT_STREQ(summary.fiber_name, "");
    // A thread with no creator frames must give a null creator record, not one with zero frames.
    const size_t creator = summary.thread->creator_frames().size();
    if (creator == 0) {
      EXPECT_EQ(summary.creator_record, nullptr);
      return;
    }
    ASSERT_NE(summary.creator_record, nullptr);
    s->creator_frames = summary.creator_record->frame_count;
    EXPECT_EQ(static_cast<size_t>(s->creator_frames), creator);
    EXPECT_EQ(summary.creator_record->status[0], '\0');
  };
  options.record_callback_arg = &seen;
  // The default is 0 ms, which would give the target no time to answer.
  options.timeout_ms = 5000;
  // Two threads were filtered out and the result is still 0, so rejected threads do not count as
  // failed captures.
  EXPECT_EQ(CollectThreadStacks(options, nullptr), 0);
  EXPECT_EQ(seen.filtered.size(), 3u);
  EXPECT_THAT(seen.summarized, ElementsAre(target.name()));
  EXPECT_GE(seen.frames, 3);
  EXPECT_EQ(seen.status, "");
}

TEST(StackDump, ForeignLockHolderLine) {
  std::string text;
  DumpForeignLockHolder(&AppendToStringWriter, &text);
  EXPECT_EQ(text, "");
  // The unary plus turns the lambda into a plain function pointer, the type of a probe.
  auto previous = thread::internal::SetForeignLockProbeForTesting(
      +[]() -> int64_t { return -1; });
  DumpForeignLockHolder(&AppendToStringWriter, &text);
  EXPECT_EQ(text, "");
  thread::internal::SetForeignLockProbeForTesting(
      +[]() -> int64_t { return 0x2a; });
  DumpForeignLockHolder(&AppendToStringWriter, &text);
  // The holder's id is printed in hexadecimal without a prefix, so 0x2a (42) gives "2a". The
  // earlier calls appended nothing, so this line is the whole string.
  EXPECT_EQ(text, "--- Python GIL held by thread 2a ---\n");
  // The probe is global to the process, so the old one goes back for later tests.
  thread::internal::SetForeignLockProbeForTesting(previous);
}

TEST(DumpAllThreadsToLogTest, SkipAddressMapFlag) {
  // Puts every flag back when the test ends, so the setting below does not leak into other tests.
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_skip_address_map, true);
  qel_testing::ScopedLogCapture log;
  DumpAllThreadsToLog(nullptr);
  const std::vector<std::string> texts = WarningTexts(log);
  // Only the calling thread is live. It captures itself directly, so this test needs no handler.
  EXPECT_THAT(texts, Contains("---- Processed 1 threads ----\n"));
  EXPECT_THAT(texts, Not(Contains("--- Memory map: ---\n")));
}

TEST(DumpAllThreadsToLogTest, BusyRegistryGivesOnlyTheProcessedLine) {
  absl::Notification holding;
  absl::Notification release;
  std::thread holder([&] {
    bool first = true;
    // Parks inside the visitor, which keeps the registry busy for as long as the dump below runs.
    LiveThreadRegistry::Instance().VisitTryLock([&](LiveThread*) {
      // A visit may reach several threads, but a Notification may be notified only once.
      if (!first) return;
      first = false;
      holding.Notify();
      release.WaitForNotification();
    });
  });
  holding.WaitForNotification();
  {
    qel_testing::ScopedLogCapture log;
    DumpAllThreadsToLog(nullptr);
    // The dump gives up without visiting anything, and the memory map is left out as well.
    EXPECT_THAT(WarningTexts(log),
                ElementsAre("---- Processed 0 threads ----\n"));
  }
  // The holder waits for this inside its visit, so joining first would deadlock.
  release.Notify();
  holder.join();
}

// Holds the first WARNING record of a dump until another dump has been
// attempted, so that the two overlap, and counts the records of the second.
class BlockingSink : public base_logging::LogSink {
 public:
  void Send(const base_logging::LogEntry& entry) override {
    (void)entry;
    // Counted before the blocking step, so a record from the second dump is noted in any case.
    if (std::this_thread::get_id() == second_id.load()) ++second_records;
    // The exchange lets exactly one record block; later records pass straight through.
    if (!first_seen.exchange(true)) {
      in_dump.Notify();
      // The limit keeps the first dump from hanging forever if the second one never finishes.
      second_done.WaitForNotificationWithTimeout(absl::Seconds(10));
    }
  }
  std::atomic<bool> first_seen{false};
  // A default id equals that of no running thread, so nothing is counted until the second thread
  // stores its own.
  std::atomic<std::thread::id> second_id{};
  std::atomic<int> second_records{0};
  absl::Notification in_dump;
  absl::Notification second_done;
};

TEST(DumpAllThreadsToLogTest, SecondDumpWhileOneRunsWritesNothing) {
  BlockingSink sink;
  base_logging::AddLogSink(&sink);
  std::thread first([] { DumpAllThreadsToLog(nullptr); });
  // From here the first dump is known to be in progress, held inside Send, so the second one has
  // to overlap it.
  sink.in_dump.WaitForNotification();
  std::thread second([&] {
    // Stored before the dump starts, otherwise its first records could go uncounted.
    sink.second_id = std::this_thread::get_id();
    DumpAllThreadsToLog(nullptr);
    sink.second_done.Notify();
  });
  second.join();
  first.join();
  // The sink is on this stack, so it is removed only after both dumping threads have ended.
  base_logging::RemoveLogSink(&sink);
  EXPECT_EQ(sink.second_records.load(), 0);
}

}  // namespace
