// qel_simulator: the library against the simulated QEL driver, as a host
// process runs it (tools/qel_simulator.h).
//
//   qel_simulator [--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S]
//                 [--seed=N] [--buffer-kb=N] [--fill-policy=ring|discard]
//                 [--clear-period-ms=N] [--file-write-period-ms=N]
//                 [--quiet] [--no-mcu] [--faults] [--help]
#include <cstdio>
#include <string>

#include "absl/status/status.h"
#include "tools/qel_simulator.h"
#include "tools/qel_simulator_args.h"

int main(int argc, char** argv) {
  qel_simulator::Options options;
  if (const absl::Status parsed =
          qel_simulator::ParseArgs(argc, argv, &options);
      !parsed.ok()) {
    std::fprintf(stderr, "qel_simulator: %s\nusage: %s %s\n",
                 std::string(parsed.message()).c_str(), argv[0],
                 qel_simulator::kUsage);
    return 2;
  }
  if (options.help) {
    std::printf("usage: %s %s\n%s", argv[0], qel_simulator::kUsage,
                qel_simulator::Help().c_str());
    return 0;
  }
  return qel_simulator::Run(options, stdout);
}
