// rompack info: every header field, the checksums, the signature and a verdict
// of a package, as text or JSON.
#pragma once

#include "command_line.h"

// Adds the subcommand and its options to app, for main to run once parsed.
Subcommand add_info(CLI::App &app);
