/*
 * Checks how the log_dir default is picked from two environment variables, first by calling the
 * function directly and then through the flag registry. ScopedEnv objects set up each situation
 * and put the old environment back, so cases do not affect one another. The flag test needs to be
 * the first user of the flag's default in its process.
 */
#include "base/log_file_flags.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "gtest/gtest.h"

namespace {

// Sets or unsets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty optional means the variable was unset, which differs from set to "".
  std::optional<std::string> old_;
};

TEST(LogDir, DefaultComesFromTheEnvironment) {
  struct Case {
    const char* log_dir;
    const char* test_tmpdir;
    const char* expected;
  };
  const Case kCases[] = {
      {nullptr, nullptr, ""},
      {"", nullptr, ""},
      {"", "", ""},
      {nullptr, "/tmp/test_tmp", "/tmp/test_tmp"},
      {"", "/tmp/test_tmp", "/tmp/test_tmp"},
      {"/var/log/omblex", "/tmp/test_tmp", "/var/log/omblex"},
      {"/var/log/omblex", nullptr, "/var/log/omblex"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << (c.log_dir ? c.log_dir : "(unset)") << " / "
                 << (c.test_tmpdir ? c.test_tmpdir : "(unset)"));
    ScopedEnv log_dir("OMBLEX_LOG_DIR", c.log_dir);
    ScopedEnv test_tmpdir("TEST_TMPDIR", c.test_tmpdir);
    EXPECT_EQ(base::LogDirFromEnvironment(), c.expected);
  }
}

TEST(LogDir, FlagDefaultIsComputedAtFirstUse) {
  // Nothing in the process has asked for --log_dir yet, so its default is
  // taken from the environment as it is now.
  ScopedEnv log_dir("OMBLEX_LOG_DIR", "");
  ScopedEnv test_tmpdir("TEST_TMPDIR", "/tmp/first_use");
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("log_dir");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<std::string>());
  EXPECT_EQ(flag->DefaultValue(), "/tmp/first_use");
  EXPECT_EQ(flag->CurrentValue(), "/tmp/first_use");
}

}  // namespace
