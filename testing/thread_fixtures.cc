/*
 * Parks threads, renders stack dumps into memory and counts watchdog expiries for tests. A
 * BlockedThread sits in poll() on a pipe from its constructor to its destructor, so a test can
 * look it up or dump its stack meanwhile. RunDump passes the stacks through FormatThreadStack to a
 * RecordingWriter, and ThreadText cuts one thread's part out of the joined pieces. CountedWatchdog
 * stands apart from these and sets the watchdog clock itself.
 */
#include "testing/thread_fixtures.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/process_state.h"
#include "gtest/gtest.h"

namespace qel_testing {

pid_t Tid() { return base::GetTid(); }

ThreadOptions Joinable() {
  ThreadOptions options;
  options.joinable = true;
  return options;
}

std::vector<std::string> LiveThreadPrefixes() {
  std::vector<std::string> prefixes;
  LiveThreadRegistry::Instance().VisitBlocking(
      [&](LiveThread* record) { prefixes.push_back(record->name_prefix()); });
  return prefixes;
}

// Visits the whole registry without stopping at a match, so of several threads with one name the
// last visited is returned.
LiveThread* FindLiveThread(const std::string& name) {
  LiveThread* found = nullptr;
  LiveThreadRegistry::Instance().VisitBlocking([&](LiveThread* record) {
    if (record->name() == name) found = record;
  });
  return found;
}

BlockedThread::BlockedThread(const std::string& prefix, int depth,
                             bool waiting) {
  if (pipe(fds_) != 0) ADD_FAILURE() << "pipe";
  ThreadOptions options;
  options.joinable = true;
  thread_ =
      std::make_unique<ClosureThread>(options, prefix, [this, depth, waiting] {
        // Both fields are written before Recurse notifies running_, which the constructor waits
        // for, so name() and tid() need no lock once it returns.
        name_ = CurrentLiveThread()->name();
        tid_ = Tid();
        if (waiting) {
          WaitingForWorkScope scope;
          Recurse(depth);
        } else {
          Recurse(depth);
        }
      });
  thread_->Start(__LINE__, __FILE__);
  running_.WaitForNotification();
}

BlockedThread::~BlockedThread() {
  char byte = 0;
  if (write(fds_[1], &byte, 1) != 1) ADD_FAILURE() << "write";
  // The thread still reads fds_[0] after the byte arrives, so both ends stay open until it has
  // been joined.
  thread_->Join();
  close(fds_[0]);
  close(fds_[1]);
}

// Parks under depth + 1 frames of itself: a depth of 2 makes calls with 2, 1 and 0, and the last
// one notifies and polls. noinline helps keep each call a frame of its own.
__attribute__((noinline)) void BlockedThread::Recurse(int depth) {
  if (depth > 0) {
    Recurse(depth - 1);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return;
  }
  running_.Notify();
  pollfd readable{fds_[0], POLLIN, 0};
  // A signal handler makes poll fail with EINTR; waiting again keeps a signal from releasing the
  // thread.
  while (poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
  char byte;
  if (read(fds_[0], &byte, 1) != 1) ADD_FAILURE() << "read";
}

void RecordingWriter::Write(const char* text, int32_t length) {
  pieces.push_back({std::string(text, static_cast<size_t>(length)), false, ""});
}

void RecordingWriter::WriteBlock(const char* text, int32_t length,
                                 const char* annotation) {
  pieces.push_back(
      {std::string(text, static_cast<size_t>(length)), true, annotation});
}

std::string RecordingWriter::All() const {
  std::string all;
  for (const Piece& piece : pieces) all += piece.text;
  return all;
}

std::string RecordingWriter::ThreadText(const std::string& name) const {
  const std::string all = All();
  const size_t begin = all.find(absl::StrCat("(name: ", name, ") stack: ---"));
  if (begin == std::string::npos) return "";
  const size_t line_begin = all.rfind("--- Thread ", begin);
  size_t end = all.find("--- Thread ", begin);
  const size_t summary = all.find("---- Processed", begin);
  // npos is the largest size_t, so a missing summary is never less than end. With no later header
  // either, the text runs to the end.
  if (summary < end) end = summary;
  return all.substr(line_begin,
                    end == std::string::npos ? end : end - line_begin);
}

void RunDump(Dump* dump, bool raw, bool skip_waiting, int32_t timeout_ms) {
  // state points into dump itself, so dump must stay in place while state is in use.
  dump->state.writer = &dump->writer;
  dump->state.raw_addresses = raw;
  dump->state.skip_waiting_threads = skip_waiting;
  dump->state.buffer = dump->buffer;
  ThreadVisitOptions options;
  options.per_thread = [](void* arg, LiveThread* thread,
                          const ThreadStackRecord* record) {
    FormatThreadStack(static_cast<ThreadDumpState*>(arg), thread, record);
  };
  options.per_thread_arg = &dump->state;
  options.timeout_ms = timeout_ms;
  dump->result = CollectThreadStacks(options, nullptr);
  WriteDumpSummary(dump->state, dump->result, &dump->writer,
                   /*skip_address_map=*/true);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped; empty text gives no lines.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> WarningTexts(const ScopedLogCapture& log) {
  std::vector<std::string> texts;
  for (const CapturedLog& entry : log.entries()) {
    if (entry.severity == absl::LogSeverity::kWarning) {
      texts.push_back(entry.text);
    }
  }
  return texts;
}

CountedWatchdog::CountedWatchdog(int64_t timeout_ns) {
  watchdog_.name = "counted";
  watchdog_.tid = Tid();
  watchdog_.pthread_id = pthread_self();
  watchdog_.timeout_ns = timeout_ns;
  watchdog_.last_alive_ns = absl::GetCurrentTimeNanos();
  watchdog_.callback = [this](Watchdog* w) {
    EXPECT_EQ(w, &watchdog_);
    EXPECT_EQ(w->reported_by.load(), Tid());
    calls_.fetch_add(1);
    if (feed_in_callback_) w->alive_generation.fetch_add(1);
  };
  // Registered last, once the fields and the callback that a scan may use are set.
  thread::internal::RegisterWatchdog(&watchdog_);
}

CountedWatchdog::~CountedWatchdog() {
  thread::internal::UnregisterWatchdog(&watchdog_);
}

void CountedWatchdog::AliveAgo(int64_t ago_ns) {
  // One clock reading sets both values, so the age between them is exactly ago_ns.
  const int64_t now = absl::GetCurrentTimeNanos();
  thread::internal::SetWatchdogClockNsForTesting(now);
  watchdog_.last_alive_ns = now - ago_ns;
}

}  // namespace qel_testing
