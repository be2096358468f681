#include "base/per_thread.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>  // NOLINT: plain threads exercise the slots directly
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "testing/emulation.h"

namespace {

// Runs `body` on a new plain thread with a fixed stack size, so that
// successive threads reuse the same stack pages, and waits for it.
template <typename Body>
void RunOnThread(Body body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t handle;
  ASSERT_EQ(pthread_create(
                &handle, &attr,
                [](void* arg) -> void* {
                  (*static_cast<Body*>(arg))();
                  return nullptr;
                },
                &body),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(handle, nullptr);
}

ABSL_CONST_INIT PerThread::Key counted_key{0};
std::atomic<int> counted_destructions{0};
void CountDestruction(void*) { ++counted_destructions; }

PerThread::Key& CountedKey() {
  if (counted_key.load() == 0) {
    PerThread::RegisterKey(&counted_key, &CountDestruction);
  }
  return counted_key;
}

TEST(PerThread, RegisteringAKeyTwiceAssignsOneSlot) {
  static PerThread::Key key{0};
  static PerThread::Key other{0};
  PerThread::RegisterKey(&key, nullptr);
  const int32_t offset = key.load();
  EXPECT_GT(offset, 0);
  EXPECT_EQ(offset % 8, 0);
  EXPECT_LT(offset, PerThread::kPerThreadSlots * 8);
  PerThread::RegisterKey(&key, &CountDestruction);
  EXPECT_EQ(key.load(), offset);
  PerThread::RegisterKey(&other, nullptr);
  EXPECT_EQ(other.load(), offset + 8);
}

TEST(PerThread, GetCreatesNothingAndGetSlotStartsZeroed) {
  PerThread::Key& key = CountedKey();
  void* before = reinterpret_cast<void*>(1);
  void* slot_value = reinterpret_cast<void*>(1);
  void* after = nullptr;
  RunOnThread([&] {
    before = PerThread::Get(key);
    void** slot = PerThread::GetSlot(key);
    slot_value = *slot;
    *slot = &before;
    after = PerThread::Get(key);
    *slot = nullptr;
  });
  EXPECT_EQ(before, nullptr);
  EXPECT_EQ(slot_value, nullptr);
  EXPECT_EQ(after, &before);
}

TEST(PerThread, SlotsArePrivateToEachThread) {
  PerThread::Key& key = CountedKey();
  absl::Notification stored;
  absl::Notification checked;
  void* seen_by_other = reinterpret_cast<void*>(1);
  std::thread owner([&] {
    int mine = 0;
    *PerThread::GetSlot(key) = &mine;
    stored.Notify();
    checked.WaitForNotification();
    *PerThread::GetSlot(key) = nullptr;
  });
  stored.WaitForNotification();
  std::thread other([&] { seen_by_other = *PerThread::GetSlot(key); });
  other.join();
  checked.Notify();
  owner.join();
  EXPECT_EQ(seen_by_other, nullptr);
}

TEST(PerThread, FiftySequentialThreadsEachFindTheirSlotsEmpty) {
  PerThread::Key& key = CountedKey();
  const int before = counted_destructions.load();
  int dirty = 0;
  for (int i = 0; i < 50; ++i) {
    RunOnThread([&] {
      void** slot = PerThread::GetSlot(key);
      if (*slot != nullptr) ++dirty;
      *slot = &dirty;
    });
  }
  EXPECT_EQ(dirty, 0);
  EXPECT_EQ(counted_destructions.load() - before, 50);
}

// Destructors that store into other slots: a higher slot is destroyed in the
// same pass, a lower one in the next, and after four passes nothing runs.
ABSL_CONST_INIT PerThread::Key low_key{0};
ABSL_CONST_INIT PerThread::Key high_key{0};
std::vector<char> destroyed;  // 'l' or 'h', in call order, with the pass
int restores_left = 0;

void DestroyLow(void*);
void DestroyHigh(void* value) {
  destroyed.push_back('h');
  if (restores_left > 0) {
    --restores_left;
    *PerThread::GetSlot(low_key) = value;
  }
}
void DestroyLow(void* value) {
  destroyed.push_back('l');
  if (restores_left > 0) {
    --restores_left;
    *PerThread::GetSlot(high_key) = value;
  }
}

TEST(PerThread, DestructorPasses) {
  PerThread::RegisterKey(&low_key, &DestroyLow);
  PerThread::RegisterKey(&high_key, &DestroyHigh);
  ASSERT_LT(low_key.load(), high_key.load());
  struct Case {
    const char* name;
    bool start_low;
    int restores;
    std::vector<char> expected;
  };
  const Case kCases[] = {
      // low stores high: destroyed later in the same pass.
      {"low to high", true, 1, {'l', 'h'}},
      // high stores low: destroyed in the next pass.
      {"high to low", false, 1, {'h', 'l'}},
      // Each pass destroys low then high; the fifth store stays.
      {"endless chain", true, 100, {'l', 'h', 'l', 'h', 'l', 'h', 'l', 'h'}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    destroyed.clear();
    restores_left = c.restores;
    int value = 0;
    RunOnThread([&] {
      *PerThread::GetSlot(c.start_low ? low_key : high_key) = &value;
    });
    EXPECT_EQ(destroyed, c.expected);
  }
}

TEST(PerThread, ForkedChildThreadFindsItsSlotsEmpty) {
  if (qel_testing::UnderUserModeEmulation()) {
    GTEST_SKIP() << "user-mode emulation: the emulator cannot start a thread "
                    "in the child of a multi-threaded fork";
  }
#if defined(__SANITIZE_THREAD__)
  // The child's thread reuses the thread id of a parent thread that was
  // alive at fork time, which the race detector's thread table refuses.
  GTEST_SKIP() << "threads after a multi-threaded fork are not supported by "
                  "the race detector";
#endif
  PerThread::Key& key = CountedKey();
  // A thread of the parent that is alive at fork time: its stack is reused
  // by the child's next thread of the same size.
  absl::Notification stored;
  absl::Notification release;
  int marker = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  struct Args {
    PerThread::Key* key;
    int* marker;
    absl::Notification* stored;
    absl::Notification* release;
  } args{&key, &marker, &stored, &release};
  auto body = [](void* arg) -> void* {
    auto* a = static_cast<Args*>(arg);
    *PerThread::GetSlot(*a->key) = a->marker;
    if (a->stored != nullptr) {
      a->stored->Notify();
      a->release->WaitForNotification();
      *PerThread::GetSlot(*a->key) = nullptr;
      return nullptr;
    }
    return nullptr;
  };
  pthread_t parent_thread;
  ASSERT_EQ(pthread_create(&parent_thread, &attr, body, &args), 0);
  stored.WaitForNotification();

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Same start routine and stack size, so the lookup runs on the same
    // stack page as the parent's thread did.
    struct ChildArgs {
      PerThread::Key* key;
      void* found;
    } child_args{&key, reinterpret_cast<void*>(1)};
    auto probe = [](void* arg) -> void* {
      auto* a = static_cast<ChildArgs*>(arg);
      a->found = *PerThread::GetSlot(*a->key);
      *PerThread::GetSlot(*a->key) = nullptr;
      return nullptr;
    };
    pthread_t probe_thread;
    if (pthread_create(&probe_thread, &attr, probe, &child_args) != 0) _exit(3);
    pthread_join(probe_thread, nullptr);
    _exit(child_args.found == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  release.Notify();
  pthread_join(parent_thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's thread found a slot "
                                       "of the parent's thread";
}

TEST(PerThreadDeathTest, TooManyKeysIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static PerThread::Key keys[PerThread::kPerThreadSlots];
        for (PerThread::Key& key : keys) PerThread::RegisterKey(&key, nullptr);
      },
      "next_free_key < kPerThreadSlots.*too many PerThread keys in use");
}

}  // namespace
