// The base runtime's registry flags: each is known to the registry with its
// type, default and defining file, and keeps its default.
#include <cstdint>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace {

// Finds the flags by name, without declaring them, so the libraries that define them must be
// linked into this binary. A missing flag ends the test at the ASSERT and leaves the later cases
// unchecked.
TEST(BaseRuntimeFlags, RegisteredWithTheirDefaultsAndFiles) {
  enum Type { kBool, kInt32, kString };
  struct Case {
    const char* name;
    Type type;
    // The value as the registry prints it, such as "true", "300" or plain text, so that one column
    // serves all three types.
    const char* default_value;
    const char* file;
  };
  const Case kCases[] = {
      {"mlock_style", kString, "", "base/mlock_flags.cc"},
      {"virtual_memory_limit_mb", kInt32, "0", "base/resource.cc"},
      {"lock_buildid", kBool, "true",
       "third_party/program_image_remapper/classified_sections.cc"},
      {"infinite_loop_on_signal", kBool, "false", "base/process_state.cc"},
      {"suppress_failure_output", kBool, "false", "base/process_state.cc"},
      {"stacktrace_timeout", kInt32, "300", "base/process_state.cc"},
      {"test_indicate_sighandler_done", kBool, "false",
       "base/process_state.cc"},
      {"coredump_timeout", kInt32, "300", "base/coredump_flags.cc"},
      {"chroot", kString, "", "base/init_omblex_flags.cc"},
      {"silent_init", kBool, "true", "base/init_omblex_flags.cc"},
      {"tracer_debug_refcounts", kBool, "false", "base/tracer.cc"},
      {"syslog_util_force_tarn_for_testing", kBool, "false",
       "base/syslog_util.cc"},
      {"syslog_util_moxd_sockaddr", kString, "@omblex-fablogger-moxd",
       "base/syslog_util.cc"},
      {"syslog_util_log_sockaddr", kString, "/dev/log", "base/syslog_util.cc"},
      {"rpc_add_ktrace_annotations", kBool, "false",
       "base/tracecontext-ktrace.cc"},
      {"rpc_add_ktrace_clear_once", kBool, "true",
       "base/tracecontext-ktrace.cc"},
      {"rpc_add_ktrace_set_once", kBool, "false",
       "base/tracecontext-ktrace.cc"},
      {"install_signal_handlers", kBool, "false", "base/signal-handler.cc"},
      {"install_named_signal_handlers", kString, "failure,profiling,stackdump",
       "base/signal-handler.cc"},
      {"use_alternate_stack_for_signal_handlers", kBool, "true",
       "base/signal-handler.cc"},
      {"alarm_on_failure", kBool, "true", "base/signal-handler.cc"},
      {"nsscache_timeout", kInt32, "2", "base/nsscache.cc"},
      {"log_link", kString, "", "base/log_file_flags.cc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr);
    // A retired flag is still found by name, so a successful lookup alone does not show that the
    // flag is live.
    EXPECT_FALSE(flag->IsRetired());
    // IsOfType takes its type as a template argument, which has to be fixed at compile time; the
    // enum picks the right instance at run time.
    switch (c.type) {
      case kBool:
        EXPECT_TRUE(flag->IsOfType<bool>());
        break;
      case kInt32:
        EXPECT_TRUE(flag->IsOfType<int32_t>());
        break;
      case kString:
        EXPECT_TRUE(flag->IsOfType<std::string>());
        break;
    }
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
    // Holds only while nothing has set the flag: starting the test with --chroot=/x would fail
    // here, although the default is unchanged.
    EXPECT_EQ(flag->CurrentValue(), c.default_value);
    // The path recorded for a flag depends on how the build names its sources, so only the end is
    // compared: "src/base/tracer.cc" matches "base/tracer.cc".
    EXPECT_TRUE(absl::EndsWith(flag->Filename(), c.file)) << flag->Filename();
  }
}

// Retiring keeps the name in the registry, so command lines that still pass it are accepted.
// Deleting the entry altogether would fail the null check instead.
TEST(BaseRuntimeFlags, DebuggerCommandIsRetired) {
  const absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("debugger_command");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsRetired());
}

}  // namespace
