# The uimon tests use uimon's texts and run the uimon binary in the sandbox.
if(TARGET uimon_format)
  set(UPGRADER_TEST_EXTRA_basicui uimon_format)
  # The test target does not exist yet when this file is read.
  cmake_language(DEFER CALL add_dependencies basicui_tests uimon)
endif()
