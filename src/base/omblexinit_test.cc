/*
 * Registers initializers from file-level and function-level static objects, then looks them up by
 * type and name. The registry is shared by the whole process and has no removal, so tests that add
 * lasting entries use type names of their own, which keeps "omblexinit_test" at exactly "a" and
 * "b". Registrations made in death tests happen in a child process and do not reach the other
 * tests.
 */
#include "base/omblexinit.h"

#include <new>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace {

using module_initializer_internal::Find;
using module_initializer_internal::RegisteredNames;
using ::testing::ElementsAre;

void First() {}
void Second() {}

// Registered at load, as the product's own initializers are. The type is
// this test's own, so the product's "module" registrations stay apart.
const ModuleInitializer b_init("omblexinit_test", "b", &Second);
// Statics of one file are constructed in declaration order, so "b" registers before "a". The "a",
// "b" order expected below therefore comes from sorting by name, not from registration order.
const ModuleInitializer a_init("omblexinit_test", "a", &First);

TEST(ModuleInitializer, RegistrationsOfOneTypeShareAnEntryOrderedByName) {
  EXPECT_THAT(RegisteredNames("omblexinit_test"), ElementsAre("a", "b"));
  const ModuleInitializer* a = Find("omblexinit_test", "a");
  ASSERT_EQ(a, &a_init);
  EXPECT_STREQ(a->type(), "omblexinit_test");
  EXPECT_STREQ(a->name(), "a");
  EXPECT_EQ(a->function(), &First);
  EXPECT_EQ(Find("omblexinit_test", "b"), &b_init);
}

TEST(ModuleInitializer, LookupsOfUnknownTypesAndNamesFindNothing) {
  EXPECT_EQ(Find("omblexinit_test", "c"), nullptr);
  EXPECT_EQ(Find("no_such_type", "a"), nullptr);
  EXPECT_TRUE(RegisteredNames("no_such_type").empty());
}

// The strings here are copies at other addresses than the registered literals, so a match by
// pointer would fail.
TEST(ModuleInitializer, TypeAndNameCompareByContent) {
  const std::string type = "omblexinit_test";
  const std::string name = "a";
  EXPECT_EQ(Find(type.c_str(), name.c_str()), &a_init);
}

TEST(ModuleInitializer, SameNameUnderAnotherTypeIsAllowed) {
  // Static because the registry keeps the pointer after the test returns.
  static const ModuleInitializer other("omblexinit_test_other", "a", &Second);
  EXPECT_EQ(Find("omblexinit_test_other", "a"), &other);
  EXPECT_EQ(Find("omblexinit_test", "a"), &a_init);
}

TEST(ModuleInitializer, ProductRegistersItsStartUpTraps) {
  const std::vector<std::string> names = RegisteredNames("module");
  // A superset match lets other linked code register further "module" initializers without
  // breaking this test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"command_line_flags_parsed",
                                              "command_line_flags_parsing"}));
}

TEST(ModuleInitializerDeathTest, SecondInitializerWithTheSameNameIsFatal) {
  EXPECT_DEATH(
      { static const ModuleInitializer dup("omblexinit_test", "a", &Second); },
      "Check idata->initializer_obj == init failed: There is more than one "
      "initializer with name 'a'");
}

TEST(ModuleInitializerDeathTest, ConstructingTheSameObjectTwiceIsFatal) {
  // Both constructions use the same storage, so the check for a different object passes and the
  // one for repeated construction must fire.
  EXPECT_DEATH(
      {
        alignas(
            ModuleInitializer) static char storage[sizeof(ModuleInitializer)];
        new (storage) ModuleInitializer("omblexinit_test", "twice", &First);
        new (storage) ModuleInitializer("omblexinit_test", "twice", &First);
      },
      "Check !idata->initializer_obj_constructed failed: : Multiple "
      "occurrences of initializer 'twice'");
}

TEST(ModuleInitializer, LateRegistrationIsLoggedAndAccepted) {
  // The mark has to come before the construction below, since the constructor tests it only once,
  // while registering.
  module_initializer_internal::MarkTypeExecutedForTesting("omblexinit_late");
  qel_testing::ScopedLogCapture capture;
  static const ModuleInitializer late("omblexinit_late", "late", &First);
  const std::vector<qel_testing::CapturedLog> entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(entries[0].text,
            "Registering initializer 'late' too late: some initializers of "
            "type 'omblexinit_late' have executed");
  EXPECT_EQ(Find("omblexinit_late", "late"), &late);
}

TEST(ModuleInitializer, RegistrationBeforeAnyRunIsSilent) {
  qel_testing::ScopedLogCapture capture;
  // A type seen for the first time starts as not executed, so no late-registration error is
  // logged.
  static const ModuleInitializer quiet("omblexinit_quiet", "quiet", &First);
  EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
