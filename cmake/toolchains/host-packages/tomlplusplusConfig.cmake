# Debian builds toml++ as a shared library for the build machine only; the
# target build uses it in its header-only form.
include(${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake)
upgrader_host_header_package(tomlplusplus::tomlplusplus toml++ DEFINITIONS TOML_HEADER_ONLY=1)
