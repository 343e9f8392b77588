# Warning flags for every target of the project, carried by one interface target.
add_library(upgrader_warnings INTERFACE)
target_compile_options(upgrader_warnings INTERFACE
  -Wall
  -Wextra
  -Wshadow                    # a local hiding another is a bug more often than not
  -Wformat=2                  # printf-style calls everywhere; catch mismatches and non-literal formats
  -Wmissing-declarations      # every non-static function has its header
  -Wconversion                # narrowing of package words and lengths must be explicit
  -Wno-sign-conversion        # the device's int arithmetic mixes signed and unsigned on purpose
  -Wno-missing-field-initializers  # designated initializers leave the rest zero on purpose
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
)
if(UPGRADER_WERROR)
  target_compile_options(upgrader_warnings INTERFACE -Werror)
endif()

# Device code: no exceptions, no RTTI, only the standard library and POSIX.
add_library(upgrader_device_flags INTERFACE)
target_link_libraries(upgrader_device_flags INTERFACE upgrader_warnings)
target_compile_options(upgrader_device_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# upgrader_device_library(NAME SOURCES... [DEPS ...])
function(upgrader_device_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE upgrader_device_flags)
endfunction()

# upgrader_glob_library(NAME [EXCLUDE file...] [DEPS ...]): a device library of
# every .cpp file of the current folder (less EXCLUDE). Nothing is made while
# the folder has no sources yet.
function(upgrader_glob_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    upgrader_device_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  endif()
endfunction()

# Settings of the target build (static device program, preload libraries).
include(${CMAKE_CURRENT_LIST_DIR}/target.cmake)
