#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sim/sandbox.h"

namespace {

// A key the device uses; inside a sandbox it lives in the sandbox's own IPC namespace.
constexpr key_t kKey = 0xB012;

bool host_has_mount_under(const std::string &root)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line))
        if (line.find(root) != std::string::npos)
            return true;
    return false;
}

TEST(Sandbox, DeviceRootLayout)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.write_file("/app/hello", "device file\n"));
    auto out = sb.run_fn([] {
        struct stat st {};
        int bad = 0;
        for (const char *p : {"/bin/sh", "/bin/busybox", "/usr/bin", "/etc", "/tmp", "/config",
                              "/data", "/var", "/dev/null", "/dev/log", "/proc/misc_vq0/hwid",
                              "/proc/misc_vq0/watchdog_time", "/app/hello"})
            if (stat(p, &st) != 0) {
                fprintf(stderr, "missing %s\n", p);
                ++bad;
            }
        // /usr is the host's, read-only.
        if (access("/usr", W_OK) == 0 && mkdir("/usr/sandbox-probe", 0700) == 0)
            ++bad;
        char host[64] = {};
        gethostname(host, sizeof(host) - 1);
        if (std::string(host) != "device")
            ++bad;
        return bad;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST(Sandbox, ProgramExitStatusAndSyslog)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto out = sb.run({"/bin/sh", "-c", "logger -p user.err 'hello from inside'; exit 7"});
    EXPECT_TRUE(out.exited(7)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("hello from inside", 10));
    bool found = false;
    for (const auto &l : sb.syslog())
        if (l.text.find("hello from inside") != std::string::npos) {
            EXPECT_EQ(l.level, LOG_ERR);
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST(Sandbox, SignalDeathIsReported)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto out = sb.run({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(out.kind, sim::Outcome::Signaled) << out.describe();
    EXPECT_EQ(out.value, SIGTERM);
}

TEST(Sandbox, RebootIsReportedAndDoesNotEscape)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // busybox "reboot -f" calls reboot(RB_AUTOBOOT) directly.
    auto out = sb.run({"/bin/reboot", "-f"});
    EXPECT_EQ(out.kind, sim::Outcome::Reboot) << out.describe();
}

TEST(Sandbox, TimeoutKillsTheSandbox)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto out = sb.run({"/bin/sleep", "60"}, 1);
    EXPECT_EQ(out.kind, sim::Outcome::Timeout);
}

TEST(Sandbox, TwoSandboxesOwnTheSameSemaphoreKey)
{
    sim::Sandbox a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    auto create = [] {
        int id = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        return id >= 0 ? 0 : 1;
    };
    EXPECT_TRUE(a.run_fn(create).exited(0));
    // The second sandbox does not see the first one's set: its own exclusive
    // creation succeeds too, and the host never sees either.
    EXPECT_TRUE(b.run_fn(create).exited(0));
    EXPECT_TRUE(a.run_fn([] { return semget(kKey, 1, 0) >= 0 ? 0 : 1; }).exited(0));
}

TEST(Sandbox, NothingLeftMountedOrOnDisk)
{
    std::string root;
    {
        sim::Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        root = sb.root();
        EXPECT_TRUE(sb.run({"/bin/true"}).exited(0));
        EXPECT_FALSE(host_has_mount_under(root));
    }
    EXPECT_FALSE(host_has_mount_under(root));
    struct stat st {};
    EXPECT_NE(stat(root.c_str(), &st), 0);
}

TEST(Sandbox, ReadOnlyTmp)
{
    sim::Sandbox sb(sim::SandboxOptions{.readonly_tmp = true});
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto out = sb.run({"/bin/sh", "-c", "cp /bin/ /tmp/ -rf"});
    EXPECT_EQ(out.kind, sim::Outcome::Exited);
    EXPECT_NE(out.value, 0);
}

}  // namespace
