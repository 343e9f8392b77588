# nand_probe runs MTD operations inside the sandbox for the simulator's tests.
add_executable(nand_probe ${CMAKE_CURRENT_LIST_DIR}/nand_probe.cpp)
target_link_libraries(nand_probe PRIVATE upgrader_warnings)
# The test target does not exist yet when this file is read.
cmake_language(DEFER CALL add_dependencies sim_tests nand_probe nandsim)
