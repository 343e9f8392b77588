// The handover to a newer upgrader tool, each case in its own device sandbox.
//
// The planted tool is this test executable itself: started as
// "/tmp/upgrader_tool" it records its argument vector before main (see
// tool_probe) and then stays running, so a caller that waited for it would
// never return.
#include "upgrader/tool_handover.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "rompack/rom_globals.h"
#include "seccomp_util.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace {

constexpr const char *kArgvFile = "/tmp/upgrader_tool.argv";
constexpr const char *kFdsFile = "/tmp/upgrader_tool.fds";
constexpr const char *kEndMark = "end of test";

// Runs from .init_array, before main and gtest, in every start of this
// executable; only a start as the tool records anything.
void tool_probe(int argc, char **argv, char **)
{
    if (argc < 1 || argv[0] == nullptr || strcmp(argv[0], UPGRADER_TOOL_PATH) != 0)
        return;
    // The descriptors it was started with, beyond 0, 1 and 2; written before
    // the argument vector, whose file announces both.
    std::string fds;
    for (int fd : testutil::open_fds())
        if (fd > 2)
            fds += std::to_string(fd) + " ";
    std::string record;
    for (int i = 0; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }
    int fd = open(kFdsFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, fds.data(), fds.size());
        close(fd);
    }
    const std::string part = std::string(kArgvFile) + ".part";
    fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, record.data(), record.size());
        close(fd);
        (void)rename(part.c_str(), kArgvFile);
    }
    for (;;)
        pause();
}

__attribute__((section(".init_array"), used)) void (*tool_probe_entry)(int, char **,
                                                                      char **) = tool_probe;

enum class Plant {
    None,
    Tool,
    Symlink,
    HardLink,
    Directory,
    OtherOwner,
    GroupWritable,
    WorldWritable
};

struct HandoverCase {
    const char *name;
    Plant plant;
    const char *program_path;
    uint32_t version[4];
    const char *rom_path;  // null: buffer mode
    int result;
    const char *error;  // part of the expected error line; null: nothing logged
};

constexpr const char *kRom = "/data/upgrade.rom";
constexpr const char *kOddRom = "/data/my rom $(touch /tmp/x) `id`; a|b&c*'\"\\\t.rom";
constexpr uint32_t kNewer[4] = {1, 11, 0, 0};

const HandoverCase kCases[] = {
    {"no tool file", Plant::None, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1, nullptr},
    {"running as the tool", Plant::Tool, "/tmp/upgrader_tool", {1, 11, 0, 0}, kRom, -1, nullptr},
    {"path only begins with the tool's", Plant::Tool, "/tmp/upgrader_tool_1", {1, 11, 0, 0},
     kRom, 0, nullptr},
    {"tool of the own version", Plant::Tool, "/app/bin/upgrader", {1, 10, 0, 21}, kRom, -1,
     nullptr},
    {"leftover tool, no tool partition", Plant::Tool, "/app/bin/upgrader", {0, 0, 0, 0}, kRom, 0,
     nullptr},
    {"buffer mode", Plant::Tool, "/app/bin/upgrader", {1, 11, 0, 0}, nullptr, 0, nullptr},
    {"rom path with spaces and shell characters", Plant::Tool, "/app/bin/upgrader",
     {1, 11, 0, 0}, kOddRom, 0, nullptr},
    {"symbolic link", Plant::Symlink, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1,
     "/tmp/upgrader_tool is a symbolic link, not started\n"},
    {"hard link", Plant::HardLink, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1,
     "/tmp/upgrader_tool has 2 links, not started\n"},
    {"directory", Plant::Directory, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1,
     "/tmp/upgrader_tool is not a regular file, not started\n"},
    {"owned by another user", Plant::OtherOwner, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1,
     "/tmp/upgrader_tool is owned by uid 1234, not by uid 0, not started\n"},
    {"group-writable", Plant::GroupWritable, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1,
     "/tmp/upgrader_tool is writable by group or others (mode 0775), not started\n"},
    {"world-writable", Plant::WorldWritable, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, -1,
     "/tmp/upgrader_tool is writable by group or others (mode 0757), not started\n"},
    // The path and version tests come before the file is looked at.
    {"symbolic link while running as the tool", Plant::Symlink, "/tmp/upgrader_tool",
     {1, 11, 0, 0}, kRom, -1, nullptr},
    {"symbolic link of the own version", Plant::Symlink, "/app/bin/upgrader", {1, 10, 0, 21},
     kRom, -1, nullptr},
};

bool plant(sim::Sandbox &sb, Plant how, const std::string &exe)
{
    const std::string tool = sb.host_path(UPGRADER_TOOL_PATH);
    switch (how) {
    case Plant::None:
        return true;
    case Plant::Tool:
        return sb.install(exe, UPGRADER_TOOL_PATH, 0755);
    case Plant::Symlink:
        return sb.install(exe, "/tmp/real_tool", 0755) &&
               symlink("/tmp/real_tool", tool.c_str()) == 0;
    case Plant::HardLink:
        return sb.install(exe, "/tmp/real_tool", 0755) &&
               link(sb.host_path("/tmp/real_tool").c_str(), tool.c_str()) == 0;
    case Plant::Directory:
        return mkdir(tool.c_str(), 0755) == 0;
    case Plant::OtherOwner:
        return sb.install(exe, UPGRADER_TOOL_PATH, 0755) && chown(tool.c_str(), 1234, 1234) == 0;
    case Plant::GroupWritable:
        return sb.install(exe, UPGRADER_TOOL_PATH, 0775);
    case Plant::WorldWritable:
        return sb.install(exe, UPGRADER_TOOL_PATH, 0757);
    }
    return false;
}

