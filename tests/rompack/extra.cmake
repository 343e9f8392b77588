# rompack_tool_test.cpp runs the rompack tool: build it with the tests.
if(TARGET rompack_tool)
  cmake_language(DEFER CALL add_dependencies rompack_tests rompack_tool)
endif()
