# GoogleTest from the sources that Debian's googletest package ships (no download).
set(UPGRADER_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
if(NOT EXISTS ${UPGRADER_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${UPGRADER_GTEST_SOURCE_DIR}; "
                      "install Debian's googletest package (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${UPGRADER_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# upgrader_add_test(NAME SOURCES... [LIBS ...] [TIMEOUT s] [LABELS ...])
# One executable per module; each test case becomes its own ctest entry so
# that ctest -j runs slow cases side by side.
function(upgrader_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main upgrader_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Tests run under qemu-user: the few that meet one of its limits say so
    # and skip or adapt (#ifdef UPGRADER_UNDER_QEMU).
    target_compile_definitions(${name} PRIVATE UPGRADER_UNDER_QEMU=1)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
