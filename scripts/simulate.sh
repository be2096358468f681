#!/usr/bin/env bash
# The simulator command: installs what is missing, builds the default preset's
# simulator and runs it against the simulated driver. Arguments go to the
# simulator (--duration=SECONDS, --trace=PATH, --rate=PACKETS_PER_S, --seed=N,
# --buffer-kb=N, --fill-policy=ring|discard, --clear-period-ms=N,
# --file-write-period-ms=N, --quiet, --no-mcu, --faults, --help); a relative
# --trace is taken from the directory the command runs in. The trace goes to build/qel_simulator.pftrace unless
# --trace says otherwise (--faults writes none).
set -euo pipefail
caller_dir=${PWD}
args=()
default_trace=(--trace=build/qel_simulator.pftrace)
for arg in "$@"; do
  case "${arg}" in
    --trace=/* | --trace=) args+=("${arg}") ;;
    --trace=*) args+=("--trace=${caller_dir}/${arg#--trace=}") ;;
    --faults) args+=("${arg}") default_trace=() ;;
    *) args+=("${arg}") ;;
  esac
done
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target qel_simulator
exec build/default/qel_simulator ${default_trace[@]+"${default_trace[@]}"} \
  ${args[@]+"${args[@]}"}
