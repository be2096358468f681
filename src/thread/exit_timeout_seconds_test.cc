/*
 * Checks the load-time default of the exit timeout under several environments. Since the value is
 * fixed once the process has loaded, EnvironmentCases starts this same binary again for each case
 * and lets the child run only the first test, which compares the flag with the child's own
 * environment. The parent then judges the child by its exit status and standard error.
 */
#include "thread/exit_timeout_seconds.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;

TEST(ExitTimeout, IsReadFromTheEnvironmentAtLoad) {
  const char* value = getenv("OMBLEX_EXIT_TIMEOUT_SECONDS");
  const int32_t expected =
      value != nullptr ? atoi(value)
                       : (getenv("VORN_TASK_HANDLE") != nullptr ? 180 : 30);
  EXPECT_EQ(FLAGS_exit_timeout_seconds, expected);
  // The environment has to set the flag's default, not just its current value.
  EXPECT_EQ(absl::FindCommandLineFlag("exit_timeout_seconds")->DefaultValue(),
            absl::StrCat(expected));
}

// Runs this test binary's load-time check in a new process with `env` added;
// returns its exit status and standard error.
std::pair<int, std::string> RunExitTimeoutCheck(
    const std::vector<std::string>& env) {
  std::vector<std::string> strings = {
      "exit_timeout_seconds_test",
      "--gtest_filter=ExitTimeout.IsReadFromTheEnvironmentAtLoad"};
  std::vector<char*> argv;
  // argv points into the strings, so that vector must not change until the child has been spawned.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The lengths 28 and 17 include the '=', so only exact names match. Dropping both variables
    // keeps the parent's own settings from deciding a case.
    if (strncmp(*e, "OMBLEX_EXIT_TIMEOUT_SECONDS=", 28) != 0 &&
        strncmp(*e, "VORN_TASK_HANDLE=", 17) != 0) {
      env_strings.push_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, "pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr,
                              argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading; otherwise read would never see end of
  // file, even after the child exits.
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  // Reading to the end before waitpid keeps a child with much output from blocking on a full pipe
  // while the parent waits for it.
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  // Checked only after the pipe is closed, so a failed spawn leaks no descriptor. There is no
  // child to wait for in that case.
  if (err != 0) return {-1, "spawn"};
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and yields -1, which matches none of the cases.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ExitTimeout, EnvironmentCases) {
  struct Case {
    std::vector<std::string> env;
    int exit_status;
    std::string error;
  };
  // The first three children expect 30, 180 and 45 and exit with 0 when their own test passes. A
  // failed test would also exit with 1, so the last case needs the message to prove that parsing
  // ended the load.
  const Case kCases[] = {
      {{}, 0, ""},
      {{"VORN_TASK_HANDLE="}, 0, ""},
      {{"OMBLEX_EXIT_TIMEOUT_SECONDS=45"}, 0, ""},
      {{"OMBLEX_EXIT_TIMEOUT_SECONDS=abc"},
       1,
       "ERROR: error parsing env variable 'OMBLEX_EXIT_TIMEOUT_SECONDS' with "
       "value 'abc'\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env.empty() ? "none" : c.env[0]);
    auto [status, output] = RunExitTimeoutCheck(c.env);
    EXPECT_EQ(status, c.exit_status) << output;
    EXPECT_THAT(output, HasSubstr(c.error));
  }
}

}  // namespace
