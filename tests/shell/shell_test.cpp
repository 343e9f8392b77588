#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "sim/sandbox.h"
#include "shell/shell.h"

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Runs body inside the sandbox and waits until its last log line has
    // arrived (each run ends with a marker of its own).
    void in_sandbox(const std::function<void()> &body, int timeout_s = 120)
    {
        const std::string marker = "END " + std::to_string(++runs_);
        auto out = sb.run_fn(
            [&] {
                (void)log_open("upgrader", 7);
                body();
                log_info("%s", marker.c_str());
                return ::testing::Test::HasFailure() ? 1 : 0;
            },
            timeout_s);
        EXPECT_TRUE(out.exited(0)) << out.describe();
        EXPECT_TRUE(sb.wait_for_log(marker, 10));
    }

    std::vector<std::string> lines_with(const std::string &text, int level)
    {
        std::vector<std::string> out;
        for (const auto &l : sb.syslog())
            if (l.level == level && l.text.find(text) != std::string::npos)
                out.push_back(l.message());
        return out;
    }

    int runs() const
    {
        std::string s = sb.read_file("/tmp/runs");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }

    sim::Sandbox sb;
    int runs_ = 0;
};

struct SystemExCase {
    const char *name;
    const char *command;
    int limit_s;
    int retries;
    int result;
    int runs;
    std::vector<int> warnings;  // retry counters of the time-out lines
};

void PrintTo(const SystemExCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemExTable : public ShellTest, public ::testing::WithParamInterface<SystemExCase> {};

TEST_P(SystemExTable, Runs)
{
    const SystemExCase &c = GetParam();
    in_sandbox([&] { EXPECT_EQ(system_ex(c.command, c.limit_s, c.retries), c.result); });
    EXPECT_EQ(runs(), c.runs);
    std::vector<std::string> expected;
    for (int w : c.warnings)
        expected.push_back(std::string("system_ex:") + c.command + " retry " + std::to_string(w) +
                           " times...");
    EXPECT_EQ(lines_with("retry", LOG_WARNING), expected) << sb.syslog_dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemExTable,
    ::testing::Values(
        SystemExCase{"ExitCodeWithRetriesLeft", "echo >> /tmp/runs; exit 3", 5, 3, 3, 1, {}},
        SystemExCase{"SleeperFourAttempts", "echo >> /tmp/runs; sleep 20", 5, 3, -1, 4, {-1, 0, 1, 2}},
        SystemExCase{"NoRetries", "echo >> /tmp/runs; sleep 20", 1, 0, -1, 1, {-1}},
        SystemExCase{"NegativeRetries", "echo >> /tmp/runs; sleep 20", 1, -2, -1, 1, {-1}},
        SystemExCase{"NoLimitWaits", "echo >> /tmp/runs; sleep 2; exit 4", 0, 3, 4, 1, {}},
        SystemExCase{"KilledBySignal", "echo >> /tmp/runs; kill -9 $$", 5, 3, -1, 1, {}},
        SystemExCase{"ShellCannotRunCommand", "echo >> /tmp/runs; /no/such/program", 5, 0, 127, 1, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(ShellTest, SystemExNullCommand)
{
    in_sandbox([] { EXPECT_EQ(system_ex(nullptr, 1, 1), -1); });
}

void on_sigint(int) {}

TEST_F(ShellTest, SystemExRestoresDispositionsAndMask)
{
    in_sandbox([] {
        struct sigaction handler {};
        handler.sa_handler = on_sigint;
        sigemptyset(&handler.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &handler, nullptr), 0);
        ASSERT_EQ(signal(SIGQUIT, SIG_DFL) == SIG_ERR, false);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, nullptr), 0);

        // The child gets the caller's dispositions back: a caught SIGINT is
        // the default after exec, so the shell dies by it (exit-code rule: -1)
        // instead of ignoring it.
        EXPECT_EQ(system_ex("kill -INT $$", 5, 0), -1);
        EXPECT_EQ(system_ex("exit 0", 5, 0), 0);

        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, on_sigint);
        ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        sigset_t current;
        ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &current), 0);
        EXPECT_EQ(sigismember(&current, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&current, SIGCHLD), 0);
    });
}

