#!/usr/bin/env bash
# The simulator command: installs what is missing, builds the default preset's
# simulator and runs it against the simulated driver. Arguments go to the
# simulator (--duration=SECONDS, --trace=PATH, --rate=PACKETS_PER_S, --seed=N,
# --buffer-kb=N, --fill-policy=ring|discard, --clear-period-ms=N, --quiet,
# --no-mcu, --faults, --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target qel_simulator
exec build/default/qel_simulator --trace=build/qel_simulator.pftrace "$@"
