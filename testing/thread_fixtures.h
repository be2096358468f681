// Helpers of the thread-library tests: live threads parked where a test wants
// them, a writer that records what a stack dump writes, and a watchdog whose
// expiries are counted.
#ifndef TESTING_THREAD_FIXTURES_H_
#define TESTING_THREAD_FIXTURES_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "testing/log_capture.h"
#include "thread/live_thread.h"
#include "thread/stack_dump.h"
#include "thread/thread.h"
#include "thread/thread_options.h"
#include "thread/watchdog.h"

namespace qel_testing {

// The kernel id of the calling thread.
pid_t Tid();

// Default thread options with `joinable` set.
ThreadOptions Joinable();

// The name prefixes of the live threads, in registry order.
std::vector<std::string> LiveThreadPrefixes();

// The record of the live thread named `name`, or null.
LiveThread* FindLiveThread(const std::string& name);

// A live thread that blocks in poll() until released (a call that
// ThreadSanitizer treats as blocking, so that a signal reaches the thread
// promptly), after recursing `depth` frames deep; optionally marked as waiting
// for work.
class BlockedThread {
 public:
  explicit BlockedThread(const std::string& prefix, int depth = 0,
                         bool waiting = false);
  ~BlockedThread();
  BlockedThread(const BlockedThread&) = delete;
  BlockedThread& operator=(const BlockedThread&) = delete;

  const std::string& name() const { return name_; }
  pid_t tid() const { return tid_; }

 private:
  void Recurse(int depth);

  int fds_[2];
  std::string name_;
  pid_t tid_ = 0;
  absl::Notification running_;
  std::unique_ptr<ClosureThread> thread_;
};

// Collects what a dump writes, piece by piece.
class RecordingWriter : public ThreadStackWriter {
 public:
  struct Piece {
    std::string text;
    bool block;
    std::string annotation;
  };
  void Write(const char* text, int32_t length) override;
  void WriteBlock(const char* text, int32_t length,
                  const char* annotation) override;
  std::string All() const;
  // The text of the pieces that belong to the thread named `name`: from its
  // header up to the next header or the summary.
  std::string ThreadText(const std::string& name) const;

  std::vector<Piece> pieces;
};

struct Dump {
  RecordingWriter writer;
  char buffer[ThreadDumpState::kBufferSize];
  ThreadDumpState state;
  int32_t result = 0;
};

// Renders the live threads as the log dump does, into a writer.
void RunDump(Dump* dump, bool raw, bool skip_waiting = false,
             int32_t timeout_ms = 5000);

// `text` cut at newlines, without the empty piece after a final one.
std::vector<std::string> Lines(const std::string& text);

// The texts of the WARNING records of `log`, in order.
std::vector<std::string> WarningTexts(const ScopedLogCapture& log);

// A watchdog of the calling thread, registered for the lifetime of the
// object, whose expiries are counted.
class CountedWatchdog {
 public:
  explicit CountedWatchdog(int64_t timeout_ns);
  ~CountedWatchdog();
  CountedWatchdog(const CountedWatchdog&) = delete;
  CountedWatchdog& operator=(const CountedWatchdog&) = delete;

  Watchdog& watchdog() { return watchdog_; }
  int calls() const { return calls_.load(); }
  void set_feed_in_callback(bool feed) { feed_in_callback_ = feed; }
  // Last alive `ago_ns` before the time the next scan will use.
  void AliveAgo(int64_t ago_ns);

 private:
  Watchdog watchdog_;
  std::atomic<int> calls_{0};
  bool feed_in_callback_ = false;
};

}  // namespace qel_testing

#endif  // TESTING_THREAD_FIXTURES_H_
