// The process-wide writer when an Emit comes before any Init. Its own
// executable: the first call fixes the writer for the whole process.
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/perfetto/tracing_session.h"
#include "port/tracer/tiravo_perfetto_tracer.h"
#include "testing/log_capture.h"
#include "testing/trace_decoding.h"

namespace hardware::vorels::qel::utils {
namespace {

using ::perfetto_service::TracingSession;
using ::testing::ElementsAre;

TEST(FirstEmitTest, EmitBeforeInitRegistersTheEmptyName) {
  // This call fixes the process-wide writer and its data source name before Init runs. No session
  // exists yet, so the slice itself reaches no trace.
  TiravoPerfettoTracer::EmitTrace(1, 0, 0, "early", 1, 2);
  qel_testing::ScopedLogCapture capture;
  TiravoPerfettoTracer::Init("Tiravo Firmware", "tiravo.firmware");
  // Init logs its message even here, where its names come too late to take effect.
  EXPECT_EQ(capture
                .EntriesContaining("Initialized Perfetto, it will take about "
                                   "~4ms for the tracing to be enabled")
                .size(),
            1u);
  EXPECT_THAT(perfetto_service::GetClientState().data_source_names,
              ElementsAre(""));

  auto named = TracingSession::Start("tiravo.firmware");
  auto unnamed = TracingSession::Start("");
  EXPECT_EQ(named->instance_count(), 0u);
  ASSERT_EQ(unnamed->instance_count(), 1u);
  TiravoPerfettoTracer::EmitTrace(1, 0, 0, "late", 3, 4);
  unnamed->Stop();
  const auto packets = qel_testing::DecodeTracePackets(unnamed->ReadTrace());
  // Process descriptor, thread descriptor, slice begin, slice end: index 2 is the begin packet,
  // the one that carries the name. The early call already used key 1, yet this session still gets
  // both descriptors.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[2].track_event().name(), "late");
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
