include(${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake)
upgrader_host_header_package(nlohmann_json::nlohmann_json nlohmann)
