# Cross build for 64-bit Arm Linux with Debian's cross compiler, against the
# arm64 multiarch packages under /usr/lib/aarch64-linux-gnu. Build tools
# (protoc) are the host's; tests run under user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Binaries load the arm64 multiarch loader and libc (libc6:arm64, which the
# arm64 packages depend on). A prefix of /usr/aarch64-linux-gnu would pair the
# cross package's loader with the multiarch libc, two builds of glibc that
# must not be mixed: threads never start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
