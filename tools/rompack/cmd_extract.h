// rompack extract: each partition's data (encrypted heads decrypted) and a
// manifest that builds the package again.
#pragma once

#include "command_line.h"

// Adds the subcommand and its options to app, for main to run once parsed.
Subcommand add_extract(CLI::App &app);
