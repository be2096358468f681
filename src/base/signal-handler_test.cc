/*
 * Checks the alternate-stack choice against a table of signals and with its flag off, then the
 * failure-thread and exiting marks from two threads. These marks are process-wide, so the tests
 * share them.
 */
#include "base/signal-handler.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/examine_stack.h"
#include "gtest/gtest.h"

namespace {

TEST(UseAlternateStackForSignal, OnlyFailureSignalsWithTheFlagAtItsDefault) {
  struct Case {
    int signal;
    bool expected;
  };
  // The numbers outside 0 to 15 exercise the range test: -17 has the same low five bits as 15, so
  // a shift that used just those bits would take it for SIGTERM.
  const Case kCases[] = {
      {SIGILL, true},   {SIGTRAP, true},  {SIGABRT, true},  {SIGBUS, true},
      {SIGFPE, true},   {SIGSEGV, true},  {SIGTERM, true},  {0, false},
      {SIGHUP, false},  {SIGINT, false},  {SIGQUIT, false}, {SIGKILL, false},
      {SIGUSR1, false}, {SIGPIPE, false}, {SIGALRM, false}, {30, false},
      {16, false},      {31, false},      {32, false},      {64, false},
      {-1, false},      {-17, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(base::UseAlternateStackForSignal(c.signal), c.expected);
  }
}

TEST(UseAlternateStackForSignal, FlagOffMeansNoSignal) {
  // Restores the flags on leaving the test, so the default-flag table holds in any test order.
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_use_alternate_stack_for_signal_handlers, false);
  for (int signal : {SIGILL, SIGABRT, SIGSEGV, SIGTERM, SIGINT, 30}) {
    SCOPED_TRACE(signal);
    EXPECT_FALSE(base::UseAlternateStackForSignal(signal));
  }
}

TEST(IsFailureThread, NoThreadIsTheFailureThreadUntilOneIsRecorded) {
  EXPECT_FALSE(base::IsFailureThread());
  // Starts true so that the check below also proves the thread wrote its answer; join() makes the
  // plain bool readable here.
  bool other = true;
  std::thread([&other] { other = base::IsFailureThread(); }).join();
  EXPECT_FALSE(other);

  // Records this thread by its kernel id, the kind IsFailureThread compares; the old value is put
  // back at the end.
  const int32_t previous = failure_handling_thread_id.exchange(
      static_cast<int32_t>(syscall(SYS_gettid)));
  EXPECT_TRUE(base::IsFailureThread());
  std::thread([&other] { other = base::IsFailureThread(); }).join();
  EXPECT_FALSE(other);
  failure_handling_thread_id.store(previous);
}

// The first check needs a process in which nothing has set the mark yet, since it is never
// cleared.
TEST(ProcessExiting, SetOnceSeenEverywhere) {
  EXPECT_FALSE(base::IsProcessExiting());
  base::SetProcessExiting();
  EXPECT_TRUE(base::IsProcessExiting());
  bool seen = false;
  std::thread([&seen] { seen = base::IsProcessExiting(); }).join();
  EXPECT_TRUE(seen);
}

}  // namespace
