#include "testing/guarded_buffer.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace {

TEST(GuardedBuffer, WholeRegionIsWritableAndZeroed) {
  for (size_t size : {size_t{1}, size_t{464}, size_t{4096}, size_t{5000}}) {
    SCOPED_TRACE(size);
    qel_testing::GuardedBuffer buffer(size);
    EXPECT_EQ(buffer.size(), size);
    for (size_t i = 0; i < size; ++i) {
      EXPECT_EQ(buffer.data()[i], 0);
      buffer.data()[i] = 0xAB;
    }
  }
}

TEST(GuardedBufferDeathTest, ReadPastTheEndFaults) {
  qel_testing::GuardedBuffer buffer(100);
  volatile uint8_t* end = buffer.end();
  EXPECT_DEATH((void)*end, "");
}

}  // namespace
