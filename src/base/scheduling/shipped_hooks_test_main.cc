// Loads qel_telemetry_reader.so the way a host process does (the host links
// no Abseil of its own) and checks that the Abseil it brings calls the
// library's scheduling hooks, not Abseil's defaults.
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "absl/base/options.h"
#include "gtest/gtest.h"

#define QEL_STRING(x) #x
#define QEL_EXPANDED_STRING(x) QEL_STRING(x)
#define QEL_ABSL_NAMESPACE \
  QEL_EXPANDED_STRING(ABSL_OPTION_INLINE_NAMESPACE_NAME)

namespace {

std::atomic<int> mark_busy_calls{0};

}  // namespace

// Found by the library's weak reference, since the host exports it.
extern "C" void MallocExtension_Internal_MarkThreadBusy() {
  mark_busy_calls.fetch_add(1, std::memory_order_relaxed);
}

namespace {

const char* const kHooks[] = {
    "AbslInternalMutexYield_" QEL_ABSL_NAMESPACE,
    "AbslInternalSleepFor_" QEL_ABSL_NAMESPACE,
    "AbslInternalPerThreadSemPost_" QEL_ABSL_NAMESPACE,
    "AbslInternalPerThreadSemWait_" QEL_ABSL_NAMESPACE,
};
constexpr char kLoadOnly[] = "QEL_HOOKS_LOAD_ONLY";

std::string RunAndRead(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::string output;
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

// The dynamic linker's own account, with every symbol bound at load: each
// hook call of Abseil binds to the shipped library.
TEST(ShippedHooks, AbseilBindsItsHooksToTheLibrary) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const std::string bindings =
      RunAndRead(std::string("env LD_DEBUG=bindings LD_BIND_NOW=1 ") +
                 kLoadOnly + "=1 " + self + " 2>&1");
  for (const char* hook : kHooks) {
    SCOPED_TRACE(hook);
    int from_abseil = 0;
    int to_library = 0;
    const std::string symbol = std::string("`") + hook + "'";
    for (size_t at = 0; (at = bindings.find(symbol, at)) != std::string::npos;
         ++at) {
      const size_t start = bindings.rfind('\n', at) + 1;
      const std::string line = bindings.substr(start, at - start);
      if (line.find("binding file ") == std::string::npos ||
          line.find("libabsl_") == std::string::npos) {
        continue;
      }
      ++from_abseil;
      if (line.find(std::string(" to ") + QEL_SHIPPED_LIBRARY + " ") !=
          std::string::npos) {
        ++to_library;
      } else {
        ADD_FAILURE() << line;
      }
    }
    EXPECT_GT(from_abseil, 0);
    EXPECT_EQ(to_library, from_abseil);
  }
}

// What the hooks do, seen from the host: an idle-marked waiter of an Abseil
// mutex tells the host's allocator hook that it is busy again, which only
// the library's wait hook does.
TEST(ShippedHooks, AbseilMutexWaitRunsTheLibraryHook) {
  void* library = dlopen(QEL_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  void* probe = dlopen(QEL_HOOK_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto idle_wait =
      reinterpret_cast<int (*)()>(dlsym(probe, "QelHookProbeIdleWait"));
  ASSERT_NE(idle_wait, nullptr);
  mark_busy_calls.store(0);
  EXPECT_EQ(idle_wait(), 0);
  EXPECT_EQ(mark_busy_calls.load(), 1);
  dlclose(probe);
  dlclose(library);
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv(kLoadOnly) != nullptr) {
    return dlopen(QEL_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
