include(${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake)
upgrader_host_header_package(CLI11::CLI11 CLI)
