// System-wide named locks on System V semaphores.
//
// Each lock is a semaphore set of exactly one semaphore, found through an IPC
// key that every cooperating process of the device knows. Value 1 = free,
// 0 = held. The operations of the device's other processes use no SEM_UNDO:
// a lock they take stays held after the taker exits or dies, until some
// process unlocks it; any process may unlock any lock. The *_undo operations
// take and give a lock so that the kernel gives it back when the holder
// ends (SEM_UNDO; the kernel's record of it belongs to the process and
// survives execve, not fork), and semctrl_holder and semctrl_process_user
// tell whether the process that holds a lock still runs, and as whom.
//
// The operations write no log lines and keep no state in the process. On
// failure errno is left as the failed system call set it.
#pragma once

#include <sys/types.h>

// Keys shared with the other processes of the device.
constexpr int SEM_KEY_SAVE_FILE = 0xB012;              // saving of configuration files
constexpr int SEM_KEY_UPGRADER_PROCESS = 0xC002;       // an upgrader run from /app/bin/upgrader
constexpr int SEM_KEY_UPGRADER_TOOL_PROCESS = 0xC003;  // an upgrader run as the upgrader tool
constexpr int SEM_KEY_MEMORY = 0xA130;                 // the shared image buffer

constexpr const char *SEMCTRL_NAME = "semctrl";
constexpr const char *SEMCTRL_VERSION = "1.0.0.3";

// Makes sure the set of key exists: an existing set is used unchanged; a
// missing one is created (exclusively, permissions 0666) and set to 1 by this
// call alone. When another process has just created the set and not yet set
// its value, waits a short bounded time for it to do so, then uses the set
// as it finds it.
// Returns 1 when the set exists or has been created with the value 1; -1 when
// it can be neither found nor created, or its initial value cannot be set.
[[nodiscard]] int semctrl_get(int key);

// Takes the lock of key, waiting as long as it is held; creates the set
// first (as semctrl_get) if it does not exist.
// Returns 0 when the lock is taken; -1 on failure, including a wait
// interrupted by a signal (errno EINTR).
[[nodiscard]] int semctrl_lock(int key);

// Takes the lock of key only if it is free, without waiting; creates the set
// first (as semctrl_get) if it does not exist.
// Returns 0 when the lock is taken; -1 when it is held (errno EAGAIN) or on
// any other failure.
[[nodiscard]] int semctrl_trylock(int key);

// Gives the lock of key back so that its value ends at 1, whether it was held
// or free (never 2). Does not create a missing set.
// Returns 0 on success; -1 when no set exists for key or the give fails.
[[nodiscard]] int semctrl_unlock(int key);

// As semctrl_trylock, with SEM_UNDO: should this process end (exit, signal,
// SIGKILL) still holding the lock, the kernel gives it back. The record
// stays with this process across execve; a child made by fork has none.
// Returns 0 when the lock is taken; -1 when it is held (errno EAGAIN) or on
// any other failure.
[[nodiscard]] int semctrl_trylock_undo(int key);

// Gives back a lock that this process holds through semctrl_trylock_undo
// or semctrl_adopt, clearing the kernel's record of it, so that its value
// ends at 1 and stays 1 when this process ends. Never use it on a lock held
// otherwise: the kernel would take the lock again when this process ends.
// Returns 0 on success; -1 when no set exists for key or the give fails.
[[nodiscard]] int semctrl_unlock_undo(int key);

// Keeps a held lock that this process took with undo held past this
// process's end: one atomic step that leaves the value at 0 and drops the
// kernel's record of it. Returns 0; -1 when no set exists for key, the lock
// is free (errno EAGAIN) or the step fails.
[[nodiscard]] int semctrl_keep(int key);

// Makes a held lock this process's own, with undo: one atomic step that
// leaves the value at 0, so that the kernel gives the lock back when this
// process ends (and it becomes the lock's holder for semctrl_holder).
// Returns 0; -1 when no set exists for key, the lock is free (errno EAGAIN)
// or the step fails.
[[nodiscard]] int semctrl_adopt(int key);

// Makes this process the holder of a held lock, without undo: the same
// atomic step as semctrl_adopt, with no record made, for a lock that stays
// held after its holder ends as the device's other processes take it.
// Returns 0; -1 when no set exists for key, the lock is free (errno EAGAIN)
// or the step fails.
[[nodiscard]] int semctrl_take_over(int key);

// As semctrl_lock, waiting at most timeout_ms milliseconds.
// Returns 0 when the lock is taken; -1 when it is still held after
// timeout_ms (errno EAGAIN), on a wait interrupted by a signal (EINTR) or on
// any other failure.
[[nodiscard]] int semctrl_lock_timed(int key, int timeout_ms);

// The process that holds the lock of key: the last one whose operation on it
// succeeded (sempid), as this process's PID namespace numbers it.
// Returns 1 with *pid stored when the lock is held (value 0; *pid is 0 when
// no process ever operated on it or it lies outside this PID namespace);
// 0 when the lock is free; -1 when no set exists for key or the query fails
// (nothing stored in either case).
[[nodiscard]] int semctrl_holder(int key, pid_t *pid);

// Results of semctrl_process_user.
constexpr int SEMCTRL_PROCESS_ENDED = 0;  // no process pid exists
constexpr int SEMCTRL_PROCESS_USER = 1;   // it runs as one of the users asked about
constexpr int SEMCTRL_PROCESS_OTHER = 2;  // it runs as another user

// Whether process pid (> 0) still runs, and whether it runs as one of the
// count users in uids (its real or saved user id is one of them). Tells it
// from the kernel's permission to signal, without /proc: a probe process
// without privileges, as each user in turn, asks whether it may signal pid.
// Needs root (or the capability to change user ids) to ask about users other
// than its own; a user that cannot be taken on counts as not pid's.
// Returns SEMCTRL_PROCESS_ENDED, SEMCTRL_PROCESS_USER or
// SEMCTRL_PROCESS_OTHER; -1 when pid is not above 0 or no probe can run.
[[nodiscard]] int semctrl_process_user(pid_t pid, const uid_t *uids, int count);

// Removes the set of key.
// Returns 1 when no set exists for key, 0 when it was removed, -1 when the
// removal failed.
[[nodiscard]] int semctrl_remove(int key);

// Logs "\nInit semctrl, Version 1.0.0.3, Build at <date> <time>\n" at info
// level. Returns 0.
int semctrl_print_version();
