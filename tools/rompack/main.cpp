// rompack: builds ROM packages from a manifest, and shows, verifies and
// unpacks existing ones. Exit statuses are listed in README.md. Each
// subcommand is a unit of its own (cmd_*.h) over the shared command-line
// layer (command_line.h); this file registers them and runs the one named.
#include <string>

#include <CLI/CLI.hpp>

#include "cmd_build.h"
#include "cmd_extract.h"
#include "cmd_info.h"
#include "cmd_keygen.h"
#include "cmd_sign.h"
#include "cmd_verify.h"
#include "command_line.h"
#include "fingerprint.h"
#include "tools/cli_util.h"

namespace {

// The version, and the fingerprint of the keys built in, so that a build
// with the public development keys is told from a product build at a glance.
std::string version_text()
{
    return std::string("rompack " UPGRADER_TOOLS_VERSION "\nbuilt-in keys: fingerprint ") +
           key_fingerprint(rom_built_in_keys()) +
           (ROMPACK_DEVELOPMENT_KEYS ? " (the public development keys, keys/dev.keys: not for products)"
                                     : " (product keys)");
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"rompack: build, show, verify and unpack ROM packages", "rompack"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help for every subcommand");
    app.set_version_flag("--version", version_text);
    app.footer(exit_status_help(""));

    // In the order --help lists them.
    const Subcommand subcommands[] = {add_build(app),   add_info(app),   add_verify(app),
                                      add_extract(app), add_keygen(app), add_sign(app)};
    for (const Subcommand &sub : subcommands)
        sub.app->footer(exit_status_help(sub.app->get_name()));

    const int parsed = tools::parse_command_line(app, argc, argv, EXIT_USAGE);
    if (parsed >= 0)
        return parsed;
    for (const Subcommand &sub : subcommands)
        if (sub.app->parsed())
            return sub.run();
    return EXIT_USAGE;  // not reached: the command line names one subcommand
}
