#include "utils/log_trace_client/qel_kernel_stats_reader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "testing/fake_sysfs.h"
#include "testing/libc_next.h"

// This binary's read fails with EIO for the one file a test names, once that
// file has given `read_error_after` bytes, as a sysfs attribute whose show
// routine fails does; every other read is the C library's.
namespace {
std::atomic<bool> read_error_armed{false};
dev_t read_error_device = 0;
ino_t read_error_inode = 0;
std::atomic<ssize_t> read_error_after{0};
}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  struct stat file = {};
  if (read_error_armed.load(std::memory_order_acquire) &&
      fstat(fd, &file) == 0 && file.st_dev == read_error_device &&
      file.st_ino == read_error_inode) {
    const ssize_t allowed = read_error_after.load();
    if (allowed == 0) {
      errno = EIO;
      return -1;
    }
    const ssize_t got = qel_testing::NextRead(
        fd, buffer, std::min(count, static_cast<size_t>(allowed)));
    if (got > 0) read_error_after.fetch_sub(got);
    return got;
  }
  return qel_testing::NextRead(fd, buffer, count);
}

namespace hardware::vorels::qel::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(QelKernelStatsReader, LinesAndNumbersOfANode) {
  struct Case {
    const char* contents;
    std::vector<std::string> lines;
    bool numbers_ok;
    std::vector<int32_t> numbers;
  };
  const Case kCases[] = {
      {"7 8 9\n", {"7 8 9"}, true, {7, 8, 9}},
      {"", {}, true, {}},
      {"7  8\n", {"7  8"}, false, {}},
      {"7 8 \n", {"7 8 "}, false, {}},
      {"1\n\n2", {"1", "", "2"}, false, {}},
      {"4294967296\n", {"4294967296"}, false, {}},
      {"-5\n", {"-5"}, true, {-5}},
      {"1 2 3\n4 5 6\n", {"1 2 3", "4 5 6"}, true, {1, 2, 3, 4, 5, 6}},
      {"10010 1 2 3 4 5 6 7",
       {"10010 1 2 3 4 5 6 7"},
       true,
       {10010, 1, 2, 3, 4, 5, 6, 7}},
      {"2147483647 -2147483648\n",
       {"2147483647 -2147483648"},
       true,
       {2147483647, -2147483647 - 1}},
      {"1 x\n", {"1 x"}, false, {}},
      {"1\t2\n", {"1\t2"}, false, {}},
  };
  qel_testing::FakeSysfs sysfs;
  QelKernelStatsReader reader;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.contents);
    sysfs.Write("node", c.contents);
    const std::string path = sysfs.PathOf("node");
    for (bool read_write : {false, true}) {
      absl::StatusOr<std::vector<std::string>> lines =
          reader.ReadLines(path, read_write);
      ASSERT_TRUE(lines.ok()) << lines.status();
      EXPECT_THAT(*lines, ElementsAreArray(c.lines));
    }
    absl::StatusOr<std::vector<int32_t>> numbers = reader.ReadNumbers(path);
    if (c.numbers_ok) {
      ASSERT_TRUE(numbers.ok()) << numbers.status();
      EXPECT_THAT(*numbers, ElementsAreArray(c.numbers));
    } else {
      EXPECT_EQ(numbers.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(numbers.status().message(),
                "Unable to convert file contents in numbers");
    }
  }
}

