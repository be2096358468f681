/*
 * Tests error text, path construction and the map iterator. Most cases point /proc at a fake tree
 * through ScopedFakeProcfs, write a maps file there and compare what ReadAll collects; the last
 * one reads the real map of the test process.
 */
#include "base/proc_maps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "testing/emulation.h"
#include "testing/fake_procfs.h"

namespace {

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string flags;
  uint64_t offset = 0;
  uint64_t dev = 0;
  int64_t inode = 0;
  std::string name;
};

// Collects what is left in the iterator. The flags and name are copied into strings because the
// next call to Next overwrites the memory they point to.
std::vector<Mapping> ReadAll(ProcMapsIterator& it) {
  std::vector<Mapping> out;
  Mapping m;
  char* flags = nullptr;
  char* name = nullptr;
  while (
      it.Next(&m.start, &m.end, &flags, &m.offset, &m.dev, &m.inode, &name)) {
    m.flags = flags;
    m.name = name;
    out.push_back(m);
  }
  return out;
}

TEST(ErrnoText, TextThenNumberInBrackets) {
  EXPECT_EQ(ErrnoText(ENOENT), absl::StrCat(strerror(ENOENT), " [2]"));
}

TEST(ConstructProcPath, PrefixesOnlyProcPatterns) {
  const pid_t pid = getpid();
  char path[256];
  {
    qel_testing::ScopedFakeProcfs procfs;
    // Process id 0 is replaced by the caller's own id in both places of the pattern.
    ConstructProcPath("/proc/%d/task/%d/maps", 0, path, sizeof(path));
    EXPECT_EQ(path, absl::StrFormat("%s/proc/%d/task/%d/maps", procfs.root(),
                                    pid, pid));
    ConstructProcPath("/proc/%d/stat", 42, path, sizeof(path));
    EXPECT_EQ(path, absl::StrCat(procfs.root(), "/proc/42/stat"));
    ConstructProcPath("/sys/%d/x", 7, path, sizeof(path));
    EXPECT_STREQ(path, "/sys/7/x");
    // Only the first five characters are compared with "/proc", so this path is prefixed too; it
    // has no conversions, and the id goes unused.
    ConstructProcPath("/procfs/finished", 7, path, sizeof(path));
    EXPECT_EQ(path, absl::StrCat(procfs.root(), "/procfs/finished"));
  }
  // An emptied prefix stops prefixing.
  ConstructProcPath("/proc/%d/stat", 42, path, sizeof(path));
  EXPECT_STREQ(path, "/proc/42/stat");
}

TEST(ConstructProcPath, SetPrefixIsPrepended) {
  const std::string previous = absl::GetFlag(FLAGS_procfs_prefix);
  absl::SetFlag(&FLAGS_procfs_prefix, "/tmp/p");
  char path[256];
  ConstructProcPath("/proc/%d/task/%d/maps", 0, path, sizeof(path));
  // The flag is global, so the old value returns before the check, whatever its outcome.
  absl::SetFlag(&FLAGS_procfs_prefix, previous);
  EXPECT_EQ(path,
            absl::StrFormat("/tmp/p/proc/%d/task/%d/maps", getpid(), getpid()));
}

// The path needs 17 bytes with its terminator and the buffer has 8. The fatal check ends the child
// process of the death test, whose error output is matched.
TEST(ConstructProcPathDeathTest, TruncationStopsTheProcess) {
  char path[8];
  EXPECT_DEATH(ConstructProcPath("/proc/%d/stat", 12345, path, sizeof(path)),
               "Output truncated");
}

