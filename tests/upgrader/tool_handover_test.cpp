// The handover to a newer upgrader tool, each case in its own device sandbox:
// only the tool that the run extracted itself (its sealed copy in memory) is
// ever started, never a file found at the path, and nothing done to the file
// after the extraction changes what starts.
//
// The extracted or planted tool is this test executable itself: started as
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
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "rompack/package_view.h"
#include "rompack/rom_check.h"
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

// What is at "/tmp/upgrader_tool" when the handover looks.
enum class Plant {
    None,            // nothing, nothing extracted
    Extracted,       // the tool this run extracted (file and sealed copy)
    Planted,         // a sound file put there before the run, nothing extracted
    PlantedSymlink,  // a link to one, nothing extracted
    HardLinked,      // extracted, then given a second name
    OtherOwner,      // extracted, then given to another user
    GroupWritable,   // extracted, then made writable by its group
    WorldWritable,   // extracted, then made writable by others
    Replaced,        // extracted, then another file renamed over its path
    Rewritten,       // extracted, then the file written over in place
    Unlinked,        // extracted, then the file removed
    Unsealed,        // extracted, but the view holds the file's descriptor
    NotAProgram,     // extracted from bytes that no kernel starts
    Empty,           // extracted from no bytes at all
};

struct HandoverCase {
    const char *name;
    Plant plant;
    const char *program_path;
    uint32_t version[4];
    const char *rom_path;  // null: buffer mode
    bool requiring;        // the view's signature held (a device that requires one)
    int result;
    const char *error;  // part of the expected error line; null: nothing logged
};

constexpr const char *kRom = "/data/upgrade.rom";
constexpr const char *kOddRom = "/data/my rom $(touch /tmp/x) `id`; a|b&c*'\"\\\t.rom";
constexpr uint32_t kNewer[4] = {1, 11, 0, 0};
constexpr const char *kReplacedMark = "/tmp/replacement.ran";

const HandoverCase kCases[] = {
    {"no tool file", Plant::None, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, -1, nullptr},
    {"extracted tool", Plant::Extracted, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, 0,
     nullptr},
    {"running as the tool", Plant::Extracted, "/tmp/upgrader_tool", {1, 11, 0, 0}, kRom, false, -1,
     nullptr},
    {"path only begins with the tool's", Plant::Extracted, "/tmp/upgrader_tool_1", {1, 11, 0, 0},
     kRom, false, 0, nullptr},
    {"tool of the own version", Plant::Extracted, "/app/bin/upgrader", {1, 10, 0, 21}, kRom, false,
     -1, nullptr},
    {"older tool on a plain device", Plant::Extracted, "/app/bin/upgrader", {1, 9, 0, 0}, kRom,
     false, 0, nullptr},
    {"older tool where signatures are required", Plant::Extracted, "/app/bin/upgrader",
     {1, 10, 0, 20}, kRom, true, -1,
     "/tmp/upgrader_tool 1.10.0.20 is not newer than this program (1.10.0.21), not started\n"},
    {"newer tool where signatures are required", Plant::Extracted, "/app/bin/upgrader",
     {1, 10, 0, 22}, kRom, true, 0, nullptr},
    {"leftover tool, no tool partition", Plant::Planted, "/app/bin/upgrader", {0, 0, 0, 0}, kRom,
     false, -1, "/tmp/upgrader_tool was not extracted by this run, not started\n"},
    {"planted tool, newer version recorded", Plant::Planted, "/app/bin/upgrader", {1, 11, 0, 0},
     kRom, true, -1, "/tmp/upgrader_tool was not extracted by this run, not started\n"},
    {"planted symbolic link", Plant::PlantedSymlink, "/app/bin/upgrader", {1, 11, 0, 0}, kRom,
     false, -1, "/tmp/upgrader_tool was not extracted by this run, not started\n"},
    {"buffer mode", Plant::Extracted, "/app/bin/upgrader", {1, 11, 0, 0}, nullptr, false, 0,
     nullptr},
    {"rom path with spaces and shell characters", Plant::Extracted, "/app/bin/upgrader",
     {1, 11, 0, 0}, kOddRom, false, 0, nullptr},
    // Whatever happens to the file after the extraction, the extracted bytes
    // start, from their sealed copy.
    {"hard link", Plant::HardLinked, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, 0, nullptr},
    {"owned by another user", Plant::OtherOwner, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false,
     0, nullptr},
    {"group-writable", Plant::GroupWritable, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, 0,
     nullptr},
    {"world-writable", Plant::WorldWritable, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, 0,
     nullptr},
    {"path replaced after the extraction", Plant::Replaced, "/app/bin/upgrader", {1, 11, 0, 0},
     kRom, false, 0, nullptr},
    {"rewritten in place after the extraction", Plant::Rewritten, "/app/bin/upgrader",
     {1, 11, 0, 0}, kRom, false, 0, nullptr},
    {"unlinked after the extraction", Plant::Unlinked, "/app/bin/upgrader", {1, 11, 0, 0}, kRom,
     false, 0, nullptr},
    // What cannot start is a failure of its own, not a handover.
    {"not a sealed copy", Plant::Unsealed, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, -2,
     "/tmp/upgrader_tool is not kept sealed, not started\n"},
    {"not a program", Plant::NotAProgram, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, -2,
     "/tmp/upgrader_tool cannot be started: Exec format error\n"},
    {"no bytes", Plant::Empty, "/app/bin/upgrader", {1, 11, 0, 0}, kRom, false, -2,
     "/tmp/upgrader_tool cannot be started: Exec format error\n"},
    // The start path is looked at before anything else.
    {"planted tool while running as the tool", Plant::Planted, "/tmp/upgrader_tool",
     {1, 11, 0, 0}, kRom, false, -1, nullptr},
};

