# The build machine's header-only packages for a cross build. Their headers
# sit in /usr/include beside the build machine's C library headers, which must
# not come before the cross C library's; so only the packages' own folders are
# linked into <build>/host-headers, and that folder is the include path.
set(UPGRADER_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)

# upgrader_host_header_package(TARGET header_dir... [DEFINITIONS ...])
function(upgrader_host_header_package target)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  foreach(dir ${ARG_UNPARSED_ARGUMENTS})
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} not found: install the Debian package of ${target}")
    endif()
    file(MAKE_DIRECTORY ${UPGRADER_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${UPGRADER_HOST_HEADERS}/${dir} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${UPGRADER_HOST_HEADERS}
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}")
endfunction()