// Error-level texts logged before the end mark, the logger prefix removed.
std::vector<std::string> logged(const sim::Sandbox &sb)
{
    std::vector<std::string> texts;
    for (const sim::SyslogLine &line : sb.syslog()) {
        std::string text = line.message();
        if (text == kEndMark)
            break;
        texts.push_back(std::to_string(line.level) + " " + text);
    }
    return texts;
}

TEST(ToolHandover, Cases)
{
    ASSERT_EQ(geteuid(), 0u) << "planting a file of another user needs root";
    const std::string exe = testutil::self_exe();
    ASSERT_FALSE(exe.empty());
    for (const HandoverCase &c : kCases) {
        SCOPED_TRACE(c.name);
        sim::Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(plant(sb, c.plant, exe));

        auto out = sb.run_fn(
            [&] {
                log_open("upgrader", 7);
                for (int i = 0; i < 4; ++i)
                    upgrader_tool_version[i] = c.version[i];
                // A descriptor that is not close-on-exec, as one inherited
                // from whoever started this program would be.
                const int inherited = open("/dev/null", O_RDONLY);
                EXPECT_GT(inherited, 2);
                EXPECT_EQ(upgrader_tool_check(c.program_path, c.rom_path), c.result);
                int status = 0;
                errno = 0;
                EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child process is left";
                EXPECT_EQ(errno, ECHILD);
                log_info("%s", kEndMark);
                return testing::Test::HasFailure() ? 1 : 0;
            },
            30);
        EXPECT_TRUE(out.exited(0)) << out.describe();
        ASSERT_TRUE(sb.wait_for_log(kEndMark)) << sb.syslog_dump();

        const std::vector<std::string> texts = logged(sb);
        if (c.error == nullptr) {
            EXPECT_TRUE(texts.empty()) << sb.syslog_dump();
        } else {
            ASSERT_EQ(texts.size(), 1u) << sb.syslog_dump();
            EXPECT_EQ(texts[0], std::string("3 ") + c.error);
        }

        if (c.result == 0) {
            ASSERT_TRUE(sb.wait_for_file(kArgvFile)) << "the tool did not start";
            std::vector<std::string> expected = {UPGRADER_TOOL_PATH};
            if (c.rom_path != nullptr)
                expected.push_back(c.rom_path);
            EXPECT_EQ(testutil::split_nul(sb.read_file(kArgvFile)), expected);
#ifndef UPGRADER_UNDER_QEMU  // the emulator's own descriptors show there
            EXPECT_EQ(sb.read_file(kFdsFile), "") << "descriptors beyond 0, 1 and 2";
#endif
        }
    }
}

// The tool is started from the descriptor of the file that was checked,
// never again by its path: with a plain execve forbidden, it still starts.
TEST(ToolHandover, StartsTheCheckedFileFromItsDescriptor)
{
    const std::string exe = testutil::self_exe();
    ASSERT_FALSE(exe.empty());
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.install(exe, UPGRADER_TOOL_PATH, 0755));
    constexpr int kNoSeccomp = 77;
    auto out = sb.run_fn([] {
        for (int i = 0; i < 4; ++i)
            upgrader_tool_version[i] = kNewer[i];
        if (!seccomptest::fail_calls({{SYS_execve, {}}}, EPERM))
            return kNoSeccomp;
        EXPECT_EQ(upgrader_tool_check("/app/bin/upgrader", kRom), 0);
        return testing::Test::HasFailure() ? 1 : 0;
    });
    if (out.exited(kNoSeccomp))
        GTEST_SKIP() << "no seccomp filters here";
    ASSERT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_file(kArgvFile)) << "the tool did not start";
    EXPECT_EQ(testutil::split_nul(sb.read_file(kArgvFile)),
              (std::vector<std::string>{UPGRADER_TOOL_PATH, kRom}));
}

// A tool that is a script is started too: its interpreter reads it through
// /dev/fd from the inherited descriptor.
TEST(ToolHandover, ScriptTool)
{
#ifdef UPGRADER_UNDER_QEMU
    GTEST_SKIP() << "qemu-user 7.2 has no execveat: fexecve falls back to exec of "
                    "/proc/self/fd/N, which the script's interpreter cannot open once the "
                    "close-on-exec descriptor is gone, and no ENOENT comes back to retry on";
#endif
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.write_file(UPGRADER_TOOL_PATH,
                              "#!/bin/sh\n"
                              "printf '%s\\n' \"$#\" \"$1\" > /tmp/script.part\n"
                              "mv /tmp/script.part /tmp/script.out\n",
                              0700));
    auto out = sb.run_fn([] {
        for (int i = 0; i < 4; ++i)
            upgrader_tool_version[i] = kNewer[i];
        EXPECT_EQ(upgrader_tool_check("/app/bin/upgrader", kOddRom), 0);
        return testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_file("/tmp/script.out"));
    EXPECT_EQ(sb.read_file("/tmp/script.out"), std::string("1\n") + kOddRom + "\n");
}

}  // namespace
