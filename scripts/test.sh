#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# the tests of every preset. Pass preset names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)
for preset in "${presets[@]}"; do
  echo "=== preset ${preset}"
  [ "${preset}" != tsan ] || scripts/tsan-abseil.sh
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  ctest --preset "${preset}"
done
