# 32-bit ARM (the device): Debian's g++-arm-linux-gnueabihf, test programs run
# under qemu-arm. Used by the armhf presets, or:
#   cmake -S . -B build/armhf --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(UPGRADER_CROSS_TRIPLET arm-linux-gnueabihf)
set(UPGRADER_CROSS_LOADER ld-linux-armhf.so.3)  # the dynamic loader
set(UPGRADER_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
