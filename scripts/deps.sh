#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing. Idempotent.
# Takes the presets to be built (none: all of them); the clang and arm64
# presets' own needs are installed only when they are asked for.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libabsl-dev libgtest-dev
  libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler
  android-liblog-dev clang-format)
presets=("$@")
((${#presets[@]})) || presets=(clang arm64)
arm64=false
for preset in "${presets[@]}"; do
  case "${preset}" in
    clang) packages+=(clang libclang-rt-dev) ;;
    arm64)
      arm64=true
      # qemu-user-binfmt: a test that runs its own binary again runs it
      # under the emulator too.
      packages+=(g++-aarch64-linux-gnu qemu-user qemu-user-binfmt binfmt-support
        libabsl-dev:arm64 android-liblog-dev:arm64 libgtest-dev:arm64
        libgmock-dev:arm64 libprotobuf-dev:arm64)
      ;;
  esac
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if "${arm64}" && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
# The emulator's registration lives in the kernel: gone after a reboot, and
# not made by the package where binfmt_misc was not mounted yet.
if "${arm64}" && [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  $sudo update-binfmts --enable qemu-aarch64
fi
