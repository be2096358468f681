#include "base/tracecontext-ktrace.h"

#include <cstring>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"

namespace {

TEST(ExportStatsSignalSafe, WithoutAHostHookAnswersFalseAndTouchesNothing) {
  char stats[24];
  memset(stats, 0x5a, sizeof(stats));
  EXPECT_FALSE(base::ExportStatsSignalSafe(stats));
  for (char byte : stats) EXPECT_EQ(byte, 0x5a);
}

TEST(KtraceAnnotations, CachedValueFollowsTheFlag) {
  EXPECT_FALSE(base::KtraceAnnotationsEnabled());
  {
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_rpc_add_ktrace_annotations, true);
    EXPECT_TRUE(base::KtraceAnnotationsEnabled());
  }
  EXPECT_FALSE(base::KtraceAnnotationsEnabled());
}

}  // namespace
