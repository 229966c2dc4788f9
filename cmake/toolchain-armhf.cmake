# 32-bit ARM boards with hardware floating point (Debian armhf):
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# scripts/cross.sh armhf installs what it needs, builds, tests and packages.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FELTO_CROSS_TRIPLE arm-linux-gnueabihf)
set(FELTO_CROSS_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
