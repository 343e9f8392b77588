# rompack_tool_test.cpp runs the rompack tool: build it with the tests.
if(TARGET rompack_tool)
  cmake_language(DEFER CALL add_dependencies rompack_tests rompack_tool)
endif()

# The tests sign with the development signing key of keys/.
function(_rompack_tests_source_dir)
  target_compile_definitions(rompack_tests PRIVATE UPGRADER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
cmake_language(DEFER CALL _rompack_tests_source_dir)

# The verification of a device that requires signatures (rompack_check_signed,
# the development signing key built in), beside this build's own.
if(TARGET rompack_check_signed)
  upgrader_add_test(rompack_signed_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/signed/rom_check_signed_test.cpp
                    LIBS rompack_check_signed rompack sim TIMEOUT 180)
  target_compile_definitions(rompack_signed_tests PRIVATE UPGRADER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET rompack_tool)
    add_dependencies(rompack_signed_tests rompack_tool)
  endif()
endif()
