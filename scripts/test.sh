#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# the tests of every preset (arm64 last: under emulation). Pass preset names to
# run only those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh "$@"

# Runs a command as on a machine booted a minute ago (boot-time and monotonic
# clocks near 60 s, through a time namespace), with standard input closed and
# a small stack limit, so that no test can lean on the machine it runs on.
fresh_machine=()
up=$(cut -d. -f1 /proc/uptime)
for ns in "unshare -T" "unshare -c -T"; do
  if $ns --boottime=$((60 - up)) --monotonic=$((60 - up)) true 2>/dev/null; then
    fresh_machine=($ns --boottime=$((60 - up)) --monotonic=$((60 - up)))
    break
  fi
done
((${#fresh_machine[@]})) ||
  echo "WARNING: no time namespace here; tests run on this machine's clocks"
as_fresh_machine() {
  # ThreadSanitizer keeps its per-thread state in static TLS, which glibc
  # takes from each thread's stack: 512 KiB would leave threads next to none.
  local stack_kib=512
  [ "${preset}" != tsan ] || stack_kib=2048
  (ulimit -s "${stack_kib}" && exec ${fresh_machine[@]+"${fresh_machine[@]}"} "$@" 0<&-)
}

# Each test binary of the build (the ones its tests run, as ctest lists them:
# a leftover binary of a deleted test is not one) run directly, as one process
# with its tests in random order: a test may not need another to have run
# before it, or not to have.
run_binaries() {
  local failed=0 binary output start binaries
  binaries=$(ctest --preset "$1" -N -V |
    sed -n 's|^[0-9]*: Test command: \('"$(pwd -P)/build/$1"'/[^ ]*\).*|\1|p' |
    sort -u)
  if [ -z "${binaries}" ]; then
    echo "FAILED: ctest lists no test binary in build/$1"
    return 1
  fi
  echo "=== preset $1: the $(wc -w <<<"${binaries}") test binaries, each run" \
    "directly in random order"
  for binary in ${binaries}; do
    start=${SECONDS}
    if output=$(as_fresh_machine "${binary}" --gtest_shuffle --gtest_brief=1 2>&1); then
      printf '  ok      %s (%d s)\n' "${binary##*/}" $((SECONDS - start))
    else
      printf '%s\n  FAILED  %s when run directly\n' "${output}" "${binary}"
      failed=1
    fi
  done
  return "${failed}"
}

presets=("$@")
((${#presets[@]})) || presets=(default asan tsan clang arm64)
for preset in "${presets[@]}"; do
  echo "=== preset ${preset}"
  [ "${preset}" != tsan ] || scripts/tsan-abseil.sh
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}"
  as_fresh_machine ctest --preset "${preset}" --schedule-random
  [ "${preset}" != default ] || run_binaries "${preset}"
done
