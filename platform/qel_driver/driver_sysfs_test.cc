/*
 * Drives DriverSysfs and reads its nodes back through a reader mapped to its directory, so the
 * tests check the text on disk and not just the counters. The fixture gives each test a fresh
 * directory, and its helpers turn a node into numbers or lines. The last test uses a bare object
 * to watch the directory disappear.
 */
#include "platform/qel_driver/driver_sysfs.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "testing/fake_sysfs.h"

namespace qel_sim {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The nodes as the library reads them: through the node prefix.
class DriverSysfsTest : public ::testing::Test {
 protected:
  // A failed read is reported and yields an empty vector, so the test carries on without touching
  // the value of an error.
  std::vector<int32_t> Numbers(const char* node) {
    auto numbers = reader_.ReadNumbers(node);
    EXPECT_TRUE(numbers.ok()) << numbers.status();
    return numbers.ok() ? *numbers : std::vector<int32_t>{};
  }
  std::vector<std::string> Lines(const char* node) {
    auto lines = reader_.ReadLines(node, /*read_write=*/true);
    EXPECT_TRUE(lines.ok()) << lines.status();
    return lines.ok() ? *lines : std::vector<std::string>{};
  }

  // Must stay declared before reader_, which is initialised from its dir().
  DriverSysfs sysfs_;
  qel_testing::SysfsDirStatsReader reader_{sysfs_.dir()};
};

TEST_F(DriverSysfsTest, StartsWithZeroCountsAndNoUsage) {
  EXPECT_THAT(Numbers(kd::kSysfsPreemptCount), ElementsAre(0, 0, 0));
  EXPECT_THAT(Numbers(kd::kSysfsContextSwitchCount), ElementsAre(0, 0, 0));
  for (const char* node :
       {kd::kSysfsDspUsage0, kd::kSysfsDspUsage1, kd::kSysfsDspUsage2}) {
    EXPECT_THAT(Lines(node), IsEmpty()) << node;
  }
}

TEST_F(DriverSysfsTest, SyncWritesWhatWasCountedInTheNodesFormat) {
  sysfs_.CountContextSwitch(0);
  sysfs_.CountContextSwitch(2);
  sysfs_.CountContextSwitch(2);
  sysfs_.CountPreemption(1);
  // Uid 10002 comes before 10001 and twice, which exercises both the sorting and the summing: 5 +
  // 7 gives 12.
  sysfs_.AddUsage(1, 10002, 0, 5);
  // Only 807 below the int64_t maximum, so a narrower type or a double on the way would change the
  // digits.
  sysfs_.AddUsage(1, 10001, 6, 9223372036854775000);
  sysfs_.AddUsage(1, 10002, 0, 7);
  sysfs_.AddUsage(2, 10003, 3, 1);
  // Nothing shows before the sync.
  EXPECT_THAT(Numbers(kd::kSysfsContextSwitchCount), ElementsAre(0, 0, 0));
  EXPECT_THAT(Lines(kd::kSysfsDspUsage1), IsEmpty());

  sysfs_.Sync();
  EXPECT_THAT(Numbers(kd::kSysfsPreemptCount), ElementsAre(0, 1, 0));
  EXPECT_THAT(Numbers(kd::kSysfsContextSwitchCount), ElementsAre(1, 0, 2));
  EXPECT_THAT(Lines(kd::kSysfsDspUsage0), IsEmpty());
  // One line per application, in uid order: uid, then seven times.
  EXPECT_THAT(Lines(kd::kSysfsDspUsage1),
              ElementsAre("10001 0 0 0 0 0 0 9223372036854775000",
                          "10002 12 0 0 0 0 0 0"));
  EXPECT_THAT(Lines(kd::kSysfsDspUsage2), ElementsAre("10003 0 0 0 1 0 0 0"));

  const DriverSysfs::Counts counts = sysfs_.counts();
  EXPECT_THAT(counts.context_switches, ElementsAre(1, 0, 2));
  EXPECT_EQ(counts.usage[1].at(10002)[0], 12);
}

TEST(DriverSysfs, DirectoryGoesWithTheObject) {
  std::string dir;
  {
    DriverSysfs sysfs;
    // Copied, because dir() returns a reference into the object that dies with this block.
    dir = sysfs.dir();
    struct stat info;
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  }
  struct stat info;
  // Also shows that the nodes were removed first, since a directory with files in it would have
  // survived rmdir.
  EXPECT_NE(stat(dir.c_str(), &info), 0);
}

}  // namespace
}  // namespace qel_sim
