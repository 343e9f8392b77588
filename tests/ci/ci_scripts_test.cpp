// CI's own scripts, run with stand-ins for the programs they start, all in a
// temporary folder: cmake/stages.sh with a make that passes or fails each
// target as a row says, and .ci/fresh-root with stand-ins for mmdebstrap,
// git, apt-config, unshare and make (no network, no root made, nothing
// mounted). The stand-in unshare of the root's PID namespace runs the
// commands as the script's inner part does and dies, as the real one does,
// with everything it started (its commands get a parent-death SIGKILL).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace
{

constexpr int READY_FD = 7;  // a stand-in make that waits writes a byte to it

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return chmod(path.c_str(), mode) == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// make: records its target in $STANDIN/ran, then does what $STANDIN/make.TARGET
// says: "exit N", or "wait" (tells the test on READY_FD, then sleeps until
// it is killed). Without the file it passes.
constexpr const char *kMake = R"(#!/bin/bash
target=
for a in "$@"; do case $a in -*) ;; *) target=$a; break ;; esac; done
echo "$target" >> "$STANDIN/ran"
echo "stand-in make: $target"
what=$(cat "$STANDIN/make.$target" 2>/dev/null || echo "exit 0")
case $what in
wait) echo $$ >> "$STANDIN/pids"; echo ready >&7; exec sleep 1000 ;;
*) exit "${what#exit }" ;;
esac
)";

// unshare: runs the command after "--"; for the root's PID namespace
// (--pid: "bash -c INNER fresh-root ROOT ... COMMAND...", as many arguments
// before the commands as INNER shifts away) it stands in for the inner
// part: each command with the stand-ins, its status recorded in
// ROOT/fresh-root.times, the first failure ending it. It and what it starts
// hold $STANDIN/alive open (the test sees them all gone), and what it starts
// dies with it.
constexpr const char *kUnshare = R"(#!/bin/bash
pid=0
while [ "$1" != -- ]; do [ "$1" = --pid ] && pid=1; shift; done
shift
[ $pid = 1 ] || exec "$@"
inner=$3
shift 4
root=$1
n=$(printf '%s\n' "$inner" | sed -n 's/^.*; *shift \([0-9][0-9]*\)$/\1/p' | head -n 1)
[ -n "$n" ] || exit 125
shift "$n"
exec 8> "$STANDIN/alive"
echo $$ >> "$STANDIN/pids"
status=0
for command in "$@"; do
    setpriv --pdeathsig KILL bash -c "exec $command" || status=$?
    echo "$command:$status:0" >> "$root/fresh-root.times"
    [ "$status" = 0 ] || break
done
exit $status
)";

// mmdebstrap: a "root" of one file at the path after the suite.
constexpr const char *kMmdebstrap = R"(#!/bin/bash
while [ "$1" != bookworm ]; do shift; done
mkdir -p "$2/etc" && echo stand-in > "$2/etc/os-release"
)";

// git: "clone ... DIR" makes DIR.
constexpr const char *kGit = R"(#!/bin/bash
[ "$1" = clone ] || exit 2
for a in "$@"; do dir=$a; done
mkdir -p "$dir"
)";

