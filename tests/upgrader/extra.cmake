# The end-to-end runs put a small stand-in for a newer upgrader tool into
# their packages.
add_executable(upgrader_tool_probe ${CMAKE_CURRENT_LIST_DIR}/tool_probe.cpp)
target_link_libraries(upgrader_tool_probe PRIVATE upgrader_warnings)
set(UPGRADER_TEST_EXTRA_upgrader rompack)
cmake_language(DEFER CALL add_dependencies upgrader_tests upgrader_tool_probe)
