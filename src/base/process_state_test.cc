/*
 * Tests the process id and the signal stack size, first with chosen page sizes and multipliers,
 * then with the values of the running system.
 */
#include "base/process_state.h"

#include <unistd.h>

#include <cstdint>

#include "gtest/gtest.h"

namespace {

TEST(ProcessState, ProcessIdIsTheOperatingSystemsOne) {
  EXPECT_EQ(base::GetProcessId(), getpid());
}

TEST(ProcessState, AlternateSignalStackIsSixtyFourKibInWholePages) {
  struct Case {
    uint32_t page_size;
    uint32_t multiplier;
    uint32_t expected;
  };
  // A page larger than 64 KiB counts as one whole page, and a multiplier of 0 gives 0. In the last
  // case, 65,536 x 65,537 is 2^32 + 65,536, which leaves 65,536.
  const Case kCases[] = {
      {4096, 1, 65536},
      {16384, 1, 65536},
      {65536, 1, 65536},
      {131072, 1, 131072},
      {4096, 3, 196608},
      {4096, 0, 0},
      // 32-bit arithmetic: the product wraps.
      {4096, 65537, 65536},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.page_size << " x " << c.multiplier);
    EXPECT_EQ(base::ComputeAlternateSignalStackSize(c.page_size, c.multiplier),
              c.expected);
  }
}

TEST(ProcessState, AlternateSignalStackWithoutAHostAllocator) {
  EXPECT_EQ(base::AlternateSignalStackSize(),
            base::ComputeAlternateSignalStackSize(
                static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), 1));
  // Holds for page sizes up to 64 KiB, all of which divide 65,536 evenly.
  EXPECT_EQ(base::AlternateSignalStackSize(), 65536u);
}

}  // namespace
