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
  set(UPGRADER_TEST_EXTRA_tools rompack semctrl ipc nlohmann_json::nlohmann_json)
endif()

# upgrader_signed (tools/devsim): the device program of a device that
# requires package signatures of the development signing key.
if(TARGET upgrader_signed)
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
# devsim_report_test.cpp runs the clock's probes (tests/sim/extra.cmake) as
# the device program.
if(TARGET pause_probe)
  cmake_language(DEFER CALL add_dependencies tools_tests pause_probe pause_probe_busy)
endif()

# upgrader_skip_erased: the build's device program with a planted flasher
# fault, for devsim rehearse's power-cut sweep to find: a block whose last
# page reads as erased is taken for erased and not erased again. The
# flasher's source is copied with the fault put in; the product's own
# source stays as it is.
if(TARGET flash AND TARGET upgrader_core)
  set(_flasher ${PROJECT_SOURCE_DIR}/flash/flasher.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_flasher})
  file(READ ${_flasher} _text)
  set(_at "    erase_info_user erase;\n")
  string(FIND "${_text}" "${_at}" _found)
  if(_found LESS 0)
    message(FATAL_ERROR "tests/tools/extra.cmake: the erase of flash/flasher.cpp moved; plant the fault anew")
  endif()
  string(REPLACE "${_at}" [=[
    {
        // Planted fault: a block whose last page reads as erased is not erased.
        static uint8_t last_page[2048];
        bool erased = pread(fd, last_page, sizeof(last_page),
                            static_cast<off_t>(offset + meminfo.erasesize - sizeof(last_page))) ==
                      static_cast<ssize_t>(sizeof(last_page));
        for (size_t i = 0; erased && i < sizeof(last_page); ++i)
            erased = last_page[i] == 0xFF;
        if (erased)
            return 0;
    }
    erase_info_user erase;
]=] _text "${_text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/flasher_skip_erased.cpp "${_text}")
  upgrader_device_library(flash_skip_erased SOURCES ${CMAKE_CURRENT_BINARY_DIR}/flasher_skip_erased.cpp
                          DEPS rompack aes log $<TARGET_NAME_IF_EXISTS:basicui>)
  add_executable(upgrader_skip_erased ${PROJECT_SOURCE_DIR}/upgrader/main.cpp
                 $<TARGET_OBJECTS:flash_skip_erased>)
  target_link_libraries(upgrader_skip_erased PRIVATE upgrader_core flash_skip_erased upgrader_device_flags)
  cmake_language(DEFER CALL add_dependencies tools_tests upgrader_skip_erased)
endif()

# attack_test.cpp forges UI messages as another user.
add_executable(ipc_forge ${CMAKE_CURRENT_LIST_DIR}/ipc_forge.cpp)
target_link_libraries(ipc_forge PRIVATE upgrader_warnings)
cmake_language(DEFER CALL add_dependencies tools_tests ipc_forge)

# devsim_rehearse_test.cpp runs the demo's device folder, and the README's
# commands from the source folder with the device programs that every tree
# that builds devsim has (the demo's too).
get_property(_devsim_programs GLOBAL PROPERTY DEVSIM_DEVICE_PROGRAMS)
string(REPLACE ";" " " _devsim_programs "${_devsim_programs}")
cmake_language(DEFER CALL target_compile_definitions tools_tests PRIVATE
               REHEARSAL_DEVICES="${PROJECT_SOURCE_DIR}/docs/rehearsal"
               UPGRADER_SOURCE_TREE="${PROJECT_SOURCE_DIR}"
               DEVSIM_DEVICE_PROGRAMS="${_devsim_programs}")

# attack_test.cpp: the upgrader tool that its handover rows extract and start.
add_executable(attack_tool_probe ${CMAKE_CURRENT_LIST_DIR}/attack_tool_probe.cpp)
target_link_libraries(attack_tool_probe PRIVATE upgrader_warnings)
cmake_language(DEFER CALL add_dependencies tools_tests attack_tool_probe)
