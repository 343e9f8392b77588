# flash_burn runs burn_partitions inside the sandbox with the NAND simulator;
# the tests also run uimon there.
add_executable(flash_burn ${CMAKE_CURRENT_LIST_DIR}/flash_burn.cpp)
target_link_libraries(flash_burn PRIVATE flash flash_aes basicui ipc rompack log upgrader_warnings)
set(UPGRADER_TEST_EXTRA_flash basicui ipc rompack log)
# The test target does not exist yet when this file is read.
cmake_language(DEFER CALL add_dependencies flash_tests flash_burn nandsim uimon)
