#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_metrics_library.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace {

using ::testing::HasSubstr;

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A joined thread may linger in /proc for a moment after the join (longer
// under user-mode emulation).
bool AwaitThreadCount(int expected) {
  return qel_testing::WaitFor([&] { return ThreadCount() == expected; },
                              absl::Seconds(2));
}

// The count before a test. A first thread is started and joined beforehand:
// some runtimes (ThreadSanitizer's) add a helper thread of their own then.
// The count is taken once that thread has left /proc.
int BaselineThreadCount() {
  pid_t tid = 0;
  std::thread([&tid] { tid = gettid(); }).join();
  const std::string task = absl::StrCat("/proc/self/task/", tid);
  const absl::Time deadline = absl::Now() + absl::Seconds(2);
  while (access(task.c_str(), F_OK) == 0 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  return ThreadCount();
}

TEST(QelCapiMetricsReader, CreateAndDestroyReturnZeroAndLeaveNoThread) {
  if (!qel_testing::RunInChildWithMetricsLibrary(
          qel_testing::FakeMetricsLibrary::kFull)) {
    return;
  }
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  const int threads = BaselineThreadCount();
  ASSERT_GT(threads, 0);

  QelReaderHandle first = nullptr;
  QelReaderHandle second = nullptr;
  ASSERT_EQ(QelCapi_CreateMetricsReader(&first), kQelCapiOk);
  ASSERT_EQ(QelCapi_CreateMetricsReader(&second), kQelCapiOk);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(ThreadCount(), threads + 2);  // one processor thread each
  EXPECT_EQ(state->live_loggers, 2);

  EXPECT_EQ(QelCapi_DestroyMetricsReader(first), kQelCapiOk);
  EXPECT_TRUE(AwaitThreadCount(threads + 1));
  EXPECT_EQ(QelCapi_DestroyMetricsReader(second), kQelCapiOk);
  EXPECT_TRUE(AwaitThreadCount(threads)) << ThreadCount() << " threads";
  EXPECT_EQ(state->live_loggers, 0);
}

TEST(QelCapiMetricsReader, NullArgumentsAreInvalidAndLogOneError) {
  qel_testing::ScopedLogCapture capture;
  EXPECT_EQ(QelCapi_CreateMetricsReader(nullptr), kQelCapiInvalidArgument);
  EXPECT_EQ(QelCapi_DestroyMetricsReader(nullptr), kQelCapiInvalidArgument);
  auto records = capture.android_records();
  ASSERT_EQ(records.size(), 2u);
  for (const qel_testing::AndroidRecord& record : records) {
    EXPECT_EQ(record.priority, ANDROID_LOG_ERROR);
    EXPECT_THAT(record.text, HasSubstr("INVALID_ARGUMENT"));
  }
}

TEST(QelCapiMetricsReader, FailedCreateLeavesNothingBehindAndOutUntouched) {
  if (!qel_testing::RunInChildWithMetricsLibrary(
          qel_testing::FakeMetricsLibrary::kFull)) {
    return;
  }
  QelFakeMetricsState* state = qel_testing::FakeMetricsState();
  ASSERT_NE(state, nullptr);
  qel_testing::ScopedLogCapture capture;
  // One good round and one logged failure first: the sanitizers' type
  // checks then hit their caches and need no descriptor of their own while
  // the limit is low.
  QelReaderHandle good = nullptr;
  ASSERT_EQ(QelCapi_CreateMetricsReader(&good), kQelCapiOk);
  ASSERT_EQ(QelCapi_DestroyMetricsReader(good), kQelCapiOk);
  ASSERT_EQ(QelCapi_DestroyMetricsReader(nullptr), kQelCapiInvalidArgument);
  const int threads = BaselineThreadCount();
  capture.Clear();

  // Descriptors run out: the lowest free one becomes the limit, so the
  // processor's epoll set cannot be made.
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit exhausted = saved;
  exhausted.rlim_cur = lowest_free;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  int dummy = 0;
  QelReaderHandle out = &dummy;
  const int code = QelCapi_CreateMetricsReader(&out);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(code, kQelCapiError);
  EXPECT_EQ(out, &dummy);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(state->live_loggers, 0);
  std::vector<qel_testing::CapturedLog> errors =
      capture.EntriesContaining("epoll_create failed with errno");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
}

}  // namespace
