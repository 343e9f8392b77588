// Shell and board-control helpers: commands with a time limit and retries,
// the first output line of a command, the application stop script, the board
// watchdog, the backlight and the reboot.
#pragma once

// Size of the line buffer of popen_read_line (255 characters and the NUL).
constexpr int POPEN_LINE_SIZE = 256;

// Runs command through "/bin/sh -c" with a time limit of limit_s seconds
// (<= 0: no limit) and up to retries further attempts after time-outs.
// The shell runs in a process group of its own with the caller's SIGINT and
// SIGQUIT dispositions and signal mask; a time-out kills the whole group
// (what the command started in the background too). In the caller SIGINT and
// SIGQUIT are ignored and SIGCHLD blocked for the duration, and all three are
// put back on every way out, also when one of them fails.
// Returns the command's exit code (0..255); -1 for a null command, a failed
// signal setup or restore, a failed fork or wait, a command killed by a
// signal, or a command still running after its last attempt.
[[nodiscard]] int system_ex(const char *command, int limit_s, int retries);

// Runs command and stores its first output line (at most 255 characters,
// trailing newline removed) in line (POPEN_LINE_SIZE bytes). Returns 0, or
// -1 (logged) when the command cannot be started or prints nothing.
[[nodiscard]] int popen_read_line(const char *command, char *line);

// Runs "/app/scripts/killapps.sh". Returns 0 when it exits with 0, else -1 (logged).
[[nodiscard]] int killapps();

// Writes time to the board watchdog through the shell; logs the result line.
// Returns system_ex's result.
int CloseWatchDog(int time);

// Sets the backlight level through "/dev/vqmisc" (failures logged).
void set_bklight(int level);

// Backlight off, sync, one second's pause, reboot(RB_AUTOBOOT). Returns only
// when the reboot request fails.
void reboot_device();
