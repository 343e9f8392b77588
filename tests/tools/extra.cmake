# The conventions test runs every tool: build them with the tests. The test
# target does not exist yet when this file is read.
set(_tools_test_deps "")
foreach(program rompack_tool sandbox-run)
  if(TARGET ${program})
    list(APPEND _tools_test_deps ${program})
  endif()
endforeach()
if(_tools_test_deps)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL add_dependencies tools_tests ${_tools_test_deps})")
endif()

# devsim_test.cpp builds packages with the package writer and reads devsim's
# JSON report.
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  set(UPGRADER_TEST_EXTRA_tools rompack nlohmann_json::nlohmann_json)
endif()

# upgrader_signed: the device program of a device that requires package
# signatures of the development signing key, for devsim's end-to-end runs
# (devsim run --upgrader). The objects of the requiring flasher and
# verification come first, so that the plain ones of flash and rompack are
# never taken from their archives; the build's upgrader stays as it is.
if(TARGET flash_signed AND TARGET rompack_check_signed AND TARGET upgrader_core)
  add_executable(upgrader_signed ${PROJECT_SOURCE_DIR}/upgrader/main.cpp
                 $<TARGET_OBJECTS:flash_signed> $<TARGET_OBJECTS:rompack_check_signed>)
  target_link_libraries(upgrader_signed PRIVATE upgrader_core flash_signed rompack_check_signed
                        upgrader_device_flags)
  # The runs sign their packages with the secret development signing key.
  function(_tools_tests_signed_device)
    add_dependencies(tools_tests upgrader_signed)
    target_compile_definitions(tools_tests PRIVATE UPGRADER_SIGNED_DEVICE=1
                               UPGRADER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endfunction()
  cmake_language(DEFER CALL _tools_tests_signed_device)
endif()

# devsim_test.cpp runs devsim with a stand-in upgrader that programs one
# page twice.
add_executable(reprogram_probe ${CMAKE_CURRENT_LIST_DIR}/reprogram_probe.cpp)
target_link_libraries(reprogram_probe PRIVATE upgrader_warnings)
cmake_language(DEFER CALL add_dependencies tools_tests reprogram_probe)