class CiScripts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.ok());
        dir_ = temp_.path();
        const std::string bin = dir_ + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(bin + "/make", kMake, 0755));
        ASSERT_TRUE(write_file(bin + "/unshare", kUnshare, 0755));
        ASSERT_TRUE(write_file(bin + "/mmdebstrap", kMmdebstrap, 0755));
        ASSERT_TRUE(write_file(bin + "/git", kGit, 0755));
        ASSERT_TRUE(write_file(bin + "/apt-config", "#!/bin/sh\n", 0755));
        // The script's own user check: these runs are root's, whoever runs the test.
        ASSERT_TRUE(write_file(bin + "/id", "#!/bin/sh\n[ \"$1\" = -u ] && echo 0\n", 0755));
    }

    void TearDown() override
    {
        // Whatever a faulty script left running (the stand-ins record their
        // PIDs), then the script itself.
        for (const std::string &pid : lines_of(read_file(dir_ + "/pids")))
            if (!pid.empty())
                (void)kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        if (ready_ >= 0)
            (void)close(ready_);
        if (alive_ >= 0)
            (void)close(alive_);
    }

    // Starts bash with args, the stand-ins first on PATH, output to
    // dir_/out, the write end of the ready pipe as READY_FD.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env_extra)
    {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ready_ = ready[0];
        std::vector<std::string> env = {"PATH=" + dir_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "HOME=" + dir_, "STANDIN=" + dir_, "LANG=C"};
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<std::string> argv = {"bash"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = dir_ + "/out";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            (void)sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
                (void)signal(sig, SIG_DFL);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // dup2 onto the descriptor itself keeps its close-on-exec flag
            // (the pipe's end may be READY_FD already when more descriptors
            // were inherited): clear it.
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || dup2(ready[1], READY_FD) < 0 ||
                fcntl(READY_FD, F_SETFD, 0) != 0)
                _exit(120);
            const int null = open("/dev/null", O_RDONLY);
            if (null < 0 || dup2(null, 0) < 0)
                _exit(121);
            std::vector<char *> a, e;
            for (std::string &s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            for (std::string &s : env)
                e.push_back(s.data());
            e.push_back(nullptr);
            execve("/bin/bash", a.data(), e.data());
            _exit(122);
        }
        (void)close(ready[1]);
    }

    // Waits for the script's end (at most a minute); its wait status, -1
    // when it did not end.
    int wait_end()
    {
        int status = -1;
        const bool ended = testutil::wait_until(
            [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60000);
        if (!ended)
            return -1;
        pid_ = -1;
        return status;
    }

    // A byte from a stand-in make that waits; false after a minute.
    bool wait_ready()
    {
        pollfd p{ready_, POLLIN, 0};
        char c;
        return poll(&p, 1, 60000) == 1 && read(ready_, &c, 1) == 1;
    }

    testutil::TempDir temp_{"ci-scripts"};
    std::string dir_;
    pid_t pid_ = -1;
    int ready_ = -1;
    int alive_ = -1;
};

// cmake/stages.sh: three stages, each passing or failing with a status.
struct StagesRow {
    const char *name;
    int status[3];  // of the stand-in make for stages a, b, c
    int exit_status;
    const char *results[3];
    const char *ran;  // the targets made, in order
};

void PrintTo(const StagesRow &r, std::ostream *os)
{
    *os << r.name;
}

class Stages : public CiScripts, public ::testing::WithParamInterface<StagesRow>
{
};

const StagesRow kStagesRows[] = {
    {"all_pass", {0, 0, 0}, 0, {"passed", "passed", "passed"}, "ta\ntb\ntc\n"},
    {"second_fails", {0, 3, 0}, 3, {"passed", "FAILED", "not run"}, "ta\ntb\n"},
    {"first_fails", {1, 0, 0}, 1, {"FAILED", "not run", "not run"}, "ta\n"},
    {"last_fails", {0, 0, 2}, 2, {"passed", "passed", "FAILED"}, "ta\ntb\ntc\n"},
};

