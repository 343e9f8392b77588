// Paths outside the program that it runs from, reads or writes as root:
// the copy of the device's tools in /tmp/bin, files that other components
// leave in /tmp, a link it makes there. /tmp is writable by every user, so
// nothing in it is trusted by its name: each path is made here (where
// nobody else can write) or opened without following a link and checked by
// the descriptor before it is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Where the device's tools are copied to at start-up ("cp /bin/ /tmp/ -rf").
constexpr const char *DEVICE_TOOLS_DIR = "/tmp/bin";
// The longest explanation a check gives (reason texts below).
constexpr int TRUST_REASON_SIZE = 96;

// Whether only root can change the file or directory st describes: owned by
// uid 0 (or by this program's effective user) and not writable by group or
// others. Fills reason (TRUST_REASON_SIZE bytes) with what is wrong when
// not, e.g. "owned by uid 1000, mode 0777".
[[nodiscard]] bool only_root_writes(const struct stat &st, char *reason);

// Before the copy of /bin: leaves at DEVICE_TOOLS_DIR a directory that only
// root can write, so that "cp /bin/ /tmp/ -rf" copies into it and into
// nothing else. One that is there already and is such a directory stays;
// anything else (a directory of another user or one that others can write, a
// link, a file) is renamed aside and removed, never followed, after the error
// line "/tmp/bin (<reason>) is not a directory only root can write: moved
// aside and removed", and a new directory is made (mode 0755). Remembers the
// directory for device_tools_dir_check. Returns 0, or -1 after an error line.
[[nodiscard]] int device_tools_dir_prepare();

// After the copy: 0 when DEVICE_TOOLS_DIR is still the directory that
// device_tools_dir_prepare left (the same one, only root can write it);
// otherwise -1 after the error line "/tmp/bin (<reason>) changed during the
// copy, not used".
[[nodiscard]] int device_tools_dir_check();

// Starts the device tool DEVICE_TOOLS_DIR/name with the argument vector
// {"/tmp/bin/<name>"} (no shell, no further argument), standard input in_fd
// and standard output a new pipe, whose read end (close-on-exec) goes to
// *out_fd and the child's id to *pid. First the directory (opened without
// following a link) and the program its entry leads to must be ones that
// only root can write; the program is then started from that very directory
// (relative to it, never again through its path), so no later change of
// /tmp changes what runs. Returns 0; -1 (outputs unchanged) after the error
// line "/tmp/bin/<name> (<reason>) is not a program only root can write, not
// run" (the reason "in /tmp/bin, <reason>" for the directory), or
// "/tmp/bin/<name> cannot be run: <error>" when it cannot be looked at or
// started.
[[nodiscard]] int device_tool_start(const char *name, int in_fd, int *out_fd, pid_t *pid);

// Opens path read-only without following a link (nor blocking on a FIFO)
// and keeps it only when it is a regular file with one name that only root
// can write. Returns the descriptor (close-on-exec, blocking); -1 when it
// does not exist (errno ENOENT) or is refused, after the error line "<path>
// (<reason>) is not a regular file only root can write, not read" or
// "<path> cannot be read: <error>".
[[nodiscard]] int open_root_file(const char *path);

// Opens path for reading and writing, created (mode 0666 before the umask)
// when it is not there, never through a link, and keeps it only when it is
// a regular file with one name owned by root (its mode is the caller's).
// Returns the descriptor (close-on-exec); -1 after the error line "<path>
// (<reason>) is not a regular file of root, not written" or "<path> cannot
// be opened: <error>".
[[nodiscard]] int open_root_file_for_writing(const char *path);

// Makes link_path a symbolic link to target without following what is at
// link_path: root's own link to target stays; anything else there is
// replaced (a directory renamed aside and removed), after the error line
// "<link_path> (<reason>) was not root's link, replaced" when it is not a
// link of root's. Returns 0, or -1 after an error line when no link could be
// made.
[[nodiscard]] int make_root_link(const char *target, const char *link_path);
