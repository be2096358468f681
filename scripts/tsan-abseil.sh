#!/usr/bin/env bash
# Builds Debian's own Abseil source (same version and patches as libabsl-dev)
# with ThreadSanitizer into build/third_party/absl-tsan. The packaged
# libraries are not instrumented, so TSan cannot see absl::Mutex and would
# report every guarded access as a race. Frame pointers let Abseil's stack
# capture walk through its own frames. Skips the work when already built with
# these flags.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD/build/third_party"
prefix="$root/absl-tsan"
flags="-fsanitize=thread -fno-omit-frame-pointer"
[ "$(cat "$prefix/.built" 2>/dev/null)" = "$flags" ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! apt-get source --download-only -qq abseil -s >/dev/null 2>&1; then
  $sudo tee /etc/apt/sources.list.d/qel-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo apt-get update -qq
fi
# The host's own package: another architecture's may be installed too.
version=$(dpkg-query -W -f='${Version}' "libabsl-dev:$(dpkg --print-architecture)")
src="$root/absl-src"
rm -rf "$src" && mkdir -p "$src"
(cd "$src" && apt-get source --download-only -qq "abseil=$version" 2>/dev/null)
tar -C "$src" -xf "$src"/abseil_*.orig.tar.gz
tar -C "$src" -xf "$src"/abseil_*.debian.tar.xz
tree=$(find "$src" -maxdepth 1 -type d -name 'abseil-2*' | head -n 1)
while read -r patch; do
  [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] &&
    patch -d "$tree" -p1 -s <"$src/debian/patches/$patch"
done <"$src/debian/patches/series"
cmake -S "$tree" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$src/build" >/dev/null
cmake --install "$src/build" >/dev/null
rm -rf "$src"
echo "$flags" >"$prefix/.built"