TEST(QelKernelStatsReader, MissingNodeNamesPathAndErrno) {
  qel_testing::FakeSysfs sysfs;
  QelKernelStatsReader reader;
  const std::string path = sysfs.PathOf("absent");
  absl::StatusOr<std::vector<std::string>> lines = reader.ReadLines(path, true);
  EXPECT_EQ(lines.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(lines.status().message(),
            "Can't open the file " + path + ", errno:" + std::strerror(ENOENT));
  absl::StatusOr<std::vector<int32_t>> numbers = reader.ReadNumbers(path);
  EXPECT_EQ(numbers.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(numbers.status().message()),
              EndsWith(std::strerror(ENOENT)));
}

// Both callers open read-write, so a node that only allows reading fails
// for them; a plain read still works. Root ignores permissions, so the reads
// run in a child that, under root, drops to an ordinary uid.
TEST(QelKernelStatsReader, ReadWriteNeedsWriteAccess) {
  qel_testing::FakeSysfs sysfs;
  ASSERT_EQ(chmod(sysfs.dir().c_str(), 0755), 0);
  sysfs.Write("node", "1 2 3\n", 0444);
  const std::string path = sysfs.PathOf("node");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    QelKernelStatsReader reader;
    if (!reader.ReadLines(path, false).ok()) _exit(3);
    if (reader.ReadLines(path, true).status().code() !=
        absl::StatusCode::kInvalidArgument) {
      _exit(4);
    }
    if (reader.ReadNumbers(path).ok()) _exit(5);
    _exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
}

// A node that opens but fails to read, at once or after its first line, is
// a failure that names it and the error, not an empty or short node; both
// open modes, and the numbers read through them, alike.
TEST(QelKernelStatsReader, ReadErrorNamesPathAndErrno) {
  qel_testing::FakeSysfs sysfs;
  sysfs.Write("node", "1 2 3\n4 5 6\n");
  const std::string path = sysfs.PathOf("node");
  struct stat file = {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  read_error_device = file.st_dev;
  read_error_inode = file.st_ino;
  const std::string expected =
      "Can't read the file " + path + ", errno:" + std::strerror(EIO);
  QelKernelStatsReader reader;
  for (const ssize_t bytes_before_error : {0, 6}) {
    SCOPED_TRACE(bytes_before_error);
    for (bool read_write : {false, true}) {
      SCOPED_TRACE(read_write);
      read_error_after.store(bytes_before_error);
      read_error_armed.store(true, std::memory_order_release);
      absl::StatusOr<std::vector<std::string>> lines =
          reader.ReadLines(path, read_write);
      read_error_armed.store(false);
      EXPECT_EQ(lines.status().code(), absl::StatusCode::kInternal);
      EXPECT_EQ(lines.status().message(), expected);
    }
    read_error_after.store(bytes_before_error);
    read_error_armed.store(true, std::memory_order_release);
    absl::StatusOr<std::vector<int32_t>> numbers = reader.ReadNumbers(path);
    read_error_armed.store(false);
    EXPECT_EQ(numbers.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(numbers.status().message(), expected);
  }
  // The node itself is sound.
  absl::StatusOr<std::vector<int32_t>> numbers = reader.ReadNumbers(path);
  ASSERT_TRUE(numbers.ok()) << numbers.status();
  EXPECT_THAT(*numbers, ElementsAre(1, 2, 3, 4, 5, 6));
}

// The descriptors of the process open on the file at `path`, told by its
// device and inode: the names the links give need not match `path` (a
// temporary directory reached through a symbolic link).
int DescriptorsOn(const std::string& path) {
  struct stat file = {};
  if (stat(path.c_str(), &file) != 0) return -1;
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat open = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (stat(link.c_str(), &open) == 0 && open.st_dev == file.st_dev &&
        open.st_ino == file.st_ino) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

// Every read closes what it opened, whatever its outcome: a report a day
// for the life of the phone must not run out of descriptors.
TEST(QelKernelStatsReader, ReadsLeaveNoDescriptorOpen) {
  qel_testing::FakeSysfs sysfs;
  sysfs.Write("numbers", "1 2 3\n");
  sysfs.Write("words", "1 x\n");
  sysfs.Write("failing", "1 2 3\n");
  const std::string numbers = sysfs.PathOf("numbers");
  const std::string words = sysfs.PathOf("words");
  const std::string failing = sysfs.PathOf("failing");
  struct stat file = {};
  ASSERT_EQ(stat(failing.c_str(), &file), 0);
  read_error_device = file.st_dev;
  read_error_inode = file.st_ino;
  read_error_after.store(0);
  read_error_armed.store(true, std::memory_order_release);
  QelKernelStatsReader reader;
  // Beyond a soft descriptor limit of 1024.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(reader.ReadLines(numbers, i % 2 == 0).ok());
    ASSERT_TRUE(reader.ReadNumbers(numbers).ok());
    ASSERT_FALSE(reader.ReadNumbers(words).ok());
    ASSERT_EQ(reader.ReadLines(failing, true).status().code(),
              absl::StatusCode::kInternal);
  }
  read_error_armed.store(false);
  EXPECT_EQ(DescriptorsOn(numbers), 0);
  EXPECT_EQ(DescriptorsOn(words), 0);
  EXPECT_EQ(DescriptorsOn(failing), 0);
}

TEST(FakeSysfs, ReaderMapsTheNodePrefix) {
  qel_testing::FakeSysfs sysfs;
  sysfs.Write("preempt_count", "3 4 5\n");
  sysfs.Write("dsp_usage_1", "10010 1 2 3 4 5 6 7\n10011 0 0 0 0 0 0 1\n");
  auto reader = sysfs.MakeReader();
  absl::StatusOr<std::vector<int32_t>> counts =
      reader->ReadNumbers(kerneldriver::kSysfsPreemptCount);
  ASSERT_TRUE(counts.ok()) << counts.status();
  EXPECT_THAT(*counts, ElementsAre(3, 4, 5));
  absl::StatusOr<std::vector<std::string>> usage =
      reader->ReadLines(kerneldriver::kSysfsDspUsage1, true);
  ASSERT_TRUE(usage.ok()) << usage.status();
  EXPECT_EQ(usage->size(), 2u);
  EXPECT_THAT(std::string(reader->ReadLines(kerneldriver::kSysfsDspUsage0, true)
                              .status()
                              .message()),
              HasSubstr("dsp_usage_0"));
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
