# Settings of the target build: the device program's link, and the hook for
# preload libraries. Cross builds come from the toolchain files in
# toolchains/ (armhf: the device; aarch64), whose emulator runs the tests.

if(CMAKE_CROSSCOMPILING)
  message(STATUS "Target: ${CMAKE_SYSTEM_PROCESSOR}, test programs run under ${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()

# Programs of a cross build look for their dynamic loader and C library at
# the device's paths (/lib/ld-linux-armhf.so.3), which the build machine does
# not have. For running them there under qemu-user (tests, tools, the sandbox
# and binfmt_misc alike), a test build names the cross C library's own loader
# and directory in every program. Programs for a device are built without.
if(UPGRADER_CROSS_SYSROOT AND UPGRADER_CROSS_LOADER)
  option(UPGRADER_SYSROOT_LOADER
         "Programs use the cross C library in ${UPGRADER_CROSS_SYSROOT} (to run them on the build machine)"
         ${UPGRADER_TESTS})
  if(UPGRADER_SYSROOT_LOADER)
    set(_exe $<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>)
    add_link_options(
      "$<${_exe}:LINKER:--dynamic-linker=${UPGRADER_CROSS_SYSROOT}/lib/${UPGRADER_CROSS_LOADER}>"
      # DT_RPATH rather than DT_RUNPATH: it also serves the libraries' own needs.
      "LINKER:--disable-new-dtags,-rpath,${UPGRADER_CROSS_SYSROOT}/lib")
    unset(_exe)
  endif()
endif()

# Many devices run an older C library than the build machine's: a static
# device program depends on none. Only the upgrader itself is linked
# statically; the tests and tools are not (a static program ignores
# LD_PRELOAD, which the NAND simulator needs).
option(UPGRADER_STATIC "Link the device program (upgrader) statically" OFF)
if(UPGRADER_STATIC)
  function(_upgrader_link_static)
    if(TARGET upgrader)
      set_property(TARGET upgrader APPEND PROPERTY LINK_OPTIONS -static)
    else()
      message(WARNING "UPGRADER_STATIC: there is no upgrader target to link statically")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _upgrader_link_static)
endif()

# upgrader_preload_library(NAME SOURCES... [LIBS ...])
# A shared library that tests load into the programs they run (LD_PRELOAD),
# such as the NAND simulator. It is built by the project's compiler, so a
# cross build makes it for the target architecture, like the programs it is
# loaded into; the file is <build>/lib/NAME.so.
# Under qemu-user the guest's dynamic loader reads LD_PRELOAD, but a
# dynamically linked qemu also sees it in its own environment and prints
# "cannot be preloaded (wrong ELF class)" on stderr: where that matters, pass
# it to the guest only (QEMU_SET_ENV=LD_PRELOAD=..., or qemu's -E option).
function(upgrader_preload_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    POSITION_INDEPENDENT_CODE ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${CMAKE_DL_LIBS} upgrader_warnings)
  # Never instrumented: a sanitizer runtime must come first in a program's
  # library list, and the library is loaded into programs built without one
  # (mtd-utils, busybox's neighbours) as well as into instrumented ones.
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
  target_link_options(${name} PRIVATE -fno-sanitize=all)
endfunction()
