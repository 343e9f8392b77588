/*
 * Exercises the shell helpers in a device sandbox and judges them by what they return, by the
 * files their commands leave behind and by their log lines. in_sandbox opens the log, runs a body
 * in a sandbox process and waits for a closing marker, so the log can be read afterwards without
 * missing a line. Many commands append an empty line to /tmp/runs, and counting those lines tells
 * how often a command was really started. The signal-fault and reboot tests call run_fn directly,
 * because one needs an extra exit code and the other ends the sandbox itself.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <cerrno>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "seccomp_util.h"
#include "shell/shell.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Runs body inside the sandbox and waits until its last log line has
    // arrived (each run ends with a marker of its own).
    void in_sandbox(const std::function<void()> &body, int timeout_s = 120)
    {
        // A test may call this more than once on the same log. Without the number, the second wait
        // would be satisfied by the marker of the first run.
        const std::string marker = "END " + std::to_string(++runs_);
        auto out = sb.run_fn(
            [&] {
                (void)log_open("upgrader", 7);
                body();
                log_info("%s", marker.c_str());
                // The failures of body live in this process only, so the exit code has to carry
                // them to the test.
                return ::testing::Test::HasFailure() ? 1 : 0;
            },
            timeout_s);
        EXPECT_TRUE(out.exited(0)) << out.describe();
        EXPECT_TRUE(sb.wait_for_log(marker, 10));
    }

    // Messages at exactly this level that contain text, in log order. The log covers all runs of a
    // test so far, so a check on one run has to come before the next run starts.
    std::vector<std::string> lines_with(const std::string &text, int level)
    {
        std::vector<std::string> out;
        for (const auto &l : sb.syslog())
            if (l.level == level && l.text.find(text) != std::string::npos)
                out.push_back(l.message());
        return out;
    }

    // Counts newlines, one for each "echo >> /tmp/runs" that a command executed.
    int runs() const
    {
        std::string s = sb.read_file("/tmp/runs");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }

    sim::Sandbox sb;
    int runs_ = 0;
};

// limit_s is the time allowed to one attempt, with 0 for no limit, and retries is the number of
// further attempts after a time-out. runs is how many attempts must really have started.
struct SystemExCase {
    const char *name;
    const char *command;
    int limit_s;
    int retries;
    int result;
    int runs;
    std::vector<int> warnings;  // retry counters of the time-out lines
};

// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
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
    // Compares the complete list, so a missing, extra or misordered warning fails. Four timed-out
    // attempts give the counters -1, 0, 1 and 2.
    EXPECT_EQ(lines_with("retry", LOG_WARNING), expected) << sb.syslog_dump();
}

// Only a time-out leads to another attempt: 3 retries make 4 runs for the sleeper but 1 run for a
// command that exits with 3 or dies by a signal. A negative retry count still gives one run. The
// exit code of the shell is passed on, including 127 for a program it cannot find.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemExTable,
    ::testing::Values(
        SystemExCase{"ExitCodeWithRetriesLeft", "echo >> /tmp/runs; exit 3", 5, 3, 3, 1, {}},
        SystemExCase{"SleeperFourAttempts", "echo >> /tmp/runs; sleep 20", 5, 3, -1, 4, {-1, 0, 1, 2}},
        SystemExCase{"NoRetries", "echo >> /tmp/runs; sleep 20", 1, 0, -1, 1, {-1}},
        SystemExCase{"NegativeRetries", "echo >> /tmp/runs; sleep 20", 1, -2, -1, 1, {-1}},
        SystemExCase{"NoLimitWaits", "echo >> /tmp/runs; sleep 2; exit 4", 0, 3, 4, 1, {}},
        // Polled at 0 s and 1 s; there is no poll after the last pause.
        SystemExCase{"EndsInTheLastSecond", "echo >> /tmp/runs; sleep 1.5", 2, 0, -1, 1, {-1}},
        SystemExCase{"KilledBySignal", "echo >> /tmp/runs; kill -9 $$", 5, 3, -1, 1, {}},
        SystemExCase{"ShellCannotRunCommand", "echo >> /tmp/runs; /no/such/program", 5, 0, 127, 1, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(ShellTest, SystemExNullCommand)
{
    in_sandbox([] { EXPECT_EQ(system_ex(nullptr, 1, 1), -1); });
}

// A handler of its own gives the tests an address to compare with after system_ex has returned.
void on_sigint(int) {}

TEST_F(ShellTest, SystemExRestoresDispositionsAndMask)
{
    in_sandbox([] {
        struct sigaction handler {};
        handler.sa_handler = on_sigint;
        sigemptyset(&handler.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &handler, nullptr), 0);
        // Set explicitly, since the disposition inherited from the test runner could be another
        // one. Together with the caught SIGINT this covers two different dispositions to put back.
        ASSERT_EQ(signal(SIGQUIT, SIG_DFL) == SIG_ERR, false);
        sigset_t mask;
        sigemptyset(&mask);
        // A blocked signal that is unrelated to system_ex shows whether the caller's mask came
        // back or was merely cleared.
        sigaddset(&mask, SIGUSR1);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &mask, nullptr), 0);

        // The child gets the caller's dispositions back: a caught SIGINT is
        // the default after exec, so the shell dies by it (exit-code rule: -1)
        // instead of ignoring it.
        EXPECT_EQ(system_ex("kill -INT $$", 5, 0), -1);
        EXPECT_EQ(system_ex("exit 0", 5, 0), 0);

        struct sigaction now {};
        // A null new action only reads the current one, so the check does not disturb what it
        // checks. The sigprocmask call with a null set below works the same way.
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

TEST_F(ShellTest, SystemExTimeOutEndsWhatTheCommandStarted)
{
    in_sandbox([] {
        // The shell starts a sleeper in the background, writes down its pid and waits, so the
        // time-out after 1 s hits while both are alive.
        EXPECT_EQ(system_ex("sleep 30 & echo $! > /tmp/sleeper; wait", 1, 0), -1);
        FILE *f = fopen("/tmp/sleeper", "re");
        ASSERT_NE(f, nullptr);
        int sleeper = 0;
        EXPECT_EQ(fscanf(f, "%d", &sleeper), 1);
        fclose(f);
        ASSERT_GT(sleeper, 0);
        // Killed with the shell, the sleeper ends now, not in 30 s (or has
        // already ended and been reaped by the sandbox's init).
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0));
        // ESRCH means that the process no longer exists, which is the wanted outcome too.
        if (pidfd < 0) {
            EXPECT_EQ(errno, ESRCH);
            return;
        }
        // A pidfd becomes readable when its process ends. The 10 s limit is well below the 30 s of
        // the sleep, so a sleeper that ends by itself cannot pass the test.
        struct pollfd p = {pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1) << "the background command was left running";
        close(pidfd);
    });
}

TEST_F(ShellTest, SystemExChildHasTheCallersSignalMask)
{
#ifdef UPGRADER_UNDER_QEMU
    GTEST_SKIP() << "under qemu-user /proc/self/status shows the emulator's own signal mask";
#endif
    in_sandbox([] {
        sigset_t usr1;
        sigset_t saved;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &saved), 0);
        // The signal mask survives fork and exec, so grep shows the mask that system_ex gave to
        // the shell.
        EXPECT_EQ(system_ex("grep SigBlk /proc/self/status > /tmp/sigblk", 5, 0), 0);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &saved, nullptr), 0);
    });
    // SIGUSR1 (10) alone, not the SIGCHLD (17) that system_ex blocks for itself.
    EXPECT_EQ(sb.read_file("/tmp/sigblk"), "SigBlk:\t0000000000000200\n");
}

// One of the signal changes of system_ex fails (made to fail by a seccomp
// filter on its arguments); the others are still put back.
struct SignalFault {
    const char *name;
    // A system call whose arguments match one of these fails with EINVAL, and the flags below tell
    // what must stay changed as a result.
    std::vector<seccomptest::Rule> rules;
    bool int_left_ignored;   // SIGINT could not be put back
    bool quit_left_ignored;  // SIGQUIT could not be put back
    bool chld_left_blocked;  // the mask could not be put back
};

void PrintTo(const SignalFault &c, std::ostream *os)
{
    *os << c.name;
}

using seccomptest::ArgCheck;

// sigaction(sig, act, oldact): the set-up passes oldact, the putting back does not.
seccomptest::Rule sigaction_call(int sig, bool with_old)
{
    // The non-zero second argument spares calls that only read a disposition, so the test can
    // still query SIGINT and SIGQUIT while the filter is active.
    return {SYS_rt_sigaction,
            {{0, ArgCheck::Equals, static_cast<uint32_t>(sig)},
             {1, ArgCheck::NonZero, 0},
             {2, with_old ? ArgCheck::NonZero : ArgCheck::Zero, 0}}};
}

// SIG_BLOCK picks out the blocking and SIG_SETMASK the putting back. The test reads the mask with
// SIG_SETMASK and a null set, which the non-zero check lets through.
seccomptest::Rule sigprocmask_call(int how)
{
    return {SYS_rt_sigprocmask,
            {{0, ArgCheck::Equals, static_cast<uint32_t>(how)}, {1, ArgCheck::NonZero, 0}}};
}

class SystemExSignalFaults : public ShellTest, public ::testing::WithParamInterface<SignalFault> {};

// Differs from the 0 and 1 of a finished body, so the parent can tell a skip from a result.
constexpr int kNoSeccomp = 77;

TEST_P(SystemExSignalFaults, PutsBackWhatItChanged)
{
    const SignalFault &c = GetParam();
    auto out = sb.run_fn([&]() -> int {
        struct sigaction handler {};
        handler.sa_handler = on_sigint;
        sigemptyset(&handler.sa_mask);
        CHILD_ASSERT(sigaction(SIGINT, &handler, nullptr) == 0);
        CHILD_ASSERT(signal(SIGQUIT, SIG_DFL) != SIG_ERR);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        CHILD_ASSERT(sigprocmask(SIG_SETMASK, &mask, nullptr) == 0);
        // The filter goes in after the caller's own signal set-up, because the SIG_SETMASK rule
        // would also match the sigprocmask call above. It stays for the rest of this process and
        // ends with it.
        if (!seccomptest::fail_calls(c.rules, EINVAL))
            return kNoSeccomp;

        // The command itself succeeds, so -1 can only report the signal call that was made to
        // fail.
        EXPECT_EQ(system_ex("exit 0", 5, 0), -1);

        struct sigaction now {};
        CHILD_ASSERT(sigaction(SIGINT, nullptr, &now) == 0);
        // SIG_IGN is what system_ex sets while it waits, so it remains exactly where the putting
        // back was made to fail.
        EXPECT_EQ(now.sa_handler, c.int_left_ignored ? SIG_IGN : on_sigint);
        CHILD_ASSERT(sigaction(SIGQUIT, nullptr, &now) == 0);
        EXPECT_EQ(now.sa_handler, c.quit_left_ignored ? SIG_IGN : SIG_DFL);
        sigset_t current;
        CHILD_ASSERT(sigprocmask(SIG_SETMASK, nullptr, &current) == 0);
        EXPECT_EQ(sigismember(&current, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&current, SIGCHLD), c.chld_left_blocked ? 1 : 0);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    // The skip has to be declared here, since one declared in the sandbox process would not reach
    // the test's result.
    if (out.exited(kNoSeccomp))
        GTEST_SKIP() << "no seccomp filters here";
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

// When a set-up step fails, nothing may stay changed, including what was altered before it. When a
// step of putting back fails, that one setting stays behind and the other two must still be
// restored.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemExSignalFaults,
    ::testing::Values(
        SignalFault{"IgnoringSigquit", {sigaction_call(SIGQUIT, true)}, false, false, false},
        SignalFault{"BlockingSigchld", {sigprocmask_call(SIG_BLOCK)}, false, false, false},
        SignalFault{"PuttingBackSigint", {sigaction_call(SIGINT, false)}, true, false, false},
        SignalFault{"PuttingBackSigquit", {sigaction_call(SIGQUIT, false)}, false, true, false},
        SignalFault{"PuttingBackTheMask", {sigprocmask_call(SIG_SETMASK)}, false, false, true}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(ShellTest, PopenReadLine)
{
    in_sandbox([] {
        char line[POPEN_LINE_SIZE];
        // The first line is returned without its newline and the second is dropped.
        ASSERT_EQ(popen_read_line("echo hello; echo second", line), 0);
        EXPECT_STREQ(line, "hello");

        // From 300 characters the first 255 are kept, followed by the terminator.
        std::string long_line(300, 'a');
        ASSERT_EQ(popen_read_line(("echo " + long_line).c_str(), line), 0);
        EXPECT_EQ(std::string(line), std::string(255, 'a'));

        strcpy(line, "unchanged");
        // A command that prints nothing counts as a failure, even though true exits with 0.
        EXPECT_EQ(popen_read_line("true", line), -1);
    });
    EXPECT_EQ(lines_with("fgets", LOG_ERR), std::vector<std::string>{"fgets true failed."});
}

TEST_F(ShellTest, CloseWatchDogWritesTheBoardFile)
{
    in_sandbox([] { EXPECT_EQ(CloseWatchDog(120), 0); });
    EXPECT_EQ(sb.read_file("/proc/misc_vq0/watchdog_time"), "120\n");
    // The line is logged at error level even when the command succeeds, here with ret=0.
    EXPECT_EQ(lines_with("CloseWatchDog", LOG_ERR),
              std::vector<std::string>{
                  "CloseWatchDog 267:system_ex(echo 120 > /proc/misc_vq0/watchdog_time) ret=0"});
}

TEST_F(ShellTest, CloseWatchDogLogsAFailureToo)
{
    in_sandbox([] {
        // With the directory gone the shell cannot open the redirection target, so it returns a
        // positive exit code.
        ASSERT_EQ(system("rm -rf /proc/misc_vq0"), 0);
        int ret = CloseWatchDog(0);
        EXPECT_GT(ret, 0);
        log_info("ret is %d", ret);
    });
    auto lines = lines_with("CloseWatchDog", LOG_ERR);
    ASSERT_EQ(lines.size(), 1u) << sb.syslog_dump();
    // rfind with position 0 matches only at the start of the line, so this is a prefix test that
    // leaves the number after ret= open.
    EXPECT_EQ(lines[0].rfind("CloseWatchDog 267:system_ex(echo 0 > /proc/misc_vq0/watchdog_time) ret=", 0),
              0u);
    // "ret=0" is 5 characters long, so this rejects a line that ends in it. The logged code must
    // be non-zero, like the returned one.
    EXPECT_NE(lines[0].find("ret=0"), lines[0].size() - 5);
}

TEST_F(ShellTest, Killapps)
{
    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", "#!/bin/sh\necho >> /tmp/runs\nexit 0\n", 0755));
    in_sandbox([] { EXPECT_EQ(killapps(), 0); });
    EXPECT_EQ(runs(), 1);
    // Checked before the second run, whose failure adds such a line to the same log.
    EXPECT_TRUE(lines_with("killapps failed", LOG_ERR).empty());

    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", "#!/bin/sh\nexit 1\n", 0755));
    // A script exit code of 1 comes back as -1, not as the code itself.
    in_sandbox([] { EXPECT_EQ(killapps(), -1); });
    EXPECT_EQ(lines_with("killapps failed", LOG_ERR).size(), 1u);
}

TEST_F(ShellTest, BacklightWithoutMiscDevice)
{
    in_sandbox([] { set_bklight(3); });
    // set_bklight returns nothing to check, so the log is the evidence: the level at debug, then
    // the failed open at error level.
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
    // Distinguishes a sandbox ended by the reboot request from one that ended in another way.
    EXPECT_EQ(sb.wait_end(10).kind, sim::Outcome::Reboot);
    // Level 0 shows that the backlight was switched off on the way to the reboot.
    EXPECT_TRUE(sb.wait_for_log("set_bklight level:0", 5));
}

}  // namespace
