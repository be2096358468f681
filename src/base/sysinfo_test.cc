/*
 * Runs the three readers against files of known content and against the real /proc.
 * ScopedFakeProcfs supplies the files for the size and missing-file cases, which need exact bytes.
 * The tests without it read the test process's own entries through pid 0. Death tests cover the
 * argument checks, which end the process instead of returning -1.
 */
#include "base/sysinfo.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_procfs.h"

namespace {

using ::testing::HasSubstr;

constexpr char kTwentyBytes[] = "0123456789abcdefghij";

// The sizes surround the 20-byte content: 20 fills the buffer and costs the last byte, 21 is the
// first size that keeps everything, and 1 leaves room for the terminator alone.
TEST(ReadProcFileToBuffer, KeepsTextTerminatedWithinTheBuffer) {
  qel_testing::ScopedFakeProcfs procfs;
  procfs.WriteFile("proc/7/status", kTwentyBytes);
  struct Case {
    size_t size;
    ssize_t result;
    const char* text;
  };
  const Case kCases[] = {
      {8, 7, "0123456"},
      {20, 19, "0123456789abcdefghi"},  // a full buffer
                                        // loses its
                                        // last byte
      {21, 20, kTwentyBytes},
      {64, 20, kTwentyBytes},
      {1, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    // One byte more than the largest size in the table, so that buffer[c.size] exists for 64 too.
    char buffer[65];
    memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(ReadProcFileToBuffer("/proc/%d/status", 7, c.size, buffer),
              c.result);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], 'Z');  // nothing written past the size
  }
}

TEST(ReadProcFileToBuffer, MissingFileGivesMinusOneAndEmptyText) {
  qel_testing::ScopedFakeProcfs procfs;
  char buffer[16] = "stale";
  EXPECT_EQ(ReadProcFileToBuffer("/proc/%d/stack", 9, sizeof(buffer), buffer),
            -1);
  EXPECT_STREQ(buffer, "");
}

TEST(ReadProcFileToString, CutsToWhatWasRead) {
  qel_testing::ScopedFakeProcfs procfs;
  procfs.WriteFile("proc/3/stack", kTwentyBytes);
  // The old content must vanish in each call: the string is replaced, not appended to, and a
  // failure empties it.
  std::string out = "old";
  EXPECT_EQ(ReadProcFileToString("/proc/%d/stack", 3, 1024, &out), 20);
  EXPECT_EQ(out, kTwentyBytes);
  EXPECT_EQ(ReadProcFileToString("/proc/%d/stack", 3, 5, &out), 5);
  EXPECT_EQ(out, "01234");
  EXPECT_EQ(ReadProcFileToString("/proc/%d/stack", 4, 1024, &out), -1);
  EXPECT_EQ(out, "");
}

TEST(ReadProcFile, OwnProcessByPidZero) {
  std::string status;
  ASSERT_GT(ReadProcFileToString("/proc/%d/status", 0, 8192, &status), 0);
  // The newline before "Pid:" keeps the "PPid:" line, which holds the parent's id, from matching.
  EXPECT_THAT(status, HasSubstr(absl::StrCat("\nPid:\t", getpid(), "\n")));
}

TEST(ReadProcFile, ErrorsGiveMinusOne) {
  char buffer[16];
  // A directory opens but cannot be read.
  EXPECT_EQ(ReadProcFile("/proc/%d", 0, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(ReadProcFile("/proc/%d/no-such-file", 0, buffer, sizeof(buffer)),
            -1);
}

TEST(ReadProcFileDeathTest, NullArgumentsStopTheProcess) {
  char buffer[4];
  EXPECT_DEATH(ReadProcFileToBuffer("/proc/%d/stat", 0, 4, nullptr),
               "Check buf != nullptr failed: buf cannot be null");
  // The buffer is valid here because buf is checked before max_size; a null one would stop at the
  // other message.
  EXPECT_DEATH(ReadProcFileToBuffer("/proc/%d/stat", 0, 0, buffer),
               "Check max_size > 0 failed: max_size must be > 0");
  EXPECT_DEATH(ReadProcFileToString("/proc/%d/stat", 0, 4, nullptr),
               "Check output != nullptr failed: output cannot be null");
}

}  // namespace
