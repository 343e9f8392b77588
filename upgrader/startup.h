// Start-up of the device program: logger, banner, fatal-signal handling,
// /tmp preparation, watchdog, argument check; then the upgrade run.
#pragma once

// Early-exit values of start-up (the process exit status is the value modulo 256).
constexpr int STARTUP_COPY_BINS_FAILED = -189;  // exit status 67
constexpr int STARTUP_USAGE = -200;             // exit status 56

// The program's entry: returns the value that main returns.
int upgrader_main(int argc, char **argv);

// Fatal-signal handler: logs "Catch a signal ..." at error level with the
// kernel thread id (async-signal-safe), then ends the process with status 0.
[[noreturn]] void catch_signal(int signal_number);
