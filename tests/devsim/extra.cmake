# The page tests render fixture reports; natively they also load the pages in
# headless Chromium (in a network namespace of their own) and read its
# screenshots with libpng, and, once devsim is built, load the pages of real
# runs. Cross builds run the renderer tests only.
set(devsim_definitions DEVSIM_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/devsim/fixtures")
if(CMAKE_CROSSCOMPILING)
  list(FILTER sources EXCLUDE REGEX "_browser_test\\.cpp$")
else()
  find_package(PNG REQUIRED)
  find_program(CHROMIUM_PROGRAM chromium)
  list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/devsim/browser.cpp)
  set(UPGRADER_TEST_EXTRA_devsim PNG::PNG)
  list(APPEND devsim_definitions CHROMIUM_PROGRAM="${CHROMIUM_PROGRAM}")
  if(TARGET devsim)
    list(APPEND UPGRADER_TEST_EXTRA_devsim rompack aes)
  else()
    list(FILTER sources EXCLUDE REGEX "devsim_browser_test\\.cpp$")
  endif()
endif()
# The test target does not exist yet when this file is read.
cmake_language(DEFER CALL target_compile_definitions devsim_tests PRIVATE ${devsim_definitions})
