/*
 * Exercises the property table through its two C functions: unset and empty values, the length
 * limit and null arguments. The table outlives each test, so the fixture blanks the one name they
 * write.
 */
#include <sys/system_properties.h>

#include <string>

#include "gtest/gtest.h"

namespace {

constexpr char kName[] = "vendor.qel.stand_in_test";

class SystemPropertiesTest : public ::testing::Test {
 protected:
  void TearDown() override { __system_property_set(kName, ""); }

  static std::string Get(const char* name, int* length) {
    char value[PROP_VALUE_MAX];
    *length = __system_property_get(name, value);
    // Stops at the first NUL, so text and returned length are checked independently.
    return value;
  }
};

TEST_F(SystemPropertiesTest, UnsetReadsEmpty) {
  // Starts at -1 so that a 0 can only come from the call.
  int length = -1;
  EXPECT_EQ(Get("vendor.qel.stand_in_never_set", &length), "");
  EXPECT_EQ(length, 0);
}

TEST_F(SystemPropertiesTest, SetThenGetAndEmptyReadsAsUnset) {
  ASSERT_EQ(__system_property_set(kName, "abc"), 0);
  int length = -1;
  EXPECT_EQ(Get(kName, &length), "abc");
  EXPECT_EQ(length, 3);
  ASSERT_EQ(__system_property_set(kName, ""), 0);
  EXPECT_EQ(Get(kName, &length), "");
  EXPECT_EQ(length, 0);
}

TEST_F(SystemPropertiesTest, LongestValueStoredLongerRefused) {
  // 91 characters plus the NUL fill the 92-byte buffer exactly.
  const std::string longest(PROP_VALUE_MAX - 1, 'a');
  ASSERT_EQ(__system_property_set(kName, longest.c_str()), 0);
  int length = -1;
  EXPECT_EQ(Get(kName, &length), longest);
  EXPECT_EQ(length, PROP_VALUE_MAX - 1);

  const std::string too_long(PROP_VALUE_MAX, 'b');
  EXPECT_EQ(__system_property_set(kName, too_long.c_str()), -1);
  // A refused set leaves the earlier value in place.
  EXPECT_EQ(Get(kName, &length), longest);
}

TEST_F(SystemPropertiesTest, NullArgumentsRefused) {
  EXPECT_EQ(__system_property_set(nullptr, "x"), -1);
  EXPECT_EQ(__system_property_set(kName, nullptr), -1);
  int length = -1;
  EXPECT_EQ(Get(nullptr, &length), "");
  EXPECT_EQ(length, 0);
}

}  // namespace
