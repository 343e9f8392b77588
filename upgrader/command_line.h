// The two requests that the device program answers without acting on the
// device: "--help" and "--version" as the only argument.
#pragma once

// When argv is exactly {program, "--help"} or {program, "--version"}, prints
// the usage text or the version to standard output and returns 0 (the exit
// status); the program must then end without any other action. Returns -1
// for every other command line (a ROM file is never called that).
[[nodiscard]] int upgrader_info_request(int argc, char **argv);
