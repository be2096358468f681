/*
 * Runs Init against a simulated driver and checks the stored version, the secure flag, the log
 * line, the status and the requests that reached the driver. The fixture opens one descriptor per
 * test and lends it to a fresh parameters object for each table row. What carries over between
 * rows is the simulated driver with its version, armed failures and call log, so a row sets up
 * what it depends on before it calls Init.
 */
#include "host/kernel/qel_kernel_driver_parameters.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/log_capture.h"

namespace hardware::vorels::qel::host {
namespace {

using ::testing::Each;

class DriverParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<int> fd =
        kerneldriver::OpenDevice(kerneldriver::kQelDevicePath, O_RDWR);
    ASSERT_TRUE(fd.ok()) << fd.status();
    fd_ = *fd;
    // The tests count requests, so the log has to start empty after the open.
    driver_.ClearCallLog();
  }
  void TearDown() override {
    // The close goes first, so that IsClean is asked once the test's own descriptor has been given
    // back.
    EXPECT_TRUE(kerneldriver::CloseDevice(fd_).ok());
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  }

  qel_sim::SimulatedQelDriver driver_;
  int fd_ = -1;
};

TEST_F(DriverParametersTest, VersionTable) {
  struct Case {
    uint16_t major;
    uint16_t minor;
    bool accepted;
    bool secure;
  };
  // The major number decides before the minor: 0.20 is refused although 20 is above 8, and 2.0 is
  // accepted and secure although 0 is below both 8 and 13. The pairs 1.7 and 1.8, then 1.12 and
  // 1.13, sit on either side of the two limits; 65535 is the largest minor a uint16_t holds.
  const Case kCases[] = {
      {1, 7, false, false}, {0, 9, false, false}, {0, 20, false, false},
      {1, 8, true, false},  {1, 12, true, false}, {1, 13, true, true},
      {2, 0, true, true},   {3, 7, true, true},   {1, 65535, true, true},
  };
  for (const Case& c : kCases) {
    const std::string version = absl::StrCat(c.major, ".", c.minor);
    SCOPED_TRACE(version);
    driver_.SetDriverVersion(c.major, c.minor);
    driver_.ClearCallLog();
    qel_testing::ScopedLogCapture capture;
    QelKernelDriverParameters parameters;
    absl::Status status = parameters.Init(fd_);
    EXPECT_EQ(parameters.major_version(), c.major);
    EXPECT_EQ(parameters.minor_version(), c.minor);
    EXPECT_EQ(parameters.secure_telemetry_supported(), c.secure);
    std::vector<qel_testing::CapturedLog> lines =
        capture.EntriesContaining("Kernel Driver Version: ");
    if (c.accepted) {
      EXPECT_TRUE(status.ok()) << status;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, "Kernel Driver Version: " + version);
      EXPECT_EQ(lines[0].severity, absl::LogSeverity::kInfo);
      EXPECT_EQ(driver_.CallsOf(kerneldriver::kQelGetSpecs).size(), 1u);
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_EQ(std::string(status.message()),
                "Expected qel kernel driver version >= 1.8. Found version: " +
                    version);
      EXPECT_TRUE(lines.empty());
      // A refused version ends Init before the specs are requested.
      EXPECT_TRUE(driver_.CallsOf(kerneldriver::kQelGetSpecs).empty());
    }
    // The driver fills unused bytes with a pattern: the request went out
    // zeroed.
    std::vector<qel_sim::DeviceCall> calls =
        driver_.CallsOf(kerneldriver::kQelGetDriverVersion);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].arg_in, Each(0));
  }
}

TEST_F(DriverParametersTest, FailedRequestsFailInit) {
  struct Case {
    uint32_t request;
    int error;
    absl::StatusCode code;
  };
  const Case kCases[] = {
      {kerneldriver::kQelGetDriverVersion, EIO, absl::StatusCode::kInternal},
      {kerneldriver::kQelGetSpecs, EBUSY, absl::StatusCode::kResourceExhausted},
      {kerneldriver::kQelGetSpecs, ENODEV, absl::StatusCode::kAborted},
  };
  // Version 1.13 would turn the secure flag on if Init succeeded, which gives the false expected
  // below its meaning.
  driver_.SetDriverVersion(1, 13);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    // The failure is tied to one request code, so in the kQelGetSpecs rows the version request
    // still succeeds and Init gets as far as the specs.
    driver_.FailNextIoctl(c.request, 1, c.error);
    qel_testing::ScopedLogCapture capture;
    QelKernelDriverParameters parameters;
    absl::Status status = parameters.Init(fd_);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.message()),
                ::testing::StartsWith("Ioctl call failed"));
    // This holds even where the version was already read: the line belongs to an Init that got
    // past the specs.
    EXPECT_TRUE(capture.EntriesContaining("Kernel Driver Version").empty());
    EXPECT_FALSE(parameters.secure_telemetry_supported());
    if (c.request == kerneldriver::kQelGetSpecs) {
      // The version read before the failure stays.
      EXPECT_EQ(parameters.major_version(), 1);
      EXPECT_EQ(parameters.minor_version(), 13);
    }
  }
}

}  // namespace
}  // namespace hardware::vorels::qel::host
