#include "testing/fake_metrics_library.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qel_testing {
namespace {

constexpr char kChildVariable[] = "QEL_TEST_METRICS_CHILD";
constexpr char kMarkerVariable[] = "QEL_TEST_METRICS_CHILD_MARKER";

std::string CurrentTestName() {
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  return absl::StrCat(info->test_suite_name(), ".", info->name());
}

}  // namespace

std::string FakeMetricsLibraryDir(FakeMetricsLibrary variant) {
  const char* name = "none";
  switch (variant) {
    case FakeMetricsLibrary::kNone:
      name = "none";
      break;
    case FakeMetricsLibrary::kFull:
      name = "full";
      break;
    case FakeMetricsLibrary::kNoOptional:
      name = "no_optional";
      break;
    case FakeMetricsLibrary::kCountersOnly:
      name = "counters_only";
      break;
    case FakeMetricsLibrary::kMissingRequired:
      name = "missing_required";
      break;
  }
  return absl::StrCat(QEL_FAKE_METRICS_ROOT, "/", name);
}

bool RunInChildWithMetricsLibrary(FakeMetricsLibrary variant) {
  const std::string test = CurrentTestName();
  const std::string dir = FakeMetricsLibraryDir(variant);
  const char* child = std::getenv(kChildVariable);
  if (child != nullptr && test == child) {
    const char* marker = std::getenv(kMarkerVariable);
    if (marker != nullptr) {
      if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
    }
    return true;
  }

  const ScopedTempDir marker_dir("qel_metrics_child");
  if (marker_dir.path().empty()) return false;
  const std::string marker = marker_dir.PathOf("ran");

  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    absl::string_view item(*entry);
    if (absl::StartsWith(item, "LD_LIBRARY_PATH=") ||
        absl::StartsWith(item, absl::StrCat(kChildVariable, "=")) ||
        absl::StartsWith(item, absl::StrCat(kMarkerVariable, "="))) {
      continue;
    }
    env_strings.emplace_back(item);
  }
  env_strings.push_back(absl::StrCat("LD_LIBRARY_PATH=", dir));
  env_strings.push_back(absl::StrCat(kChildVariable, "=", test));
  env_strings.push_back(absl::StrCat(kMarkerVariable, "=", marker));
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = absl::StrCat("--gtest_filter=", test);
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};

  pid_t pid = 0;
  int spawn_error = posix_spawn(&pid, exe.c_str(), nullptr, nullptr,
                                argv.data(), envp.data());
  EXPECT_EQ(spawn_error, 0);
  if (spawn_error != 0) return false;
  int wait_status = 0;
  EXPECT_EQ(waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      << "the child run of " << test << " failed (status " << wait_status
      << "); its output is above";
  EXPECT_EQ(access(marker.c_str(), F_OK), 0)
      << "the child did not run " << test;
  return false;
}

QelFakeMetricsState* FakeMetricsState() {
  void* library = dlopen("qel_metrics_logger.so", RTLD_NOW);
  if (library == nullptr) return nullptr;
  using StateFn = QelFakeMetricsState* (*)();
  auto state =
      reinterpret_cast<StateFn>(dlsym(library, "QelFakeMetrics_State"));
  return state == nullptr ? nullptr : state();
}

std::vector<QelFakeMetricsCall> FakeMetricsCalls(
    const QelFakeMetricsState& state, int function) {
  const uint32_t count = state.call_count;
  const uint32_t first = count > QEL_FAKE_METRICS_MAX_CALLS
                             ? count - QEL_FAKE_METRICS_MAX_CALLS
                             : 0;
  std::vector<QelFakeMetricsCall> calls;
  for (uint32_t i = first; i < count; ++i) {
    const QelFakeMetricsCall& call =
        state.calls[i % QEL_FAKE_METRICS_MAX_CALLS];
    if (function < 0 || call.function == function) calls.push_back(call);
  }
  return calls;
}

}  // namespace qel_testing
