// A throw-away device root for a harness that runs device code against the
// device's fixed paths (/tmp, /app, /config, /dev/mtdblockN, /proc/misc_vq0).
//
// device_root_enter moves the whole process, once and for good, into a
// private mount namespace (inside a new user namespace when not root) whose
// root is a fresh tmpfs (mounted over /mnt there, so nothing is made on the
// host): the host's /usr and /etc bound read-only (with /bin,
// /lib, /lib64 and /sbin as links into /usr), writable empty /tmp /app
// /config /data /var, /tmp/bin/{cat,touch,chmod}, a /dev with null, zero and
// urandom and the regular files /dev/mtdblock0..13, no /dev/log (log lines go
// nowhere), and a plain /proc with misc_vq0/{hwid,mcu_ver} plus self, thread-self and
// the process's own pid as links into the host's procfs (for the sanitizers). The paths the fuzzer
// itself uses (corpus folders, -artifact_prefix, -dict, the working
// directory, its own folder) are bound into the new root at their own paths. Nothing of it is
// visible outside the process and its children; the host's device paths are
// never touched.
#pragma once

#include <string>

// Must be called while the process has a single thread (LLVMFuzzerInitialize).
// Returns true when the process now runs in the device root; false (with
// *error) when it could not be made, the process then unchanged or unusable.
bool device_root_enter(int argc, char **argv, std::string *error);

// Writes a file of the device root (parents created). False on failure.
bool device_root_write(const std::string &path, const std::string &content);
