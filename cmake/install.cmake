# Install rules, in two components:
#   device  the device program at its place on the device, /app/bin/upgrader
#           (UPGRADER_DEVICE_BINDIR) under DESTDIR: what a firmware build
#           installs into its root filesystem
#   tools   the host tools in bindir (rompack, devsim, uimon, shmfeed,
#           sandbox-run), what devsim runs inside its simulated device in
#           libexecdir/upgrader (the device program built for this machine,
#           its signature-requiring build, the NAND and clock preload
#           libraries), the demo's device descriptions in datadir/upgrader,
#           and a man page for each tool
# A cross build installs only the device program; a build for this machine
# installs the tools, and the device program only when asked for
# (cmake --install BUILD --component device). make deb packages the tools.

set(UPGRADER_DEVICE_BINDIR "/app/bin" CACHE PATH
    "Where the device program is installed (under DESTDIR): its place on the device")

if(TARGET upgrader)
  if(CMAKE_CROSSCOMPILING)
    install(TARGETS upgrader RUNTIME DESTINATION "${UPGRADER_DEVICE_BINDIR}" COMPONENT device)
  else()
    install(TARGETS upgrader RUNTIME DESTINATION "${UPGRADER_DEVICE_BINDIR}" COMPONENT device
            EXCLUDE_FROM_ALL)
  endif()
endif()

if(CMAKE_CROSSCOMPILING OR NOT UPGRADER_TOOLS OR NOT TARGET devsim)
  return()
endif()

set(_install_libexec "${CMAKE_INSTALL_LIBEXECDIR}/upgrader")
set(_install_share "${CMAKE_INSTALL_DATADIR}/upgrader")

install(TARGETS rompack_tool devsim uimon shmfeed sandbox-run RUNTIME
        DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
set(_install_helpers upgrader)
if(TARGET upgrader_signed)
  list(APPEND _install_helpers upgrader_signed)
endif()
install(TARGETS ${_install_helpers} RUNTIME DESTINATION "${_install_libexec}" COMPONENT tools)
install(TARGETS nandsim simclock LIBRARY DESTINATION "${_install_libexec}" COMPONENT tools)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/rehearsal/" DESTINATION "${_install_share}/devices"
        COMPONENT tools)
install(FILES "${PROJECT_SOURCE_DIR}/docs/devsim-device.toml" DESTINATION "${_install_share}"
        COMPONENT tools)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/upgrader-tools"
        COMPONENT tools)

# Man pages from each tool's --help and --version (help2man), at build time.
find_program(UPGRADER_HELP2MAN help2man)
if(UPGRADER_HELP2MAN)
  set(_man_pages "")
  foreach(entry
          "rompack_tool|rompack|build, inspect, verify, extract and sign ROM packages"
          "devsim|devsim|run the real upgrader on a simulated device and report what it did"
          "uimon|uimon|stand-in for the device's UI process: show and record the upgrader's messages"
          "shmfeed|shmfeed|stand-in for the image downloader: load a ROM package into the shared image buffer"
          "sandbox-run|sandbox-run|run one command in a fresh device sandbox")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 name)
    list(GET entry 2 what)
    set(page "${CMAKE_BINARY_DIR}/man/${name}.1")
    add_custom_command(OUTPUT "${page}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND ${UPGRADER_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${what}
              --output=${page} $<TARGET_FILE:${target}>
      DEPENDS ${target}
      COMMENT "Man page ${name}(1)"
      VERBATIM)
    list(APPEND _man_pages "${page}")
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${_man_pages})
  install(FILES ${_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
endif()

# The Debian package of the host tools (make deb: cpack -G DEB in a release
# tree). Only the tools component goes into it.
set(CPACK_PACKAGE_NAME "upgrader-tools")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "upgrader")
set(CPACK_PACKAGE_CONTACT "upgrader developers <upgrader@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "ROM package tools and simulated device for the NAND firmware upgrader")
set(CPACK_PACKAGE_DESCRIPTION
    "rompack builds, inspects, verifies, extracts and signs ROM packages; devsim runs the real
upgrader against a simulated NAND device and reports what it did (plans, power cuts,
rehearsals on many device variants); uimon and shmfeed stand in for the device's UI
process and image downloader; sandbox-run runs a command in a device sandbox.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tools;/")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
# The shared libraries the programs link (the C and C++ runtime, toml++;
# libsodium is linked statically) from dpkg-shlibdeps; what devsim runs
# besides: busybox-static is the device root's /bin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "busybox-static")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
set(CPACK_GENERATOR "DEB")
include(CPack)
