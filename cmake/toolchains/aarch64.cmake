# 64-bit ARM: Debian's g++-aarch64-linux-gnu, test programs run under
# qemu-aarch64. Used by the aarch64 preset, or:
#   cmake -S . -B build/aarch64 --toolchain cmake/toolchains/aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(UPGRADER_CROSS_TRIPLET aarch64-linux-gnu)
set(UPGRADER_CROSS_LOADER ld-linux-aarch64.so.1)  # the dynamic loader
set(UPGRADER_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
