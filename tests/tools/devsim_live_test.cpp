// devsim's live view: on a terminal (a pseudo-terminal here) one progress bar
// redrawn in place with the phase of the run; on a pipe only the progress
// values that reach a new step of 10 %. Each is one whole run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rompack/rom_writer.h"
#include "sim/device.h"
#include "test_util.h"

namespace
{

// One partition newer than the default device's.
std::string write_package(const std::string &dir)
{
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    RomPartitionSpec p;
    p.partition_id = 2;
    p.partition_version[0] = 2;
    p.partition_version[3] = 1;
    p.data.resize(300000);
    std::mt19937 gen(2);
    for (uint8_t &b : p.data)
        b = static_cast<uint8_t>(gen());
    spec.partitions.push_back(p);
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    const std::string path = dir + "/fw.rom";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    return path;
}

// Runs devsim with args, its stderr on a new pseudo-terminal of columns
// columns (stdout to /dev/null); everything the terminal received.
std::string run_on_terminal(const std::vector<std::string> &args, int *status, unsigned short columns = 80)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return "";
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    if (ioctl(master, TIOCSWINSZ, &ws) != 0)
        return "";
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int s = open(slave.c_str(), O_RDWR);
        const int null = open("/dev/null", O_RDWR);
        if (s < 0 || null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(s, 2);
        std::vector<char *> argv;
        const std::string prog = sim::build_path("devsim");
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;  // EIO once the last holder of the terminal has ended
        out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(DevsimLive, TerminalGetsOneBarRedrawnInPlace)
{
    const testutil::TempDir temp("devsim-live");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    int status = -1;
    const std::string out = testutil::without_qemu_loader_noise(
        run_on_terminal({"run", write_package(dir), "--keep", dir + "/kept"}, &status));
    EXPECT_EQ(status, 0) << out;
    // The bar is drawn again over itself: a carriage return and a clear to
    // the end of the line, never a new line per progress message.
    EXPECT_NE(out.find("\r\033[Kdevsim: ["), std::string::npos) << out;
    EXPECT_EQ(out.find("devsim: progress "), std::string::npos) << out;
    EXPECT_NE(out.find("] 100%"), std::string::npos);
    // At 80 columns every drawing of the bar fits in 79: the terminal never
    // wraps it, so a redraw never leaves a line behind.
    size_t drawn = 0;
    for (size_t at = out.find("\r\033[K"); at != std::string::npos; at = out.find("\r\033[K", at + 1)) {
        const size_t from = at + 4;
        const size_t end = out.find_first_of("\r\n", from);
        const std::string bar = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (bar.rfind("devsim: [", 0) != 0)
            continue;  // a line of its own drawn over the bar
        ++drawn;
        EXPECT_LE(bar.size(), 79u) << bar;
    }
    EXPECT_GT(drawn, 10u);
    // The phases it showed: the program's pauses and the writing of mtd2
    // may fall between two redraws, but the pauses take most of the run.
#ifndef UPGRADER_UNDER_QEMU
    // (Under qemu-user the pause is not seen: devsim reads the upgrader's
    // system call from /proc, which shows the host's call numbers there.)
    // Which pause, its length and what is left of it (the 3 s pause around
    // the state broadcast comes before the flashing in every run).
    EXPECT_NE(out.find("the program's pause 1: "), std::string::npos) << out;
    EXPECT_NE(out.find(": 3 s, "), std::string::npos) << out;
    EXPECT_NE(out.find(" s left"), std::string::npos) << out;
#endif
    // Lines of their own stay lines: both state broadcasts.
    size_t states = 0;
    for (size_t at = out.find("devsim: state 2 UPGRADE_STATE_UPGRADING\r\n"); at != std::string::npos;
         at = out.find("devsim: state 2 UPGRADE_STATE_UPGRADING\r\n", at + 1))
        ++states;
    EXPECT_EQ(states, 2u);
}

// The demo on a pipe: a line per step of 10 %, each value once, rising.
TEST(DevsimLive, PipeGetsStepsOfTenPercent)
{
    const testutil::TempDir temp("devsim-live");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string cmd =
        sim::build_path("devsim") + " demo --keep " + dir + "/kept 2>&1 >/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    std::vector<int> values;
    for (size_t at = out.find("devsim: progress "); at != std::string::npos;
         at = out.find("devsim: progress ", at + 1))
        values.push_back(std::atoi(out.c_str() + at + 17));
    ASSERT_GE(values.size(), 3u) << out;
    EXPECT_LE(values.size(), 11u) << out;
    EXPECT_EQ(values.front(), 30);
    EXPECT_EQ(values.back(), 100);
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_GT(values[i] / 10, values[i - 1] / 10) << out;
    EXPECT_NE(out.find("the device program's fixed pauses"), std::string::npos) << out;
}

}  // namespace
