/*
 * Checks that the exit hook keeps errno and that each hook notifies a scheduler once. One test
 * runs with no scheduling state on the thread. The other publishes a record owned by a counting
 * scheduler, calls the hooks around a pretend system call and reads the counters.
 */
#include <cerrno>
#include <thread>

#include "absl/synchronization/internal/kernel_timeout.h"
#include "base/scheduling/scheduling_state.h"
#include "gtest/gtest.h"
#include "perfetto/ext/base/platform.h"

namespace {

using ::base::scheduling::AttachSchedulingState;
using ::base::scheduling::CurrentSchedulingState;
using ::base::scheduling::SchedulingRecord;
using ::base::scheduling::SchedulingState;
using ::perfetto::base::platform::AfterMaybeBlockingSyscall;
using ::perfetto::base::platform::BeforeMaybeBlockingSyscall;

TEST(TracingPlatformHooks, WithoutSchedulerChangeNothing) {
  errno = EAGAIN;
  BeforeMaybeBlockingSyscall();
  errno = EINTR;
  AfterMaybeBlockingSyscall();
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(CurrentSchedulingState(), nullptr);
}

// Counts the blocking notifications of its one record; clobbers errno the
// way a scheduler's own system calls would.
class CountingScheduler : public ::base::scheduling::Scheduler,
                          public ::base::scheduling::Slot {
 public:
  // A blocking region only notifies: giving up the thread here, or waking a record below, fails
  // the test.
  bool Reschedule(SchedulingRecord*, bool,
                  absl::synchronization_internal::KernelTimeout) override {
    ADD_FAILURE() << "no reschedule expected";
    return true;
  }
  void Wake(SchedulingRecord*) override { ADD_FAILURE() << "no wake expected"; }
  void BlockingBegan(SchedulingRecord* r) override {
    EXPECT_EQ(r, &record);
    ++began;
    errno = EIO;
  }
  void BlockingEnded(SchedulingRecord* r) override {
    EXPECT_EQ(r, &record);
    ++ended;
    errno = EIO;
  }
  Slot* slot() { return this; }
  ::base::scheduling::Scheduler* scheduler() override { return this; }

  SchedulingRecord record;
  int began = 0;
  int ended = 0;
};

TEST(TracingPlatformHooks, OnAManagedThreadBracketABlockingRegion) {
  CountingScheduler scheduler;
  std::thread thread([&] {
    SchedulingState* state = AttachSchedulingState();
    // The slot is filled in before the record is published, because the record leads to its
    // scheduler through it.
    scheduler.record.managing_slot_object = scheduler.slot();
    state->scheduling_record.store(&scheduler.record);
    BeforeMaybeBlockingSyscall();
    EXPECT_EQ(scheduler.began, 1);
    EXPECT_EQ(state->blocking_depth, 1);
    errno = ETIMEDOUT;  // what the system call left
    AfterMaybeBlockingSyscall();
    // BlockingEnded left EIO in errno, so this holds only if the exit hook puts the earlier value
    // back.
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(scheduler.ended, 1);
    EXPECT_EQ(state->blocking_depth, 0);
    // The record lives on the test's stack, so the state drops its pointer before the thread ends.
    state->scheduling_record.store(nullptr);
  });
  thread.join();
}

}  // namespace
