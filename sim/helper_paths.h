// Where the programs and preload libraries that a device sandbox installs
// are found: beside the running program in a build tree (the libraries in
// ../lib), in the package's libexec directory when installed, or in
// $UPGRADER_LIBEXEC_DIR when that is set. Never a path of the build tree
// compiled in: an installed or copied tree works wherever it is.
#pragma once

#include <string>

namespace sim {

// Path of a program that the simulated device runs (the device program,
// uimon, shmfeed, ...).
std::string build_path(const std::string &name);

// Path of a preload library of the simulator (nandsim.so, simclock.so).
std::string library_path(const std::string &name);

}  // namespace sim
