/*
 * Checks how command-line arguments become an Options, and how the trace file a run will write is
 * claimed. The parsing tests share one helper that builds an argv, then look at the stored fields
 * or at the code and wording of the refusal. The file tests work on real files in a temporary
 * directory and compare the path that the opened file reports. Messages are matched by fragments,
 * so a reworded refusal or help text has to be changed here too.
 */
#include "tools/qel_simulator_args.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace qel_simulator {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using FillPolicy = perfetto_service::TracingSession::FillPolicy;

// Lays out an argv with the program name first and then pointers into the strings of `args`. The
// strings are taken by value because argv needs writable characters, and they outlive the
// ParseArgs call. No null pointer ends the array, so argc is its bound.
absl::Status Parse(std::vector<std::string> args, Options* options) {
  std::vector<char*> argv = {const_cast<char*>("qel_simulator")};
  for (std::string& arg : args) argv.push_back(arg.data());
  return ParseArgs(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(ParseArgsTest, TakesEveryArgumentInItsRange) {
  const Options defaults;
  EXPECT_EQ(defaults.fill_policy, FillPolicy::kRingBuffer);
  EXPECT_GT(defaults.clear_period_ms, 0u);
  EXPECT_GE(defaults.buffer_kb, 1024u);
  Options options;
  // Most numbers here are the top of their range, so a limit lowered by mistake fails. The seed is
  // 2^64 - 1, which neither a signed 64-bit integer nor a double could hold exactly. Two arguments
  // come twice: discard and then ring must leave ring, and 0 and then 86400000 must leave
  // 86400000.
  ASSERT_TRUE(Parse({"--duration=86400", "--trace=t.pftrace", "--rate=1e6",
                     "--seed=18446744073709551615", "--buffer-kb=4194304",
                     "--fill-policy=discard", "--clear-period-ms=0",
                     "--fill-policy=ring", "--clear-period-ms=86400000",
                     "--file-write-period-ms=86400000", "--quiet", "--no-mcu"},
                    &options)
                  .ok());
  EXPECT_EQ(options.duration_s, 86400);
  EXPECT_EQ(options.trace_path, "t.pftrace");
  EXPECT_EQ(options.rate, 1e6);
  EXPECT_EQ(options.seed, 18446744073709551615u);
  EXPECT_EQ(options.buffer_kb, 4194304u);
  EXPECT_EQ(options.fill_policy, FillPolicy::kRingBuffer);  // the last given
  EXPECT_EQ(options.clear_period_ms, 86400000u);
  EXPECT_EQ(options.file_write_period_ms, 86400000u);
  EXPECT_TRUE(options.quiet);
  EXPECT_FALSE(options.mcu);

  // The faults mode still takes a duration, here a fraction of a second, and --quiet.
  Options faults;
  ASSERT_TRUE(Parse({"--faults", "--duration=0.5", "--quiet"}, &faults).ok());
  EXPECT_TRUE(faults.faults);
  EXPECT_EQ(faults.duration_s, 0.5);
}

// Each refusal names the argument as given and what it takes.
TEST(ParseArgsTest, RefusesAValueThatCannotDescribeARunNamingIt) {
  struct Case {
    std::vector<std::string> args;
    const char* accepted;  // in the message after the argument
  };
  // NaN compares false with both ends of a range, so a check that merely looks for values outside
  // the bounds would let it through. 18446744073709551616 is 2^64, one more than the largest seed.
  // 18014398509481984 is 2^54, and 1024 times that is 2^64, which wraps to 0 in 64-bit arithmetic,
  // so the limit has to be applied before any conversion to bytes.
  const Case kCases[] = {
      {{"--duration=nan"}, "more than 0 and at most 86400"},
      {{"--duration=-nan"}, "more than 0 and at most 86400"},
      {{"--duration=inf"}, "more than 0 and at most 86400"},
      {{"--duration=1e9"}, "more than 0 and at most 86400"},
      {{"--duration=0"}, "more than 0 and at most 86400"},
      {{"--duration=three"}, "more than 0 and at most 86400"},
      {{"--rate=nan"}, "more than 0 and at most 1000000"},
      {{"--rate=inf"}, "more than 0 and at most 1000000"},
      {{"--rate=9e9"}, "more than 0 and at most 1000000"},  // no period
      {{"--rate=-1"}, "more than 0 and at most 1000000"},
      {{"--seed=-1"}, "from 0 to 18446744073709551615"},
      {{"--seed=18446744073709551616"}, "from 0 to 18446744073709551615"},
      {{"--buffer-kb=0"}, "from 1 to 4194304"},
      {{"--buffer-kb=-1"}, "from 1 to 4194304"},
      {{"--buffer-kb=18014398509481984"}, "from 1 to 4194304"},
      {{"--fill-policy=wrap"}, "ring or discard"},
      {{"--clear-period-ms=-5"}, "from 0 (none) to 86400000"},
      {{"--clear-period-ms=x"}, "from 0 (none) to 86400000"},
      {{"--clear-period-ms=86400001"}, "from 0 (none) to 86400000"},
      {{"--file-write-period-ms=-1"}, "from 0 (only at the end) to 86400000"},
      {{"--file-write-period-ms=x"}, "from 0 (only at the end) to 86400000"},
      {{"--file-write-period-ms=86400001"},
       "from 0 (only at the end) to 86400000"},
      {{"--trace="}, "the path of the trace file"},
      {{"--bogus"}, ""},
      {{"--quiet=1"}, ""},
      {{"--duration"}, "takes a value: --duration=..."},
      {{"--trace"}, "takes a value: --trace=..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    Options options;
    const absl::Status parsed = Parse(c.args, &options);
    EXPECT_EQ(parsed.code(), absl::StatusCode::kInvalidArgument);
    // The argument has to be quoted as typed, value included: `--rate=9e9` and not a reformatted
    // number.
    EXPECT_THAT(parsed.message(), HasSubstr(c.args.back()));
    EXPECT_THAT(parsed.message(), HasSubstr(c.accepted));
  }
}

TEST(ParseArgsTest, FaultsRefusesWhatItWouldIgnore) {
  for (const char* arg :
       {"--trace=t.pftrace", "--rate=100", "--seed=2", "--buffer-kb=64",
        "--fill-policy=discard", "--clear-period-ms=10",
        "--file-write-period-ms=10", "--no-mcu"}) {
    SCOPED_TRACE(arg);
    // Both orders are tried because a check made while one argument is being read would miss a
    // --faults that comes after it.
    for (const auto& args : {std::vector<std::string>{"--faults", arg},
                             std::vector<std::string>{arg, "--faults"}}) {
      Options options;
      const absl::Status parsed = Parse(args, &options);
      EXPECT_EQ(parsed.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(parsed.message(), HasSubstr(arg));
      EXPECT_THAT(parsed.message(), HasSubstr("--faults"));
    }
  }
}

TEST(ParseArgsTest, HelpStatesDefaultsRangesAndSignals) {
  const Options defaults;
  Options options;
  ASSERT_TRUE(Parse({"--help"}, &options).ok());
  EXPECT_TRUE(options.help);
  const std::string help = Help();
  // The expected figures come from a fresh Options, so a default changed in the struct but not in
  // the help fails here.
  EXPECT_THAT(help, HasSubstr(absl::StrCat("(", defaults.buffer_kb, ")")));
  EXPECT_THAT(help, HasSubstr(absl::StrCat("(", defaults.clear_period_ms,
                                           "; 0: none)")));
  EXPECT_THAT(help, HasSubstr("ring, the default"));
  // The default is pinned as a number because the next expectation spells out 5000 in the help
  // text.
  EXPECT_EQ(defaults.file_write_period_ms, 5000u);
  EXPECT_THAT(help, HasSubstr("(5000; 0: only at the end)"));
  EXPECT_THAT(help, HasSubstr("A ring keeps its tracks' descriptors"));
  // The first fragment contains the line break and indentation of the help's layout, so rewrapping
  // that paragraph means editing it as well.
  for (const char* range :
       {"at\n                        most 86400", "at most 1000000",
        "1 to 4194304", "0 to 86400000", "0 to 18446744073709551615"}) {
    EXPECT_THAT(help, HasSubstr(range));
  }
  EXPECT_THAT(help, HasSubstr("SIGTERM or SIGHUP ends"));
  EXPECT_THAT(help, HasSubstr("SIGINT is the library's"));
  EXPECT_THAT(help, HasSubstr("2 for a bad argument"));
}

TEST(TraceFileTest, RefusesAPathThatCannotWorkGivingTheSystemsReason) {
  const qel_testing::ScopedTempDir dir("qel_simulator_args_test");
  const std::string file = dir.PathOf("file");
  // The temporary stream closes at the end of the statement, so the file exists before the table
  // uses it as though it were a directory.
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    const char* reason;  // "": any
  };
  const Case kCases[] = {
      {"", "an empty path"},
      {dir.PathOf("missing/trace.pftrace"), "No such file or directory"},
      {absl::StrCat(file, "/trace.pftrace"), "is not a directory"},
      {dir.path(), "Is a directory"},
      {"/dev/null", "not a regular file"},
      // No file can be made there, whoever runs the test.
      {"/proc/qel_simulator_args_test.pftrace", ""},
      {"/sys/qel_simulator_args_test.pftrace", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const absl::StatusOr<TraceFile> trace = TraceFile::Open(c.path);
    ASSERT_FALSE(trace.ok());
    EXPECT_EQ(trace.status().code(), absl::StatusCode::kInvalidArgument);
    // The message must start with the path as it was given, not with a resolved form of it.
    EXPECT_THAT(std::string(trace.status().message()),
                StartsWith(absl::StrCat("--trace=", c.path, ": ")));
    EXPECT_THAT(trace.status().message(), HasSubstr(c.reason));
  }
  // Refusing a path in a missing directory must not create that directory on the way.
  EXPECT_EQ(access(dir.PathOf("missing").c_str(), F_OK), -1);
}

TEST(TraceFileTest, OneRunAtATimeHoldsAFile) {
  const qel_testing::ScopedTempDir dir("qel_simulator_args_test");
  const std::string path = dir.PathOf("trace.pftrace");
  std::ofstream(path) << "an earlier trace";
  {
    absl::StatusOr<TraceFile> first = TraceFile::Open(path);
    ASSERT_TRUE(first.ok()) << first.status();
    // The temporary directory may itself be reached through a symbolic link, so the expectation is
    // resolved in the same way before comparing.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), resolved), nullptr);
    EXPECT_EQ(first->path(), resolved);
    // The second open comes from the same process and must still be refused. A lock owned by the
    // process, such as a POSIX fcntl record lock, would let it through; one tied to the open file,
    // as flock gives, does not.
    const absl::StatusOr<TraceFile> second = TraceFile::Open(path);
    // A busy file has a code of its own, unlike the InvalidArgument of a path that cannot work.
    EXPECT_EQ(second.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_THAT(second.status().message(), HasSubstr("another run"));
    EXPECT_THAT(second.status().message(), HasSubstr(path));
    // Moved, the lock stays held.
    const TraceFile moved = std::move(*first);
    EXPECT_FALSE(TraceFile::Open(path).ok());
  }
  // Both `moved` and the moved-from `first` are gone by now, so the lock must be free again.
  EXPECT_TRUE(TraceFile::Open(path).ok());
  // Opening leaves the bytes for the session to replace.
  std::stringstream bytes;
  // Two opens have succeeded and two were refused by this point; truncation in one of them would
  // have emptied the file.
  bytes << std::ifstream(path).rdbuf();
  EXPECT_EQ(bytes.str(), "an earlier trace");
}

TEST(TraceFileTest, ARelativePathIsNamedInFull) {
  const qel_testing::ScopedTempDir dir("qel_simulator_args_test");
  // A descriptor for the old working directory lets fchdir return to it without needing its path.
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const absl::StatusOr<TraceFile> trace = TraceFile::Open("trace.pftrace");
  // The working directory belongs to the whole process, so it is put back before the assertion on
  // `trace`, which could leave the test early.
  ASSERT_EQ(fchdir(cwd), 0);
  close(cwd);
  ASSERT_TRUE(trace.ok()) << trace.status();
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.PathOf("trace.pftrace").c_str(), resolved), nullptr);
  // The stored path is absolute, so it still names the file after the directory has changed back.
  EXPECT_EQ(trace->path(), resolved);
}

}  // namespace
}  // namespace qel_simulator
