/*
 * Registers the crash-handling flags and computes process facts, chiefly the size of an alternate
 * signal stack. That size comes from the page size and from a multiplier asked of the host
 * allocator through a weak symbol.
 */
#include "base/process_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/flags/flag.h"

ABSL_FLAG(bool, infinite_loop_on_signal, false,
          "Loop forever on SIGSEGV and some other signals, so that a debugger "
          "can attach.");
ABSL_FLAG(bool, suppress_failure_output, false,
          "Write no stack trace or registers when the process crashes.");
ABSL_FLAG(int32_t, stacktrace_timeout, 300,
          "Seconds allowed for writing a stack trace.");
ABSL_FLAG(bool, test_indicate_sighandler_done, false,
          "Print a message when signal handling has completed.");
// A retired flag is still accepted on the command line, but its value is ignored and no variable
// exists for it.
ABSL_RETIRED_FLAG(std::string, debugger_command, "", "Retired.");

// Provided by a host allocator, if any.
extern "C" bool MallocExtension_Internal_GetNumericProperty(
    const char* name_data, size_t name_size, size_t* value)
    __attribute__((weak));

namespace base {
namespace {

constexpr uint32_t kAlternateSignalStackBytes = 65536;

}  // namespace

size_t StackSizeMultiplier() {
  // An undefined weak symbol has a null address, so this test must come before the call.
  if (&MallocExtension_Internal_GetNumericProperty == nullptr) return 1;
  static constexpr char kName[] = "dynamic_tool.stack_size_multiplier";
  size_t value = 0;
  if (!MallocExtension_Internal_GetNumericProperty(kName, sizeof(kName) - 1,
                                                   &value)) {
    return 1;
  }
  return value;
}

pid_t GetProcessId() { return getpid(); }

pid_t GetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint32_t ComputeAlternateSignalStackSize(uint32_t page_size,
                                         uint32_t multiplier) {
  // Rounds 64 KiB up to whole pages: for 4,096, 69,631 / 4,096 is 16 pages, or 65,536 bytes. A
  // page size of 0 would divide by zero.
  const uint32_t rounded =
      (page_size + (kAlternateSignalStackBytes - 1)) / page_size * page_size;
  return rounded * multiplier;
}

uint32_t AlternateSignalStackSize() {
  // Initialized by the first call and then reused, even if the allocator's answer changes later.
  static const uint32_t multiplier =
      static_cast<uint32_t>(StackSizeMultiplier());
  return ComputeAlternateSignalStackSize(
      static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), multiplier);
}

}  // namespace base
