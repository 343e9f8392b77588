// rompack build: a package from a TOML manifest, written with the keys (--keys
// or the built-in ones).
#pragma once

#include "command_line.h"

// Adds the subcommand and its options to app, for main to run once parsed.
Subcommand add_build(CLI::App &app);