TEST_F(ShellTest, PopenReadLine)
{
    in_sandbox([] {
        char line[POPEN_LINE_SIZE];
        ASSERT_EQ(popen_read_line("echo hello; echo second", line), 0);
        EXPECT_STREQ(line, "hello");

        std::string long_line(300, 'a');
        ASSERT_EQ(popen_read_line(("echo " + long_line).c_str(), line), 0);
        EXPECT_EQ(std::string(line), std::string(255, 'a'));

        strcpy(line, "unchanged");
        EXPECT_EQ(popen_read_line("true", line), -1);
    });
    EXPECT_EQ(lines_with("fgets", LOG_ERR), std::vector<std::string>{"fgets true failed."});
}

TEST_F(ShellTest, CloseWatchDogWritesTheBoardFile)
{
    in_sandbox([] { EXPECT_EQ(CloseWatchDog(120), 0); });
    EXPECT_EQ(sb.read_file("/proc/misc_vq0/watchdog_time"), "120\n");
    EXPECT_EQ(lines_with("CloseWatchDog", LOG_ERR),
              std::vector<std::string>{
                  "CloseWatchDog 267:system_ex(echo 120 > /proc/misc_vq0/watchdog_time) ret=0"});
}

TEST_F(ShellTest, CloseWatchDogLogsAFailureToo)
{
    in_sandbox([] {
        ASSERT_EQ(system("rm -rf /proc/misc_vq0"), 0);
        int ret = CloseWatchDog(0);
        EXPECT_GT(ret, 0);
        log_info("ret is %d", ret);
    });
    auto lines = lines_with("CloseWatchDog", LOG_ERR);
    ASSERT_EQ(lines.size(), 1u) << sb.syslog_dump();
    EXPECT_EQ(lines[0].rfind("CloseWatchDog 267:system_ex(echo 0 > /proc/misc_vq0/watchdog_time) ret=", 0),
              0u);
    EXPECT_NE(lines[0].find("ret=0"), lines[0].size() - 5);
}

TEST_F(ShellTest, Killapps)
{
    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", "#!/bin/sh\necho >> /tmp/runs\nexit 0\n", 0755));
    in_sandbox([] { EXPECT_EQ(killapps(), 0); });
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(lines_with("killapps failed", LOG_ERR).empty());

    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", "#!/bin/sh\nexit 1\n", 0755));
    in_sandbox([] { EXPECT_EQ(killapps(), -1); });
    EXPECT_EQ(lines_with("killapps failed", LOG_ERR).size(), 1u);
}

TEST_F(ShellTest, BacklightWithoutMiscDevice)
{
    in_sandbox([] { set_bklight(3); });
    EXPECT_EQ(lines_with("set_bklight", LOG_DEBUG), std::vector<std::string>{"set_bklight level:3"});
    EXPECT_EQ(lines_with("open", LOG_ERR), std::vector<std::string>{"open /dev/vqmisc failed.\n"});
}

TEST_F(ShellTest, RebootDeviceEndsTheSandbox)
{
    auto out = sb.run_fn([] {
        (void)log_open("upgrader", 7);
        reboot_device();
        return 3;  // only reached when the reboot request fails
    });
    // The reboot request ends the sandbox's init; the caller itself exits 0.
#ifdef UPGRADER_UNDER_QEMU
    // Under qemu-user the caller also has a thread of the emulator, which
    // outlives the calling thread's exit until the end of the namespace
    // kills it: the process then ends by SIGKILL.
    EXPECT_TRUE(out.kind == sim::Outcome::Signaled && out.value == SIGKILL) << out.describe();
#else
    EXPECT_TRUE(out.exited(0)) << out.describe();
#endif
    EXPECT_EQ(sb.wait_end(10).kind, sim::Outcome::Reboot);
    EXPECT_TRUE(sb.wait_for_log("set_bklight level:0", 5));
}

}  // namespace