std::string file_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Host side, before the run: a file that this run did not extract.
bool plant_before(sim::Sandbox &sb, Plant how, const std::string &exe)
{
    switch (how) {
    case Plant::Planted:
        return sb.install(exe, UPGRADER_TOOL_PATH, 0700);
    case Plant::PlantedSymlink:
        return sb.install(exe, "/tmp/real_tool", 0700) &&
               symlink("/tmp/real_tool", sb.host_path(UPGRADER_TOOL_PATH).c_str()) == 0;
    default:
        return true;
    }
}

// Inside the sandbox: the extraction of this run (the test executable as the
// tool's data, the file and the sealed copy made as the verification makes
// them), then what happens to the file after it. Fills view.
bool extract_and_plant(Plant how, const std::string &exe_bytes, const uint32_t *version,
                       PackageView *view)
{
    if (how == Plant::None || how == Plant::Planted || how == Plant::PlantedSymlink)
        return true;
    std::string bytes = exe_bytes;
    if (how == Plant::NotAProgram)
        bytes = "not a program, only bytes\n";
    else if (how == Plant::Empty)
        bytes.clear();
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    const int fd = tool_file_create(data, bytes.size());
    const int memfd = tool_memfd_create(data, bytes.size());
    if (fd < 0 || memfd < 0)
        return false;
    view->tool_extracted = true;
    view->tool_fd = memfd;
    if (how == Plant::Unsealed) {
        view->tool_fd = fd;
        (void)close(memfd);
    } else {
        (void)close(fd);
    }
    memcpy(view->tool_version, version, sizeof(view->tool_version));
    const std::string script = std::string("#!/bin/sh\ntouch ") + kReplacedMark + "\n";
    switch (how) {
    case Plant::HardLinked:
        return link(UPGRADER_TOOL_PATH, "/tmp/second_name") == 0;
    case Plant::OtherOwner:
        return chown(UPGRADER_TOOL_PATH, 1234, 1234) == 0;
    case Plant::GroupWritable:
        return chmod(UPGRADER_TOOL_PATH, 0770) == 0;
    case Plant::WorldWritable:
        return chmod(UPGRADER_TOOL_PATH, 0702) == 0;
    case Plant::Replaced: {
        const int other = open("/tmp/other_tool", O_WRONLY | O_CREAT | O_EXCL, 0700);
        return other >= 0 && write(other, script.data(), script.size()) ==
                                  static_cast<ssize_t>(script.size()) &&
               close(other) == 0 && rename("/tmp/other_tool", UPGRADER_TOOL_PATH) == 0;
    }
    case Plant::Rewritten: {
        // The same file, one name: only its bytes change.
        const int same = open(UPGRADER_TOOL_PATH, O_WRONLY | O_TRUNC);
        return same >= 0 && write(same, script.data(), script.size()) ==
                                 static_cast<ssize_t>(script.size()) &&
               close(same) == 0;
    }
    case Plant::Unlinked:
        return unlink(UPGRADER_TOOL_PATH) == 0;
    default:
        return true;
    }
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
    ASSERT_EQ(geteuid(), 0u) << "giving a file to another user needs root";
    const std::string exe = testutil::self_exe();
    ASSERT_FALSE(exe.empty());
    const std::string exe_bytes = file_text(exe);
    ASSERT_FALSE(exe_bytes.empty());
    for (const HandoverCase &c : kCases) {
        SCOPED_TRACE(c.name);
        sim::Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(plant_before(sb, c.plant, exe));

        auto out = sb.run_fn(
            [&] {
                log_open("upgrader", 7);
                static PackageView view;
                view.signature_verified = c.requiring;
                if (!extract_and_plant(c.plant, exe_bytes, c.version, &view))
                    return 2;
                // A descriptor that is not close-on-exec, as one inherited
                // from whoever started this program would be.
                const int inherited = open("/dev/null", O_RDONLY);
                EXPECT_GT(inherited, 2);
                EXPECT_EQ(upgrader_tool_check(c.program_path, c.rom_path, &view), c.result);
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
        } else {
            // Nothing started: neither the planted file nor the extracted one.
            EXPECT_FALSE(sb.exists(kArgvFile));
        }
        EXPECT_FALSE(sb.exists(kReplacedMark));
    }
}

// The tool is started from the descriptor of its sealed copy, never by a
// path: with a plain execve forbidden, it still starts.
TEST(ToolHandover, StartsTheSealedCopyFromItsDescriptor)
{
    const std::string exe = testutil::self_exe();
    ASSERT_FALSE(exe.empty());
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string exe_bytes = file_text(exe);
    constexpr int kNoSeccomp = 77;
    auto out = sb.run_fn([&] {
        static PackageView view;
        if (!extract_and_plant(Plant::Extracted, exe_bytes, kNewer, &view))
            return 2;
        if (!seccomptest::fail_calls({{SYS_execve, {}}}, EPERM))
            return kNoSeccomp;
        EXPECT_EQ(upgrader_tool_check("/app/bin/upgrader", kRom, &view), 0);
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
// /dev/fd from the inherited descriptor of the sealed copy.
TEST(ToolHandover, ScriptTool)
{
#ifdef UPGRADER_UNDER_QEMU
    GTEST_SKIP() << "qemu-user 7.2 has no execveat: fexecve falls back to exec of "
                    "/proc/self/fd/N, which the script's interpreter cannot open once the "
                    "close-on-exec descriptor is gone, and no ENOENT comes back to retry on";
#endif
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string script = "#!/bin/sh\n"
                               "printf '%s\\n' \"$#\" \"$1\" > /tmp/script.part\n"
                               "mv /tmp/script.part /tmp/script.out\n";
    auto out = sb.run_fn([&] {
        static PackageView view;
        if (!extract_and_plant(Plant::Extracted, script, kNewer, &view))
            return 2;
        EXPECT_EQ(upgrader_tool_check("/app/bin/upgrader", kOddRom, &view), 0);
        return testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_file("/tmp/script.out"));
    EXPECT_EQ(sb.read_file("/tmp/script.out"), std::string("1\n") + kOddRom + "\n");
}

}  // namespace
