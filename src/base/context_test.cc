/*
 * Checks that neither the main thread nor a new one has a current context, that the default
 * context holds its documented field values, and that the hardening flag is registered as true.
 * The tests only read shared state, so their order does not matter.
 */
#include "base/context.h"

#include <cstdint>
#include <limits>
#include <thread>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"

namespace {

TEST(Context, NoThreadHasACurrentContext) {
  EXPECT_EQ(base::CurrentContext(), nullptr);
  EXPECT_EQ(base::CurrentContextDescription(), nullptr);
  // Both variables start out non-null, so finding null after the join proves that the thread
  // stored its results.
  const base::Context* other_context = &base::DefaultContext();
  const char* other_description = "unset";
  std::thread([&] {
    other_context = base::CurrentContext();
    other_description = base::CurrentContextDescription();
  }).join();
  EXPECT_EQ(other_context, nullptr);
  EXPECT_EQ(other_description, nullptr);
}

TEST(Context, DefaultIsZeroExceptDeadlineAndThread) {
  const base::Context& context = base::DefaultContext();
  EXPECT_EQ(context.trace_id, 0u);
  EXPECT_EQ(context.deadline_ns, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(context.thread_id, -1);
  // Checks the whole array, not just the first terminator.
  for (char c : context.description) EXPECT_EQ(c, '\0');
}

TEST(Context, HardenFlagIsRegisteredTrue) {
  const absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("harden_with_context");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefaultValue(), "true");
  EXPECT_EQ(flag->Help(), "Harden WithContext against invalid use cases");
  EXPECT_TRUE(absl::GetFlag(FLAGS_harden_with_context));
}

}  // namespace
