# nand_probe runs MTD operations inside the sandbox for the simulator's tests.
add_executable(nand_probe ${CMAKE_CURRENT_LIST_DIR}/nand_probe.cpp)
target_link_libraries(nand_probe PRIVATE upgrader_warnings)
# The test target does not exist yet when this file is read.
cmake_language(DEFER CALL add_dependencies sim_tests nand_probe nandsim)

# pause_probe asks for a pause of every kind the simulated clock's library
# sees (sim_clock_test.cpp, and devsim's stable reports in tests/tools);
# pause_probe_busy also works 1.5 s between two of its lines.
add_executable(pause_probe ${CMAKE_CURRENT_LIST_DIR}/pause_probe.cpp)
target_link_libraries(pause_probe PRIVATE upgrader_warnings)
add_executable(pause_probe_busy ${CMAKE_CURRENT_LIST_DIR}/pause_probe.cpp)
target_link_libraries(pause_probe_busy PRIVATE upgrader_warnings)
target_compile_definitions(pause_probe_busy PRIVATE PROBE_BUSY_MS=1500)
cmake_language(DEFER CALL add_dependencies sim_tests pause_probe simclock)

# clock_probe pauses in many threads at once for the simulated clock's tests.
add_executable(clock_probe ${CMAKE_CURRENT_LIST_DIR}/clock_probe.cpp)
target_link_libraries(clock_probe PRIVATE upgrader_warnings)
cmake_language(DEFER CALL add_dependencies sim_tests clock_probe)
