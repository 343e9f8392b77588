// Command-line conventions shared by the host tools: the tool's own name in
// usage lines (not the path it was started by), an unknown subcommand named
// as such, --help and --version ending with status 0 and every other parse
// error with the tool's usage status.
#pragma once

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

namespace tools {

// The subcommands of app, "build, info, verify, extract".
inline std::string subcommand_list(CLI::App &app)
{
    std::string names;
    for (const CLI::App *sub : app.get_subcommands(std::function<bool(CLI::App *)>()))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

// Parses the command line. Returns -1 when the program should go on; else
// the exit status: 0 after --help or --version, usage_status after a message
// on stderr for a bad command line.
inline int parse_command_line(CLI::App &app, int argc, char **argv, int usage_status)
{
    // CLI11 calls a first word that names no subcommand "not expected" or
    // says that a subcommand is required; say what is wrong with it.
    const std::string tool = app.get_name();
    if (argc >= 2 && argv[1][0] != '-' && !app.get_subcommands(std::function<bool(CLI::App *)>()).empty()) {
        const std::string word = argv[1];
        if (app.get_subcommands([&](CLI::App *sub) { return sub->check_name(word); }).empty()) {
            fprintf(stderr, "%s: unknown subcommand '%s' (expected one of: %s)\nRun with --help for more information.\n",
                    tool.c_str(), word.c_str(), subcommand_list(app).c_str());
            return usage_status;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version end here too, with CLI11's own output.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        fprintf(stderr, "%s: %s\nRun with --help for more information.\n", tool.c_str(), e.what());
        return usage_status;
    }
    return -1;
}

// One exit status of a tool and the subcommands it applies to ("" for all).
struct ExitStatus {
    const char *status;  // "0", "10..16"
    const char *meaning;
    const char *subcommands = "";  // "verify extract"
};

// The exit statuses that apply to subcommand (or, for "", to the whole
// tool), as --help shows them.
template <size_t N>
std::string exit_status_text(const ExitStatus (&table)[N], const std::string &subcommand)
{
    std::string out = "Exit status:\n";
    for (const ExitStatus &s : table) {
        const std::string subs = std::string(" ") + s.subcommands + " ";
        if (!subcommand.empty() && s.subcommands[0] != '\0' &&
            subs.find(" " + subcommand + " ") == std::string::npos)
            continue;
        char line[256];
        snprintf(line, sizeof(line), "  %-7s %s%s%s%s\n", s.status, s.meaning,
                 subcommand.empty() && s.subcommands[0] != '\0' ? " (" : "",
                 subcommand.empty() ? s.subcommands : "",
                 subcommand.empty() && s.subcommands[0] != '\0' ? ")" : "");
        out += line;
    }
    out.pop_back();
    return out;
}

}  // namespace tools
