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
