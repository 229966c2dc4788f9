# 64-bit ARM boards (Debian arm64):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# scripts/cross.sh arm64 installs what it needs, builds, tests and packages.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FELTO_CROSS_TRIPLE aarch64-linux-gnu)
set(FELTO_CROSS_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
