// The base runtime's helpers in a process whose host provides the optional
// hooks: an allocator with a stack-size multiplier, a statistics export and a
// foreign runtime.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/process_state.h"
#include "base/signal-handler.h"
#include "base/tracecontext-ktrace.h"
#include "gtest/gtest.h"

namespace {
// Written by the hooks below and read by the tests. The hooks themselves need external linkage, so
// they stand outside the unnamed namespace.
int numeric_property_calls = 0;
void* exported_context = nullptr;
}  // namespace

extern "C" bool MallocExtension_Internal_GetNumericProperty(
    const char* name_data, size_t name_size, size_t* value) {
  // Counts every query, whatever its name, before the name is compared.
  ++numeric_property_calls;
  static constexpr char kName[] = "dynamic_tool.stack_size_multiplier";
  // The name comes with a length, so the lengths are compared first and memcmp stays inside both
  // arrays. The -1 drops the terminating NUL of kName.
  if (name_size != sizeof(kName) - 1 ||
      memcmp(name_data, kName, name_size) != 0) {
    return false;
  }
  *value = 3;
  return true;
}

extern "C" bool TraceContextExportStatsSignalSafe(void* context) {
  exported_context = context;
  // Fills 24 bytes, exactly the size of the test's array, whose last byte is checked afterwards.
  memset(context, 0x11, 24);
  return true;
}

extern "C" void x_cgo_init() {}

namespace {

TEST(HostHooks, StackSizeMultiplierIsReadOnce) {
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(base::AlternateSignalStackSize(),
            base::ComputeAlternateSignalStackSize(page, 3));
  // Taken after the first use, however many queries that made; a second use must add none.
  const int calls = numeric_property_calls;
  EXPECT_EQ(base::AlternateSignalStackSize(),
            base::ComputeAlternateSignalStackSize(page, 3));
  EXPECT_EQ(numeric_property_calls, calls);
}

TEST(HostHooks, StatisticsExportGetsTheContextAndItsAnswerIsReturned) {
  char stats[24] = {};
  EXPECT_TRUE(base::ExportStatsSignalSafe(stats));
  EXPECT_EQ(exported_context, stats);
  EXPECT_EQ(stats[23], 0x11);
}

TEST(HostHooks, ForeignRuntimeUsesTheAlternateStackForEverySignal) {
  // No handler is installed here, so even SIGKILL, which cannot be caught, can be asked about.
  for (int signal : {SIGINT, SIGKILL, SIGPIPE, 30, 64, SIGSEGV}) {
    SCOPED_TRACE(signal);
    EXPECT_TRUE(base::UseAlternateStackForSignal(signal));
  }
}

}  // namespace
