// rompack sign: a package signed with a secret key, replacing any signature it
// has, in place or written to -o.
#pragma once

#include "command_line.h"

// Adds the subcommand and its options to app, for main to run once parsed.
Subcommand add_sign(CLI::App &app);
