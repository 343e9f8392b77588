// --help and --version: answered before the device program touches anything.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sim/sandbox.h"

namespace {

// Runs the installed upgrader with one argument per case, each in a fresh sandbox, and matches its
// whole standard output against a pattern. It then looks for traces of a device action:
// /tmp/reboot, /tmp/bin, a changed watchdog time or a syslog line of the program's own.
const char *const kProgram = "/app/bin/upgrader";

TEST(UpgraderCommandLine, HelpAndVersionPrintAndExitBeforeAnyDeviceAction)
{
    struct Case {
        const char *argument;
        const char *output;  // regular expression for the whole standard output
    };
    // The day of the build date may begin with a space, as __DATE__ writes days below 10.
    const Case cases[] = {
        {"--help", R"(usage: upgrader  [\s\S]*acts on the machine it runs on[\s\S]*Exit status: 0 [\s\S]*)"},
        {"--version", R"(upgrader 1\.10\.0\.21 \(built [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9:]{8}\)\n)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        sim::Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(sim::build_path("upgrader"), kProgram));
        // Read before the run, so that the later comparison needs no fixed start value.
        const std::string watchdog = sb.read_file("/proc/misc_vq0/watchdog_time");
        auto out = sb.run({"/bin/sh", "-c", std::string(kProgram) + " " + c.argument + " >/tmp/out.txt"});
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
        const std::string text = sb.read_file("/tmp/out.txt");
        EXPECT_TRUE(std::regex_match(text, std::regex(c.output))) << text;
        EXPECT_FALSE(sb.exists("/tmp/reboot"));
        EXPECT_FALSE(sb.exists("/tmp/bin"));
        EXPECT_EQ(sb.read_file("/proc/misc_vq0/watchdog_time"), watchdog);
        for (const auto &line : sb.syslog())
            EXPECT_NE(line.text.rfind("upgrader ", 0), 0u) << "logged: " << line.text;
    }
}

}  // namespace
