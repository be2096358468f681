#include "testing/run_in_child.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qel_testing {
namespace {

constexpr char kChildVariable[] = "QEL_TEST_CHILD";
constexpr char kMarkerVariable[] = "QEL_TEST_CHILD_MARKER";

std::string CurrentTestName() {
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  return absl::StrCat(info->test_suite_name(), ".", info->name());
}

}  // namespace

bool RunInChildWithLibraryPath(const std::string& library_path) {
  const std::string test = CurrentTestName();
  const char* child = std::getenv(kChildVariable);
  if (child != nullptr && test == child) {
    // A filter that matches nothing passes too: the marker tells the parent
    // that the test did run.
    const char* marker = std::getenv(kMarkerVariable);
    if (marker != nullptr) {
      if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
    }
    return true;
  }

  const ScopedTempDir marker_dir("qel_test_child");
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
  env_strings.push_back(absl::StrCat("LD_LIBRARY_PATH=", library_path));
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

}  // namespace qel_testing