TEST_P(Stages, ReportsEachStageAndEndsAtTheFirstFailure)
{
    const StagesRow &r = GetParam();
    const char *names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(write_file(dir_ + "/make.t" + names[i], "exit " + std::to_string(r.status[i])));
    const std::string logs = dir_ + "/logs";
    start({std::string(UPGRADER_SOURCE_DIR) + "/cmake/stages.sh", "check", logs, "a:ta", "b:tb",
           "c:tc"},
          {"MAKE=" + dir_ + "/bin/make"});
    const int status = wait_end();
    const std::string out = read_file(dir_ + "/out");
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), r.exit_status) << out;
    EXPECT_EQ(read_file(dir_ + "/ran"), r.ran) << out;

    // The summary: one line per stage, its result, a failed one's log.
    const std::vector<std::string> lines = lines_of(out);
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind("== check: summary", 0) != 0)
        ++at;
    ASSERT_LT(at + 3, lines.size()) << out;
    for (int i = 0; i < 3; ++i) {
        std::istringstream line(lines[at + 1 + static_cast<size_t>(i)]);
        std::string name, result;
        line >> name >> result;
        if (result == "not") {
            std::string run;
            line >> run;
            result += " " + run;
        }
        EXPECT_EQ(name, names[i]) << out;
        EXPECT_EQ(result, r.results[i]) << out;
        const std::string log = logs + "/" + names[i] + ".log";
        const bool failed = std::string(r.results[i]) == "FAILED";
        EXPECT_EQ(lines[at + 1 + static_cast<size_t>(i)].find("log: " + log) != std::string::npos,
                  failed)
            << out;
        if (std::string(r.results[i]) != "not run") {
            EXPECT_EQ(read_file(log), "stand-in make: t" + std::string(names[i]) + "\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, Stages, ::testing::ValuesIn(kStagesRows),
                         [](const ::testing::TestParamInfo<StagesRow> &row) {
                             return std::string(row.param.name);
                         });

// .ci/fresh-root with its default commands ("make demo", "make test
// WERROR=ON"): how the second one ends, or the signal the script gets
// while it runs.
struct FreshRootRow {
    const char *name;
    const char *test;  // what the stand-in make does for "test": "exit N" or "wait"
    int signal;        // sent to the script while "test" waits (0: none)
    int exit_status;
    const char *summary;  // the line of "make test WERROR=ON" in the summary
};

void PrintTo(const FreshRootRow &r, std::ostream *os)
{
    *os << r.name;
}

class FreshRoot : public CiScripts, public ::testing::WithParamInterface<FreshRootRow>
{
};

const FreshRootRow kFreshRootRows[] = {
    {"both_pass", "exit 0", 0, 0, "passed"},
    {"test_fails", "exit 3", 0, 3, "FAILED (exit 3)"},
    {"sigterm", "wait", SIGTERM, 128 + SIGTERM, nullptr},
    {"sigint", "wait", SIGINT, 128 + SIGINT, nullptr},
    {"sighup", "wait", SIGHUP, 128 + SIGHUP, nullptr},
};

TEST_P(FreshRoot, EndsWithTheStatusAndLeavesNoRootAndNoProcess)
{
    const FreshRootRow &r = GetParam();
    const std::string src = dir_ + "/src";
    ASSERT_TRUE(std::filesystem::create_directories(src + "/.ci"));
    std::filesystem::copy_file(std::string(UPGRADER_SOURCE_DIR) + "/.ci/fresh-root",
                               src + "/.ci/fresh-root");
    const std::string parent = dir_ + "/parent";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dir_ + "/make.test", r.test));
    const std::string alive = dir_ + "/alive";
    ASSERT_EQ(mkfifo(alive.c_str(), 0600), 0);
    alive_ = open(alive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(alive_, 0);

    start({src + "/.ci/fresh-root"},
          {"FRESH_ROOT_PARENT=" + parent, "FRESH_CCACHE_DIR=" + dir_ + "/ccache"});
    if (r.signal != 0) {
        ASSERT_TRUE(wait_ready()) << read_file(dir_ + "/out");
        // The script waits for the root's first process.
        ASSERT_TRUE(testutil::wait_until(
            [&] { return read_file("/proc/" + std::to_string(pid_) + "/wchan") == "do_wait"; }))
            << read_file(dir_ + "/out");
        ASSERT_EQ(kill(pid_, r.signal), 0);
    }
    const int status = wait_end();
    const std::string out = read_file(dir_ + "/out");
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), r.exit_status) << out;
    EXPECT_EQ(read_file(dir_ + "/ran"), "demo\ntest\n") << out;

    // The root is gone ...
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(parent))
        left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << "left: " << left.front();
    // ... and every process of it: the last one that held "alive" open has
    // ended (a pipe's reader sees POLLHUP).
    pollfd p{alive_, POLLIN, 0};
    bool hung_up = false;
    while (!hung_up && poll(&p, 1, 20000) == 1) {
        char buf[64];
        hung_up = (p.revents & POLLHUP) != 0 || read(alive_, buf, sizeof(buf)) == 0;
    }
    EXPECT_TRUE(hung_up) << "a process of the root still runs";
    if (r.summary != nullptr) {
        EXPECT_NE(out.find("make test WERROR=ON"), std::string::npos) << out;
        bool found = false;
        for (const std::string &line : lines_of(out))
            found = found || (line.find("make test WERROR=ON") != std::string::npos &&
                              line.find(r.summary) != std::string::npos);
        EXPECT_TRUE(found) << "no summary line \"" << r.summary << "\":\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(, FreshRoot, ::testing::ValuesIn(kFreshRootRows),
                         [](const ::testing::TestParamInfo<FreshRootRow> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