TEST(ProcMapsIterator, ParsesFieldsAndSkipsMalformedLines) {
  qel_testing::ScopedFakeProcfs procfs;
  // Six lines, four of them mappings: the second has no address range, and the fourth stops before
  // the inode, so only six of its seven fields convert.
  procfs.WriteOwnMaps(
      "00400000-00452000 r-xp 00001000 08:02 173521   /usr/bin/prog\n"
      "this line is not a mapping\n"
      "7f00-7f10 rw-p 00000000 00:00 0\n"
      "1000-2000 r--p 0 fd:01\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 123:1a5 99 [vsyscall]\n"
      "a000-b000 r-xs 10 00:05 7 /name with blanks");
  ProcMapsIterator it(0);
  ASSERT_TRUE(it.Valid());
  const std::vector<Mapping> maps = ReadAll(it);
  ASSERT_EQ(maps.size(), 4u);

  EXPECT_EQ(maps[0].start, 0x400000u);
  EXPECT_EQ(maps[0].end, 0x452000u);
  EXPECT_EQ(maps[0].flags, "r-xp");
  EXPECT_EQ(maps[0].offset, 0x1000u);
  // Major 8 shifted left by 8, plus minor 2.
  EXPECT_EQ(maps[0].dev, 0x0802u);
  EXPECT_EQ(maps[0].inode, 173521);
  EXPECT_EQ(maps[0].name, "/usr/bin/prog");

  EXPECT_EQ(maps[1].flags, "rw-p");
  EXPECT_EQ(maps[1].name, "");

  EXPECT_EQ(maps[2].start, 0xffffffffff600000u);
  // Major 0x123: low 12 bits at bit 8; minor 0x1a5: low 8 bits at bit 0 and
  // the rest from bit 20.
  EXPECT_EQ(maps[2].dev, (0x123ull << 8) | 0xa5u | (0x1ull << 20));
  EXPECT_EQ(maps[2].name, "[vsyscall]");

  // The last line has no newline and still counts.
  EXPECT_EQ(maps[3].flags, "r-xs");
  EXPECT_EQ(maps[3].name, "/name with blanks");
  // The end is lasting: another call still returns false, and it accepts null for every output.
  EXPECT_FALSE(
      it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(ProcMapsIterator, LargeFileIsReadAcrossRefills) {
  qel_testing::ScopedFakeProcfs procfs;
  std::string text;
  constexpr int kLines = 400;  // about 30 KB, several buffer fills
  for (int i = 0; i < kLines; ++i) {
    // Each field is derived from i, so a line lost, repeated or cut at a buffer boundary shows up
    // at its index.
    absl::StrAppendFormat(&text, "%x-%x r-xp %x 00:00 %d /lib/%06d.so\n",
                          i * 0x1000, i * 0x1000 + 0x800, i, i, i);
  }
  procfs.WriteOwnMaps(text);
  // Declared before the iterator, so it is destroyed after it, as a buffer supplied by the caller
  // must be.
  ProcMapsIterator::Buffer buffer;
  ProcMapsIterator it(0, &buffer);
  ASSERT_TRUE(it.Valid());
  const std::vector<Mapping> maps = ReadAll(it);
  ASSERT_EQ(maps.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(maps[i].start, static_cast<uint64_t>(i) * 0x1000);
    EXPECT_EQ(maps[i].offset, static_cast<uint64_t>(i));
    EXPECT_EQ(maps[i].inode, i);
    EXPECT_EQ(maps[i].name, absl::StrFormat("/lib/%06d.so", i));
  }
}

TEST(ProcMapsIterator, MissingFileIsInvalidAndYieldsNothing) {
  // No maps file is written into the fake tree, so the open fails.
  qel_testing::ScopedFakeProcfs procfs;
  ProcMapsIterator it(0);
  EXPECT_FALSE(it.Valid());
  EXPECT_FALSE(
      it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(ProcMapsIterator, ReadsTheRealMapOfThisProcess) {
  if (qel_testing::UnderUserModeEmulation()) {
    GTEST_SKIP() << "user-mode emulation: the task's map is the emulator's, "
                    "where translated code is not executable";
  }
  ProcMapsIterator it(0);
  ASSERT_TRUE(it.Valid());
  const std::vector<Mapping> maps = ReadAll(it);
  bool found_code = false;
  // The address of a function in this program must fall inside an executable mapping.
  const uintptr_t here = reinterpret_cast<uintptr_t>(&ReadAll);
  for (const Mapping& m : maps) {
    // The end address is exclusive. Index 2 is the execute permission, as in "r-xp".
    if (m.start <= here && here < m.end) found_code = m.flags[2] == 'x';
  }
  EXPECT_TRUE(found_code);
}

}  // namespace
