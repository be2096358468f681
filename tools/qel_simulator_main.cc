// qel_simulator: the library against the simulated QEL driver, as a host
// process runs it (tools/qel_simulator.h).
//
//   qel_simulator [--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S]
//                 [--seed=N] [--buffer-kb=N] [--fill-policy=ring|discard]
//                 [--clear-period-ms=N] [--quiet] [--no-mcu] [--faults]
//                 [--help]
#include <cstdio>

#include "tools/qel_simulator.h"

int main(int argc, char** argv) {
  qel_simulator::Options options;
  if (!qel_simulator::ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], qel_simulator::kUsage);
    return 2;
  }
  if (options.help) {
    std::printf("usage: %s %s\n%s", argv[0], qel_simulator::kUsage,
                qel_simulator::Help().c_str());
    return 0;
  }
  return qel_simulator::Run(options, stdout);
}
