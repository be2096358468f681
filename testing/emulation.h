// Whether this test process runs under user-mode emulation (another
// architecture's binary translated by an emulator such as qemu-user). There
// the kernel sees the emulator, not the test: its per-task /proc files, its
// address-space limits and its address layout are the emulator's. Tests that
// read those skip under emulation, saying why:
//
//   if (qel_testing::UnderUserModeEmulation()) {
//     GTEST_SKIP() << "user-mode emulation: the kernel maps the emulator";
//   }
#ifndef TESTING_EMULATION_H_
#define TESTING_EMULATION_H_

namespace qel_testing {

bool UnderUserModeEmulation();

}  // namespace qel_testing

#endif  // TESTING_EMULATION_H_
