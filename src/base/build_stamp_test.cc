/*
 * Checks the accessors for the build id, changelist, target label and property flag against values
 * configured for the build, then the text rules behind them. Table-driven cases feed the internal
 * helpers a revision number together with its stored text. The last test ties the two halves
 * together by rebuilding the tracing version code from the public accessors.
 */
#include "base/build_stamp.h"

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"

namespace base {
namespace {

bool IsUuidText(absl::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23: 32 digits plus 4
    // dashes make 36.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !absl::ascii_isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

TEST(BuildStamp, HoldsWhatTheBuildConfigured) {
  EXPECT_TRUE(IsUuidText(BuildId())) << BuildId();
  EXPECT_EQ(BuildId(), QEL_EXPECTED_BUILD_ID);
  const int64_t changelist = QEL_EXPECTED_BUILD_CHANGELIST;
  EXPECT_EQ(BuildChangelist(),
            changelist == -1 ? "" : absl::StrCat(changelist));
  EXPECT_EQ(BuildTargetLabel(), "qel_telemetry_reader");
  EXPECT_FALSE(BuildPropertyFlag());
}

TEST(BuildStamp, ChangelistTextForNoneAndUnknownRevisions) {
  struct Case {
    int64_t number;
    const char* stored;
    const char* text;
  };
  const Case kCases[] = {
      {-1, "-1", ""},   {0, "0", "<unknown>"},
      {1, "1", "1"},    {1234567, "1234567", "1234567"},
      {-2, "-2", "-2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(build_stamp_internal::ChangelistText(c.number, c.stored), c.text);
  }
}

TEST(TracingVersionCode, JoinsChangelistAndBuildId) {
  const std::string id = "0f6e3c1a-2b4d-5e6f-8a9b-0c1d2e3f4a5b";
  struct Case {
    int64_t number;
    const char* stored;
    std::string code;
  };
  const Case kCases[] = {
      {-1, "-1", "cl/; plinth/" + id},
      {0, "0", "cl/<unknown>; plinth/" + id},
      {4321, "4321", "cl/4321; plinth/" + id},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.number);
    char* code = build_stamp_internal::MakeTracingVersionCode(
        id, build_stamp_internal::ChangelistText(c.number, c.stored));
    // Must stop the test here, since building a std::string from null is undefined.
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(std::string(code), c.code);
    free(code);
  }
}

// Equal pointers, not just equal text, show that all threads got one shared string.
TEST(TracingVersionCode, IsBuiltOnceFromTheStamp) {
  constexpr int kThreads = 8;
  std::vector<const char*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes its own element of a vector that is never resized, so no lock is needed;
    // the joins come before the reads.
    threads.emplace_back([&seen, i] { seen[i] = TracingVersionCode(); });
  }
  for (std::thread& t : threads) t.join();
  const char* code = TracingVersionCode();
  for (const char* p : seen) EXPECT_EQ(p, code);
  EXPECT_EQ(std::string(code),
            absl::StrCat("cl/", BuildChangelist(), "; plinth/", BuildId()));

  // Each Make call is a fresh copy that the caller owns.
  char* copy = MakeTracingVersionCode();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, code);
  EXPECT_STREQ(copy, code);
  free(copy);
}

}  // namespace
}  // namespace base
