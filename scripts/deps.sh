#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing. Idempotent.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libabsl-dev libgtest-dev
  libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler
  android-liblog-dev clang-format)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
