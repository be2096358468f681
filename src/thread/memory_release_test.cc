/*
 * Checks that the memory-release initializer can be found by module and name, and that running its
 * function leaves main as the only live thread when the allocator hook is absent.
 */
#include "thread/memory_release.h"

#include "base/omblexinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/thread_fixtures.h"

namespace {

using ::qel_testing::LiveThreadPrefixes;

TEST(MemoryRelease, InitializerIsRegisteredAndStartsNothingWithoutTheHook) {
  const ModuleInitializer* initializer = module_initializer_internal::Find(
      "module", "malloc_memory_release_thread");
  ASSERT_NE(initializer, nullptr);
  EXPECT_EQ(initializer->function(), &MemoryReleaseModuleInit);
  MemoryReleaseModuleInit();
  EXPECT_THAT(LiveThreadPrefixes(), testing::ElementsAre("main"));
}

}  // namespace
