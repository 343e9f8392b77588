# Shared part of the toolchain files: a Debian cross compiler for
# UPGRADER_CROSS_TRIPLET, its C library in /usr/<triplet> (Debian's
# libc6-<arch>-cross, loader UPGRADER_CROSS_LOADER), and qemu-user
# (UPGRADER_QEMU_NAME) as the emulator that ctest, gtest_discover_tests and
# try_run put in front of every target program.

set(UPGRADER_CROSS_SYSROOT /usr/${UPGRADER_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${UPGRADER_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPGRADER_CROSS_TRIPLET}-g++)
# GCC notes where the ARM calling convention of an argument type changed
# between GCC releases (-Wpsabi); that matters only when objects of older
# compilers are linked in, which never happens here.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries and headers only from the cross C library; programs (the build
# tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${UPGRADER_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host tools use header-only libraries that Debian installs for the build
# machine only; host-packages/ makes them available to the target build
# without putting the build machine's /usr/include on the include path.
foreach(_pkg CLI11 nlohmann_json tomlplusplus)
  set(${_pkg}_DIR ${CMAKE_CURRENT_LIST_DIR}/host-packages)
endforeach()

find_program(UPGRADER_QEMU NAMES ${UPGRADER_QEMU_NAME} ${UPGRADER_QEMU_NAME}-static
             PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(NOT UPGRADER_QEMU)
  message(FATAL_ERROR "${UPGRADER_QEMU_NAME} not found: install Debian's qemu-user")
endif()
# qemu-run.sh switches LeakSanitizer off, which cannot run under qemu-user.
# No ELF interpreter prefix (-L, QEMU_LD_PREFIX) is given: qemu would then
# show the program the prefix's /lib, /bin, ... in place of the build
# machine's, which breaks the device sandbox's view of the host. Programs of
# test builds name the cross C library's loader and directory themselves
# instead (UPGRADER_SYSROOT_LOADER in cmake/target.cmake).
set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${UPGRADER_QEMU})
