// System-wide named locks on System V semaphores.
//
// Each lock is a semaphore set of exactly one semaphore, found through an IPC
// key that every cooperating process of the device knows. Value 1 = free,
// 0 = held. No operation uses SEM_UNDO: a lock held by a process stays held
// after that process exits or dies, until some process unlocks it; any
// process may unlock any lock.
//
// The operations write no log lines and keep no state in the process. On
// failure errno is left as the failed system call set it.
#pragma once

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

// Removes the set of key.
// Returns 1 when no set exists for key, 0 when it was removed, -1 when the
// removal failed.
[[nodiscard]] int semctrl_remove(int key);

// Logs "\nInit semctrl, Version 1.0.0.3, Build at <date> <time>\n" at info
// level. Returns 0.
int semctrl_print_version();
