// rompack keygen: a signing key pair, DIR/signing.secret (mode 0600) and
// DIR/signing.pub; an existing key is never replaced.
#pragma once

#include "command_line.h"

// Adds the subcommand and its options to app, for main to run once parsed.
Subcommand add_keygen(CLI::App &app);
