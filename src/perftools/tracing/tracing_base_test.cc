#include "perftools/tracing/tracing_base.h"

#include <stdlib.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "testing/emulation.h"

namespace perftools {
namespace tracing {
namespace {

constexpr char kParentIdVariable[] = "TRACING_BASE_TEST_PARENT_TRACE_ID";

TEST(ProcessTraceId, IsSetAtLoadAndOdd) {
  EXPECT_TRUE(ProcessTraceIdIsSet());
  EXPECT_EQ(ProcessTraceId() & 1, 1u);
  EXPECT_EQ(ProcessTraceId(), ProcessTraceId());
}

bool AddressesAreRandomised() {
  if (personality(0xffffffff) & ADDR_NO_RANDOMIZE) return false;
  // The emulator lays out every run of a binary alike.
  if (qel_testing::UnderUserModeEmulation()) return false;
  std::ifstream setting("/proc/sys/kernel/randomize_va_space");
  int value = 1;
  return !(setting >> value) || value != 0;
}

// Runs in a freshly executed copy of this test, with its own address layout.
[[noreturn]] void ExitZeroWhenIdDiffersFromParent() {
  const std::string id = absl::StrCat(ProcessTraceId());
  const char* parent = getenv(kParentIdVariable);
  fprintf(stderr, "child %s, parent %s\n", id.c_str(),
          parent == nullptr ? "unknown" : parent);
  const bool differs = ProcessTraceIdIsSet() && (ProcessTraceId() & 1) == 1 &&
                       parent != nullptr && id != parent;
  _exit(differs ? 0 : 1);
}

TEST(ProcessTraceId, DiffersBetweenAddressLayouts) {
  if (!AddressesAreRandomised()) GTEST_SKIP() << "address layout is fixed";
  // The threadsafe style executes the test binary again for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again up to EXPECT_EXIT: it must not overwrite
  // the parent's value.
  setenv(kParentIdVariable, absl::StrCat(ProcessTraceId()).c_str(), 0);
  EXPECT_EXIT(ExitZeroWhenIdDiffersFromParent(), testing::ExitedWithCode(0),
              "child [0-9]+, parent [0-9]+");
  unsetenv(kParentIdVariable);
}

TEST(PeUseRegions, FollowsTheFlag) {
  EXPECT_FALSE(absl::GetFlag(FLAGS_wickle_pe_use_regions));
  EXPECT_FALSE(PeUseRegions());
  absl::SetFlag(&FLAGS_wickle_pe_use_regions, true);
  EXPECT_TRUE(PeUseRegions());
  absl::SetFlag(&FLAGS_wickle_pe_use_regions, false);
  EXPECT_FALSE(PeUseRegions());
}

}  // namespace
}  // namespace tracing
}  // namespace perftools
