#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "sim/sandbox.h"
#include "test_util.h"

namespace {

// A key the device uses; inside a sandbox it lives in the sandbox's own IPC namespace.
constexpr key_t kKey = 0xB012;

// Looks for root anywhere in the lines of the caller's own mount table, so mounts seen just in the
// sandbox's namespace do not count. It is a plain substring search: root must be a distinctive
// path, and an empty one would match any line.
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
    // The body runs in a process of the sandbox, so its return value, a count of failed checks,
    // comes back as the exit status; stderr names a missing path.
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
            // The level alone, without the facility: user.err is sent as 1 * 8 + 3 = 11, and
            // LOG_ERR is 3.
            EXPECT_EQ(l.level, LOG_ERR);
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST(Sandbox, SignalDeathIsReported)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // $$ is the shell's own ID, so the shell dies by the signal. An exit with 128 + 15 = 143 would
    // be Exited and fail the test.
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
        // IPC_EXCL makes the call fail when the key already has a set, so success proves that this
        // namespace had none.
        int id = semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        return id >= 0 ? 0 : 1;
    };
    EXPECT_TRUE(a.run_fn(create).exited(0));
    // The second sandbox does not see the first one's set: its own exclusive
    // creation succeeds too, and the host never sees either.
    EXPECT_TRUE(b.run_fn(create).exited(0));
    // Without IPC_CREAT the call can just find a set: the one from the first run is still there,
    // though the process that made it has ended.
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

// A program that leaves a process behind: the sandbox has settled only when
// that one has ended too, however long it outlives its parent; a program
// named to be kept (a stand-in service), with what it started, does not
// count. The process left behind waits on a FIFO until the test writes.
TEST(Sandbox, SettledWhenEveryProcessLeftBehindHasEnded)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const int service = sb.start({"/bin/sh", "-c", "sleep 600 & wait"});
    ASSERT_GT(service, 0);
    const sim::Outcome parent = sb.run(
        {"/bin/sh", "-c", "mkfifo /tmp/go; (read word < /tmp/go; echo $word > /tmp/late; exit 3) & exit 0"});
    ASSERT_TRUE(parent.exited(0)) << parent.describe();
    struct stat fifo {};
    ASSERT_EQ(stat(sb.host_path("/tmp/go").c_str(), &fifo), 0);
    ASSERT_TRUE(S_ISFIFO(fifo.st_mode));
    EXPECT_FALSE(sb.settled({service}, 0));
    EXPECT_TRUE(sb.orphans().empty());
    {
        std::ofstream go(sb.host_path("/tmp/go"));  // opens once the reader has
        go << "done\n";
    }
    ASSERT_TRUE(sb.settled({service}, 60000));
    EXPECT_EQ(sb.read_file("/tmp/late"), "done\n");
    ASSERT_EQ(sb.orphans().size(), 1u);
    EXPECT_TRUE(sb.orphans()[0].outcome.exited(3)) << sb.orphans()[0].outcome.describe();
    EXPECT_TRUE(sb.running(service, 0));
    // Without the service kept, its own processes still run.
    EXPECT_FALSE(sb.settled({}, 0));
    // A reboot ends every process: settled at once.
    EXPECT_EQ(sb.run({"/bin/reboot", "-f"}).kind, sim::Outcome::Reboot);
    EXPECT_TRUE(sb.settled({}, 0));
}

// How a sandbox is used before it ends.
struct EndCase {
    const char *name;
    std::function<void(sim::Sandbox &)> use;
};

TEST(Sandbox, EndingLeavesNoProcessToReap)
{
    const EndCase cases[] = {
        {"after a program ran", [](sim::Sandbox &sb) { EXPECT_TRUE(sb.run({"/bin/true"}).exited(0)); }},
        {"while a program runs", [](sim::Sandbox &sb) { EXPECT_GT(sb.start({"/bin/sleep", "60"}), 0); }},
        {"after a time-out",
         [](sim::Sandbox &sb) { EXPECT_EQ(sb.run({"/bin/sleep", "60"}, 1).kind, sim::Outcome::Timeout); }},
        {"after a reboot",
         [](sim::Sandbox &sb) { EXPECT_EQ(sb.run({"/bin/reboot", "-f"}).kind, sim::Outcome::Reboot); }},
    };
    // A process of the sandbox that outlived its parent would come to this
    // process instead of the host's init, and show in the wait below.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        GTEST_SKIP() << "no child subreaper here (qemu-user)";
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        {
            sim::Sandbox sb;
            ASSERT_TRUE(sb.ok()) << sb.error();
            c.use(sb);
        }
        errno = 0;
        // With -1 and no flags this waits for any child, so a leftover that still runs would hold
        // the test until it ends and then give its ID. ECHILD means there is no child at all.
        EXPECT_EQ(waitpid(-1, nullptr, 0), -1) << "a process of the sandbox was left behind";
        EXPECT_EQ(errno, ECHILD);
    }
    (void)prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST(Sandbox, StaleRootsOfOwnersThatAreGoneAreRemoved)
{
    const testutil::TempDir temp("sandbox-test");
    ASSERT_TRUE(temp.ok());
    const std::string &dir = temp.path();
    const char *old_tmpdir = getenv("TMPDIR");
    const bool had_tmpdir = old_tmpdir != nullptr;
    const std::string saved = had_tmpdir ? old_tmpdir : "";
    ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);

    // An owner that is gone, and one that still runs until the end of the test.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t alive = fork();
    if (alive == 0) {
        char c;
        close(hold[1]);
        (void)!read(hold[0], &c, 1);
        _exit(0);
    }
    ASSERT_GT(alive, 0);
    close(hold[0]);

    const std::string stale = dir + "/upgrader-sandbox-" + std::to_string(gone) + "-aaaaaa";
    const std::string live = dir + "/upgrader-sandbox-" + std::to_string(alive) + "-bbbbbb";
    const std::string other = dir + "/upgrader-sandbox-cccccc";
    for (const std::string &root : {stale, live, other}) {
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0755), 0);
        std::ofstream(root + "/tmp/file") << "left behind";
        ASSERT_EQ(symlink("usr/lib", (root + "/lib").c_str()), 0);
    }
    {
        sim::Sandbox sb;
        EXPECT_TRUE(sb.ok()) << sb.error();
        EXPECT_EQ(sb.root().rfind(dir + "/upgrader-sandbox-" + std::to_string(getpid()) + "-", 0),
                  0u)
            << sb.root();
    }
    struct stat st {};
    EXPECT_NE(lstat(stale.c_str(), &st), 0) << "the root of an owner that is gone stays";
    EXPECT_EQ(lstat((live + "/tmp/file").c_str(), &st), 0) << "the root of a live owner went";
    EXPECT_EQ(lstat((other + "/tmp/file").c_str(), &st), 0) << "a root without an owner went";

    close(hold[1]);
    (void)waitpid(alive, nullptr, 0);
    if (had_tmpdir)
        (void)setenv("TMPDIR", saved.c_str(), 1);
    else
        (void)unsetenv("TMPDIR");
}

}  // namespace
