// The thread library as a process finds it when nothing installed the stack
// capture handler: the defaults, and the stacks that dumps show without it.
// The handler cannot be removed once installed, so these tests own their
// process and none of them installs it.
#include <signal.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/examine_stack.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_procfs.h"
#include "testing/log_capture.h"
#include "testing/thread_fixtures.h"
#include "thread/run_in_thread.h"
#include "thread/stack_dump.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

namespace {

using ::qel_testing::BlockedThread;
using ::qel_testing::Dump;
using ::qel_testing::FindLiveThread;
using ::qel_testing::Lines;
using ::qel_testing::LiveThreadPrefixes;
using ::qel_testing::RecordingWriter;
using ::qel_testing::RunDump;
using ::qel_testing::WarningTexts;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Printed when a test's opening assertion fails. With a handler installed, other threads would
// capture their own stacks, and the failure results expected below would no longer hold.
constexpr char kNoHandler[] = "no test of this binary may install the handler";

// Thread::Start creates the RunInThread instance, and this test shows that doing so installs
// nothing. The thread is joined before the registry is read, because a thread still listed would
// appear as "Plain" next to "main".
TEST(StackDumpDefaults, NothingIsInstalledAndNoHelperThreadRuns) {
  ASSERT_FALSE(RunInThread::Instance()->installed()) << kNoHandler;
  ThreadOptions options;
  options.joinable = true;
  ClosureThread thread(options, "Plain", [] {});
  thread.Start(__LINE__, __FILE__);
  thread.Join();
  EXPECT_FALSE(RunInThread::Instance()->installed());
  struct sigaction current;
  // A null new action makes sigaction only report the current one, so the check leaves the
  // signal's handling as it was.
  ASSERT_EQ(sigaction(RunInThread::kSignal, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  EXPECT_THAT(LiveThreadPrefixes(), ElementsAre("main"));
}

// Covers both the waiting and the try-lock entry point. `ran` is shared by the two calls, so one
// check at the end shows that neither ran the function on any thread.
TEST(RunInThreadTest, WithoutTheHandlerFailsAtOnceWithoutASignal) {
  ASSERT_FALSE(RunInThread::Instance()->installed()) << kNoHandler;
  BlockedThread target("Target");
  LiveThread* record = FindLiveThread(target.name());
  ASSERT_NE(record, nullptr);
  bool ran = false;
  auto mark = [](void* arg, void*, LiveThread*) {
    *static_cast<bool*>(arg) = true;
  };
  // Signal 30 without a handler would end the process.
  EXPECT_FALSE(RunInThread::Instance()->Run(record, mark, &ran, 1000));
  EXPECT_FALSE(RunInThread::Instance()->TryRun(record, mark, &ran, 1000));
  EXPECT_FALSE(ran);
}

// Without the handler, only the dumping thread has a user stack; the others
// show their kernel stack, or say why they cannot.
TEST(StackDump, ThreadsWithoutCaptureShowTheKernelStack) {
  // Three threads are live here: the two blocked ones and the one running the test. The counts
  // expected below, 3 processed and 2 without a stack, follow from that.
  ASSERT_FALSE(RunInThread::Instance()->installed()) << kNoHandler;
  BlockedThread readable("Readable");
  BlockedThread unreadable("Unreadable");
  qel_testing::ScopedFakeProcfs procfs;
  // Only the first thread gets a stack file. The second one's file is absent from the fake tree,
  // which forces the read error checked further down.
  procfs.WriteFile(absl::StrCat("proc/self/task/", readable.tid(), "/stack"),
                   "[<0>] pipe_read+0x0/0x0\n[<0>] vfs_read+0x0/0x0\n");
  Dump dump;
  RunDump(&dump, /*raw=*/true);
  // `result` counts the threads without a captured stack, while `processed` also includes the
  // dumping thread, which needs no signal.
  EXPECT_EQ(dump.result, 2);
  EXPECT_EQ(dump.state.processed, 3);

  const std::string kStatus =
      "status: could not fetch userspace stack trace, showing kernel stack "
      "instead.\n";
  const std::string readable_text = dump.writer.ThreadText(readable.name());
  EXPECT_THAT(readable_text, StartsWith("--- Thread "));
  EXPECT_THAT(readable_text, HasSubstr(kStatus));
  EXPECT_THAT(readable_text,
              HasSubstr("[<0>] pipe_read+0x0/0x0\n[<0>] vfs_read+0x0/0x0\n"));
  // Without this flag the loop would pass even if no piece had arrived as a block, since its
  // expectations run only for block pieces.
  bool block_seen = false;
  for (const RecordingWriter::Piece& piece : dump.writer.pieces) {
    if (piece.block) {
      block_seen = true;
      EXPECT_EQ(piece.annotation, "");
      EXPECT_EQ(piece.text,
                "[<0>] pipe_read+0x0/0x0\n[<0>] vfs_read+0x0/0x0\n");
    }
  }
  EXPECT_TRUE(block_seen);

  const std::string unreadable_text = dump.writer.ThreadText(unreadable.name());
  EXPECT_THAT(unreadable_text, HasSubstr(kStatus));
  EXPECT_THAT(
      unreadable_text,
      HasSubstr(absl::StrCat("ERROR: Failed to read kernel stack from ",
                             "/proc/self/task/", unreadable.tid(), "/stack.")));
  EXPECT_THAT(dump.writer.All(),
              HasSubstr("---- Processed 3 threads ----\n"
                        "---- No stack trace for 2 threads ----\n"));

  // The dumping thread itself is captured directly.
  const std::string own = dump.writer.ThreadText(CurrentLiveThread()->name());
  EXPECT_THAT(own, Not(HasSubstr("status:")));
  // At least two lines means the header and one or more frames.
  EXPECT_THAT(Lines(own).size(), testing::Ge(2u));
}

TEST(DumpAllThreadsToLogTest, WritesEveryThreadTheSummaryAndTheMap) {
  // The log counterpart of the previous test: the test's own thread and "Other" make 2 processed,
  // and only "Other" lacks a stack, which makes 1.
  ASSERT_FALSE(RunInThread::Instance()->installed()) << kNoHandler;
  BlockedThread other("Other");
  qel_testing::ScopedLogCapture log;
  DumpAllThreadsToLog(nullptr);
  const std::vector<std::string> texts = WarningTexts(log);
  ASSERT_FALSE(texts.empty());
  // A thread's header opens the first record, so thread texts precede the counts and the map.
  EXPECT_THAT(texts[0], StartsWith("--- Thread "));
  EXPECT_THAT(texts, Contains(AllOf(HasSubstr(CurrentLiveThread()->name()),
                                    StartsWith("--- Thread "))));
  EXPECT_THAT(texts, Contains(HasSubstr(absl::StrCat("(name: ", other.name(),
                                                     ") stack: ---\nstatus: "
                                                     "could not fetch"))));
  EXPECT_THAT(texts, Contains("---- Processed 2 threads ----\n"));
  EXPECT_THAT(texts, Contains("---- No stack trace for 1 threads ----\n"));
  EXPECT_THAT(texts, Contains("--- Memory map: ---\n"));
}

TEST(WatchdogStack, WithoutUserStackTheKernelStackIsWritten) {
  // The watchdog gets nothing but a thread id. The two blocks differ only in whether the fake tree
  // holds a kernel stack for that id.
  ASSERT_FALSE(RunInThread::Instance()->installed()) << kNoHandler;
  BlockedThread watched("Watched");
  Watchdog watchdog;
  watchdog.tid = watched.tid();
  {
    qel_testing::ScopedFakeProcfs procfs;
    // The watchdog's path goes through the thread id directly, unlike the proc/self/task path that
    // the dump reads.
    procfs.WriteFile(absl::StrCat("proc/", watched.tid(), "/stack"),
                     "[<0>] do_sys_poll+0x0/0x0\n");
    std::string text;
    DumpWatchdogThreadStack(watchdog, &AppendToStringWriter, &text);
    EXPECT_EQ(text,
              "Unable to extract user stack.\nKernel stack is:\n"
              "[<0>] do_sys_poll+0x0/0x0\n");
  }
  {
    // Each fake tree lives in its own block, so the file written above is gone and this read has
    // to fail.
    qel_testing::ScopedFakeProcfs empty_procfs;
    std::string text;
    DumpWatchdogThreadStack(watchdog, &AppendToStringWriter, &text);
    EXPECT_EQ(text,
              "Unable to extract user stack.\nKernel stack unavailable.\n");
  }
}

}  // namespace
