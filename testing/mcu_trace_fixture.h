// A fixture for tests of the MCU trace reader over the simulated driver:
// tracing enabled through "vendor.qel.enable_tracing", the trace reader's
// per-entry lines (verbose level 5) captured, and the texts the tests look
// at. Everything is restored at the end.
//
//   class MyTest : public qel_testing::McuTraceTest {};
//   TEST_F(MyTest, Attaches) {
//     ... AttachMcuTraceReader() ...
//     EXPECT_THAT(TraceLines(), SizeIs(1));
//   }
#ifndef TESTING_MCU_TRACE_FIXTURE_H_
#define TESTING_MCU_TRACE_FIXTURE_H_

#include <sys/system_properties.h>

#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/strings/match.h"
#include "base/log_control.h"
#include "gtest/gtest.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"

namespace qel_testing {

class McuTraceTest : public ::testing::Test {
 protected:
  // The file whose verbose level 5 prints one line per trace entry.
  static constexpr char kTraceReaderFile[] = "shared_memory_trace_reader";

  McuTraceTest() {
    previous_vlog_ = base_logging::SetVLogLevel(kTraceReaderFile, 5);
    __system_property_set("vendor.qel.enable_tracing", "true");
  }
  ~McuTraceTest() override {
    __system_property_set("vendor.qel.enable_tracing", "");
    base_logging::SetVLogLevel(kTraceReaderFile, previous_vlog_);
  }

  // The driver calls of `kind`, in order.
  std::vector<qel_sim::DeviceCall> CallsOfKind(qel_sim::CallKind kind) const {
    return qel_testing::CallsOfKind(driver_, kind);
  }
  // The texts of the LOG (not VLOG) records at `severity`.
  std::vector<std::string> Texts(absl::LogSeverity severity) const {
    std::vector<std::string> texts;
    for (const CapturedLog& log : capture_.entries()) {
      if (log.severity == severity && log.verbosity < 0) {
        texts.push_back(log.text);
      }
    }
    return texts;
  }
  // The trace reader's per-entry lines, in order.
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const CapturedLog& log : capture_.entries()) {
      if (log.verbosity == 5 && absl::StrContains(log.file, kTraceReaderFile)) {
        lines.push_back(log.text);
      }
    }
    return lines;
  }

  ScopedLogCapture capture_;
  qel_sim::SimulatedQelDriver driver_;

 private:
  int previous_vlog_ = 0;
};

}  // namespace qel_testing

#endif  // TESTING_MCU_TRACE_FIXTURE_H_
