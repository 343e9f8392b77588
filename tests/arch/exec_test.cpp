// Programs of the target's architecture started in the device sandbox: under
// qemu-user (binfmt_misc or the sandbox's own emulator start) they get the
// argument vector exactly as the test gives it, argv[0] included, as a
// native program does.
//
// The program is this test executable itself: started with UPGRADER_ARGV_PROBE
// set, it writes its argument vector to that file before main and exits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/sandbox.h"
#include "test_util.h"

namespace {

constexpr const char *kProbeEnv = "UPGRADER_ARGV_PROBE";
constexpr const char *kArgvFile = "/tmp/argv";

void argv_probe(int argc, char **argv, char **)
{
    const char *file = getenv(kProbeEnv);
    if (file == nullptr)
        return;
    std::string record;
    for (int i = 0; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok =
        fd >= 0 && write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    _exit(ok && close(fd) == 0 ? 0 : 1);
}

__attribute__((section(".init_array"), used)) void (*argv_probe_entry)(int, char **,
                                                                      char **) = argv_probe;

TEST(SandboxExec, TargetProgramGetsItsArgumentsAsGiven)
{
    sim::SandboxOptions options;
    options.extra_env = {std::string(kProbeEnv) + "=" + kArgvFile};
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string exe = testutil::self_exe();
    ASSERT_FALSE(exe.empty());
    ASSERT_TRUE(sb.install(exe, "/app/bin/probe"));

    const std::vector<std::vector<std::string>> cases = {
        {"/app/bin/probe"},
        {"/tmp/upgrader_tool", "/data/upgrade.rom"},  // not the path that is executed
        {"upgrader", "", "two words", "-0"},           // relative, empty, spaces, a qemu option
    };
    for (const std::vector<std::string> &argv : cases) {
        SCOPED_TRACE(argv[0]);
        (void)unlink(sb.host_path(kArgvFile).c_str());  // absent before the first case
        const int id = sb.start(argv, "/app/bin/probe");
        ASSERT_GT(id, 0);
        EXPECT_TRUE(sb.wait(id, 60).exited(0));
        EXPECT_EQ(testutil::split_nul(sb.read_file(kArgvFile)), argv);
    }
}

}  // namespace
