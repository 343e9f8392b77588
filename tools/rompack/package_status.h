// What rompack's info, verify, extract and sign share about a package: its
// loading with the keys, and the exit status and messages of a package that
// is not good.
#pragma once

#include <string>

#include "command_line.h"
#include "inspect.h"

// The exit status of verify and extract for each kind of failure: 0 for
// Failure::None, else 10..16 and 20..24.
[[nodiscard]] int failure_status(Failure failure);

// The exit status of verify and extract for a package: EXIT_KEYS when keys that
// are not the package's show before its first failing check, else the
// failure's status.
[[nodiscard]] int package_status(const PackageInfo &info);

// What verify and extract say about a package that is not good: the
// failure that gives the status first.
void report_failure(const std::string &path, const PackageInfo &info);

// Reads the package at path and inspects it with the keys of keys_file (or
// the built-in keys; none with no_keys). Returns true and fills *image,
// *keys and *info, or false with the exit status in *status after a message.
[[nodiscard]] bool load_package(const std::string &path, const std::string &keys_file, bool no_keys,
                                Bytes *image, RomKeys *keys, PackageInfo *info, int *status);
