/*
 * Checks that the version text wraps the version code and that initialising the system backend
 * announces that same text.
 */
#include <string>

#include "base/build_stamp.h"
#include "gtest/gtest.h"
#include "perfetto/ext/base/version.h"
#include "perfetto/tracing/tracing.h"
#include "platform/perfetto/tracing_session.h"

namespace {

TEST(TracingVersion, ProducerAnnouncesTheProgramsVersionCode) {
  const std::string expected =
      std::string("Perfetto stand-in (") + base::TracingVersionCode() + ")";
  EXPECT_EQ(perfetto::base::GetVersionString(), expected);
  // Both sides are C strings, so this compares addresses: repeated calls must return one pointer.
  EXPECT_EQ(perfetto::base::GetVersionString(),
            perfetto::base::GetVersionString());

  perfetto::TracingInitArgs args;
  args.backends = perfetto::kSystemBackend;
  perfetto::Tracing::Initialize(args);
  EXPECT_EQ(perfetto_service::GetClientState().producer_version, expected);
}

}  // namespace
