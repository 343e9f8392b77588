// What every host tool answers before it does anything: --version and
// --help, with its own name and its exit statuses.
#include <gtest/gtest.h>

#include <string>

#include "sim/sandbox.h"

namespace {

TEST(ToolConventions, VersionAndHelpNameTheToolAndListTheExitStatuses)
{
    struct Case {
        const char *tool;
        const char *usage;   // in --help
        const char *status;  // in --help
    };
    const Case cases[] = {
        {"rompack", "Usage: rompack [OPTIONS] SUBCOMMAND", "Exit status:\n  0       success (build keygen sign)"},
        {"devsim", "Usage: devsim [OPTIONS] SUBCOMMAND", "Exit status:\n  0       flashed (or found the same version)"},
        {"uimon", "Usage: uimon [OPTIONS]", "Exit status: 0 after SIGINT"},
        {"shmfeed", "Usage: shmfeed [OPTIONS] SUBCOMMAND", "Exit status: 0 success"},
        {"sandbox-run", "usage: sandbox-run [--install", "Exit status: the command's"},
    };
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        // Started through a path, as by hand: the texts name the tool, not the path.
        const std::string program = std::string("/app/bin/") + c.tool;
        ASSERT_TRUE(sb.install(sim::build_path(c.tool), program));
        auto out = sb.run({"/bin/sh", "-c", program + " --version >/tmp/version.txt"});
        EXPECT_TRUE(out.exited(0)) << out.describe();
        EXPECT_EQ(sb.read_file("/tmp/version.txt").rfind(std::string(c.tool) + " 1.10.0.21\n", 0), 0u)
            << sb.read_file("/tmp/version.txt");
        out = sb.run({"/bin/sh", "-c", program + " --help >/tmp/help.txt"});
        EXPECT_TRUE(out.exited(0)) << out.describe();
        const std::string help = sb.read_file("/tmp/help.txt");
        EXPECT_NE(help.find(c.usage), std::string::npos) << help;
        EXPECT_NE(help.find(c.status), std::string::npos) << help;
        EXPECT_EQ(help.find("/app/bin"), std::string::npos) << help;
    }
}

// A bad command line, whatever is wrong with it, is said with the tool's
// name in front and ends with status 2; a value out of range in plain words.
TEST(ToolConventions, CommandLineErrorsNameTheTool)
{
    struct Case {
        const char *tool;
        const char *args;
        const char *says;
    };
    const Case cases[] = {
        {"rompack", "--bogus", "rompack: "},
        {"rompack", "keygen", "rompack: --output is required"},
        {"uimon", "--count -3", "uimon: --count: N must be a whole number from 0"},
        {"shmfeed", "load", "shmfeed: PACKAGE is required"},
        {"devsim", "run", "devsim: PACKAGE is required"},
        {"devsim", "fly", "devsim: unknown subcommand 'fly'"},
        {"devsim", "run fw.rom --power-cut 0",
         "devsim: --power-cut: K counts the erase and write calls of the run from 1"},
        {"devsim", "run fw.rom --power-cut 99999999999", "devsim: --power-cut: K must be a whole number"},
    };
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        const std::string program = std::string("/app/bin/") + c.tool;
        if (!sb.exists(program)) {
            ASSERT_TRUE(sb.install(sim::build_path(c.tool), program));
        }
        const auto out = sb.run({"/bin/sh", "-c", program + " " + c.args + " 2>/tmp/err.txt"});
        EXPECT_TRUE(out.exited(2)) << out.describe();
        const std::string err = sb.read_file("/tmp/err.txt");
        EXPECT_EQ(err.rfind(c.says, 0), 0u) << err;
        EXPECT_LT(err.size(), 300u) << err;
    }
}

}  // namespace
