// Test helpers over the simulated QEL driver: the driver calls of one kind,
// and a fixture that opens the device node for the test and, at the end,
// closes it and expects the driver clean (nothing left registered, mapped,
// open or locked).
//
//   class MyReaderTest : public qel_testing::OpenedDeviceTest {
//    protected:
//     void TearDown() override {
//       reader_.reset();  // before the descriptor it uses
//       OpenedDeviceTest::TearDown();
//     }
//   };
#ifndef TESTING_SIMULATED_DEVICE_FIXTURE_H_
#define TESTING_SIMULATED_DEVICE_FIXTURE_H_

#include <fcntl.h>

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"
#include "host/kernel/qel_kernel_driver.h"
#include "platform/qel_driver/simulated_qel_driver.h"

namespace qel_testing {

// The calls of `kind` that `driver` has logged, in order.
inline std::vector<qel_sim::DeviceCall> CallsOfKind(
    const qel_sim::SimulatedQelDriver& driver, qel_sim::CallKind kind) {
  std::vector<qel_sim::DeviceCall> calls;
  for (const qel_sim::DeviceCall& call : driver.calls()) {
    if (call.kind == kind) calls.push_back(call);
  }
  return calls;
}

class OpenedDeviceTest : public ::testing::Test {
 protected:
  // Opens /dev/qel read-write; info_ describes it (kind 1, index -1, the
  // event deregistration not skipped).
  void SetUp() override {
    namespace kd = ::hardware::vorels::qel::kerneldriver;
    absl::StatusOr<int> fd = kd::OpenDevice(kd::kQelDevicePath, O_RDWR);
    ASSERT_TRUE(fd.ok()) << fd.status();
    info_ = platforms::kelvane::driver2::DeviceInfo{1, -1, *fd,
                                                    kd::kQelDevicePath, 0};
  }
  // Closes the device, then expects the driver clean. A subclass releases
  // what uses the descriptor first.
  void TearDown() override {
    EXPECT_TRUE(
        ::hardware::vorels::qel::kerneldriver::CloseDevice(info_.device_fd)
            .ok());
    EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
  }

  std::vector<qel_sim::DeviceCall> CallsOfKind(qel_sim::CallKind kind) const {
    return qel_testing::CallsOfKind(driver_, kind);
  }

  qel_sim::SimulatedQelDriver driver_;
  platforms::kelvane::driver2::DeviceInfo info_;
};

}  // namespace qel_testing

#endif  // TESTING_SIMULATED_DEVICE_FIXTURE_H_
