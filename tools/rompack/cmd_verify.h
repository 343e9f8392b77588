// rompack verify: the structure and the checksums of a package, and with
// --pubkey its signature, as the device checks them.
#pragma once

#include "command_line.h"

// Adds the subcommand and its options to app, for main to run once parsed.
Subcommand add_verify(CLI::App &app);
