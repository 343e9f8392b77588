# flash_burn runs burn_partitions inside the sandbox with the NAND simulator;
# the tests also run uimon there.
add_executable(flash_burn ${CMAKE_CURRENT_LIST_DIR}/flash_burn.cpp)
target_link_libraries(flash_burn PRIVATE flash aes basicui ipc rompack log upgrader_warnings)
set(UPGRADER_TEST_EXTRA_flash basicui ipc rompack log)
# The test target does not exist yet when this file is read.
cmake_language(DEFER CALL add_dependencies flash_tests flash_burn nandsim uimon)

# The flasher and the verification of a device that requires package
# signatures (flash_signed, rompack_check_signed), in a program of their own.
if(TARGET flash_signed)
  add_executable(flash_signed_burn ${CMAKE_CURRENT_LIST_DIR}/signed/flash_signed_burn.cpp)
  target_link_libraries(flash_signed_burn PRIVATE flash_signed rompack_check_signed rompack basicui ipc
                                                  aes log upgrader_warnings)
  upgrader_add_test(flash_signed_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/signed/flasher_signed_test.cpp
                    LIBS rompack aes sim TIMEOUT 180)
  target_compile_definitions(flash_signed_tests PRIVATE UPGRADER_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             UPGRADER_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(flash_signed_tests flash_signed_burn nandsim)
endif()
