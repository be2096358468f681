// qel_simulator: the library against the simulated QEL driver, as a host
// process runs it (tools/qel_simulator.h).
//
//   qel_simulator [--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S]
//                 [--seed=N] [--quiet] [--no-mcu] [--faults]
#include <cstdio>

#include "tools/qel_simulator.h"

int main(int argc, char** argv) {
  qel_simulator::Options options;
  if (!qel_simulator::ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], qel_simulator::kUsage);
    return 2;
  }
  return qel_simulator::Run(options, stdout);
}
