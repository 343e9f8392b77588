// The device sandbox's processes (sim/sandbox.h): the syslog capture, the
// programs started in the device root and their outcomes (the exit, the
// signal, the reboot that ends the init), and code run inside its
// namespaces. The device root and its namespaces are made in sandbox.cpp.
#include "sim/sandbox.h"

#include "sim/nand_files.h"
#include "sim/sandbox_init.h"
#include "sim/sim_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace sim {

using namespace detail;

namespace {

const char *const kDevicePath = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";

// Host variables that keep their meaning inside the device root.
const char *const kPassedEnv[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM",
                                  "QEMU_LD_PREFIX", "UPGRADER_SIM_DEBUG"};

Outcome outcome_of(int status)
{
    if (WIFEXITED(status))
        return Outcome{Outcome::Exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status))
        return Outcome{Outcome::Signaled, WTERMSIG(status)};
    return Outcome{};
}

double arrival_time()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string Outcome::describe() const
{
    switch (kind) {
    case Exited:
        return "exited with status " + std::to_string(value);
    case Signaled:
        return "killed by signal " + std::to_string(value) + " (" + strsignal(value) + ")";
    case Reboot:
        return "reboot requested";
    case Timeout:
        return "timed out";
    case Error:
        return "sandbox error";
    }
    return "unknown";
}

// One report of the clock's library (sim/sim_clock.h); false when raw is
// none.
bool Sandbox::clock_report_locked(const std::string &raw, long long sender_uid) const
{
    const std::string prefix = std::string(simclock::REPORT_PREFIX) + " ";
    if (raw.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::istringstream in(raw.substr(prefix.size()));
    std::string kind;
    long long ns = 0;
    in >> kind >> ns;
    if (kind == "pause" && ns > 0) {
        paused_ns_ += ns;
    } else if (kind == "offset") {
        offset_ns_ = std::max<int64_t>(offset_ns_, ns);
    } else if (kind == "send") {
        SentMessage m;
        m.sender_uid = sender_uid;
        m.time = static_cast<double>(ns) / 1e9;
        m.paused = static_cast<double>(paused_ns_) / 1e9;
        std::string hex;
        in >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            m.data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        in >> std::ws;
        std::getline(in, m.to);
        sent_.push_back(std::move(m));
    }
    return true;
}

void Sandbox::drain_log_locked() const
{
    char buf[65536];
    ssize_t n;
    for (;;) {
        struct iovec iov = {buf, sizeof(buf)};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
        struct msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        n = recvmsg(log_fd_, &msg, MSG_DONTWAIT);
        if (n <= 0)
            break;
        long long sender_uid = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                struct ucred cred{};
                memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                sender_uid = cred.uid;
            }
        }
        std::string raw(buf, static_cast<size_t>(n));
        if (clock_report_locked(raw, sender_uid))
            continue;
        // On the device's clock: the host's and how far the simulated clock
        // ran ahead before the line was sent.
        SyslogLine line{-1, raw, arrival_time() + static_cast<double>(offset_ns_) / 1e9,
                        static_cast<double>(paused_ns_) / 1e9};
        // "<PRI>Mmm dd hh:mm:ss TAG: message" with an empty tag here.
        if (!raw.empty() && raw[0] == '<') {
            size_t close_pos = raw.find('>');
            if (close_pos != std::string::npos) {
                line.level = atoi(raw.c_str() + 1) & 7;
                size_t body = close_pos + 1;
                size_t sep = raw.find(": ", body);
                line.text = sep == std::string::npos ? raw.substr(body) : raw.substr(sep + 2);
            }
        }
        lines_.push_back(std::move(line));
        log_cv_.notify_all();
    }
}

void Sandbox::syslog_reader()
{
    for (;;) {
        struct pollfd fds[2] = {{log_fd_, POLLIN, 0}, {log_wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Lines are taken off the socket only under the lock, so a reader of
        // the capture that drains the socket itself sees every line sent so far.
        std::lock_guard<std::mutex> lock(log_mu_);
        drain_log_locked();
        if (fds[1].revents & POLLIN)
            return;
    }
}

std::vector<SyslogLine> Sandbox::syslog() const
{
    std::lock_guard<std::mutex> lock(log_mu_);
    drain_log_locked();
    return lines_;
}

std::vector<SentMessage> Sandbox::sent() const
{
    std::lock_guard<std::mutex> lock(log_mu_);
    drain_log_locked();
    return sent_;
}

double Sandbox::paused_s() const
{
    std::lock_guard<std::mutex> lock(log_mu_);
    drain_log_locked();
    return static_cast<double>(paused_ns_) / 1e9;
}

std::string Sandbox::syslog_dump() const
{
    std::lock_guard<std::mutex> lock(log_mu_);
    drain_log_locked();
    std::string out;
    for (const SyslogLine &l : lines_)
        out += "<" + std::to_string(l.level) + "> " + l.text + "\n";
    return out;
}

bool Sandbox::wait_for_log(const std::string &text, int timeout_s) const
{
    std::unique_lock<std::mutex> lock(log_mu_);
    drain_log_locked();
    return log_cv_.wait_for(lock, std::chrono::seconds(timeout_s), [&] {
        for (const SyslogLine &l : lines_)
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    });
}

int Sandbox::start(const std::vector<std::string> &argv, const std::string &exe)
{
    if (!ok() || argv.empty() || init_dead_)
        return -1;
    std::vector<std::string> env = {kDevicePath, "HOME=/", "LANG=C"};
    for (const char *name : kPassedEnv) {
        const char *v = getenv(name);
        if (v != nullptr)
            env.push_back(std::string(name) + "=" + v);
    }
    std::string preload;
    if (!options_.nand.empty())
        preload = "/nandsim/nandsim.so";
    if (options_.fast_clock || options_.record_clock)
        preload += std::string(preload.empty() ? "" : " ") + simclock::CLOCK_DIR + "/simclock.so";
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
        // The simulator comes before an instrumented program's sanitizer
        // runtime in the library list.
        bool asan = false;
        for (std::string &e : env)
            if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
                e += ":verify_asan_link_order=0";
                asan = true;
            }
        if (!asan)
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    env.insert(env.end(), options_.extra_env.begin(), options_.extra_env.end());

    const int id = next_id_++;
    std::string msg(13, '\0');
    msg[0] = kSpawn;
    int argc = static_cast<int>(argv.size());
    int envc = static_cast<int>(env.size());
    memcpy(&msg[1], &id, 4);
    memcpy(&msg[5], &argc, 4);
    memcpy(&msg[9], &envc, 4);
    msg += (exe.empty() ? argv[0] : exe);
    msg += '\0';
    for (const std::string &a : argv)
        msg += a + '\0';
    for (const std::string &e : env)
        msg += e + '\0';
    if (send(ctl_fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
        return -1;
    procs_.push_back(Proc{id});
    // An answer to an earlier question whether the sandbox settled does not
    // know this program.
    settle_asked_ = 0;
    // Wait for the start to be confirmed, so that inner_pid() is known; the
    // bound is generous because sanitizer and emulated builds on a loaded
    // machine can take many seconds to start a program.
    for (;;) {
        for (const Proc &p : procs_)
            if (p.id == id && (p.inner_pid != 0 || p.done))
                return id;
        if (!read_event(120000))
            return init_dead_ ? id : -1;
    }
}

bool Sandbox::read_event(int timeout_ms)
{
    if (ctl_fd_ < 0)
        return false;
    struct pollfd fd = {ctl_fd_, POLLIN, 0};
    int r;
    do {
        r = poll(&fd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    char buf[64];
    ssize_t n = recv(ctl_fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
        // init is gone: a reboot request, or a crash.
        int status = 0;
        while (waitpid(init_pid_, &status, 0) < 0 && errno == EINTR) {
        }
        init_dead_ = true;
        init_status_ = status;
        close(ctl_fd_);
        ctl_fd_ = -1;
        return false;
    }
    if (n == 9) {
        int id, value;
        memcpy(&id, buf + 1, 4);
        memcpy(&value, buf + 5, 4);
        if (buf[0] == kOrphan) {
            orphans_.push_back(Orphan{static_cast<pid_t>(id), outcome_of(value)});
            return true;
        }
        if (buf[0] == kSettle) {
            settle_answered_ = id;
            return true;
        }
        for (Proc &p : procs_) {
            if (p.id != id)
                continue;
            if (buf[0] == kStarted)
                p.inner_pid = value;
            else if (buf[0] == kExit) {
                p.done = true;
                p.status = value;
            }
        }
    }
    return true;
}

Outcome Sandbox::wait(int id, int timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        for (const Proc &p : procs_)
            if (p.id == id && p.done)
                return outcome_of(p.status);
        if (init_dead_) {
            if (WIFSIGNALED(init_status_) && WTERMSIG(init_status_) == SIGHUP)
                return Outcome{Outcome::Reboot, 0};
            return Outcome{};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_all();
            return Outcome{Outcome::Timeout, 0};
        }
        (void)read_event(static_cast<int>(left.count()));
    }
}

Outcome Sandbox::wait_end(int timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!init_dead_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Outcome{Outcome::Timeout, 0};
        (void)read_event(static_cast<int>(left.count()));
    }
    if (WIFSIGNALED(init_status_) && WTERMSIG(init_status_) == SIGHUP)
        return Outcome{Outcome::Reboot, 0};
    if (WIFSIGNALED(init_status_))
        return Outcome{Outcome::Signaled, WTERMSIG(init_status_)};
    return Outcome{Outcome::Exited, WEXITSTATUS(init_status_)};
}

bool Sandbox::running(int id, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (const Proc &p : procs_)
            if (p.id == id && p.done)
                return false;
        if (init_dead_)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        (void)read_event(static_cast<int>(left.count()));
    }
}

bool Sandbox::settled(const std::vector<int> &keep, int timeout_ms)
{
    if (init_dead_)
        return true;
    if (settle_asked_ == 0 || keep != settle_keep_) {
        // One question, which the init answers once it holds.
        std::string msg(9, '\0');
        msg[0] = kSettle;
        const int request = ++settle_requests_;
        const int count = static_cast<int>(keep.size());
        memcpy(&msg[1], &request, 4);
        memcpy(&msg[5], &count, 4);
        for (int id : keep)
            msg.append(reinterpret_cast<const char *>(&id), 4);
        if (ctl_fd_ < 0 ||
            send(ctl_fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
            return init_dead_;
        settle_asked_ = request;
        settle_keep_ = keep;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (settle_answered_ == settle_asked_ || init_dead_)
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At the deadline the events already there are still read.
        if (!read_event(left.count() > 0 ? static_cast<int>(left.count()) : 0))
            return settle_answered_ == settle_asked_ || init_dead_;
    }
}

bool Sandbox::signal(int id, int sig)
{
    for (const Proc &p : procs_) {
        if (p.id == id && !p.done && ctl_fd_ >= 0) {
            send_msg(ctl_fd_, kSignal, id, sig);
            return true;
        }
    }
    return false;
}

std::vector<std::string> Sandbox::nand_ops() const
{
    return sim::nand_ops(root_);
}

std::string Sandbox::nand_map(int mtd) const
{
    return sim::nand_map(root_, mtd);
}

std::string Sandbox::nand_image(int mtd) const
{
    return sim::nand_image(root_, mtd);
}

pid_t Sandbox::inner_pid(int id) const
{
    for (const Proc &p : procs_)
        if (p.id == id)
            return p.inner_pid;
    return 0;
}

Outcome Sandbox::run_fn(const std::function<int()> &fn, int timeout_s)
{
    if (!ok() || init_dead_)
        return Outcome{};
    // The process is forked by a new thread, the newest of this process:
    // under qemu-user (7.2) a process forked by an older thread while others
    // run (the syslog reader) aborts as soon as it starts a thread itself,
    // because the emulator's copied records of the other threads collide
    // with the new one's. The same thread waits for the process, since
    // PR_SET_PDEATHSIG in the child follows the thread that forked it.
    Outcome outcome;
    std::thread runner([&] { outcome = fork_fn(fn, timeout_s); });
    runner.join();
    return outcome;
}

Outcome Sandbox::fork_fn(const std::function<int()> &fn, int timeout_s)
{
    fflush(stdout);
    fflush(stderr);
    pid_t mid = fork();
    if (mid < 0)
        return Outcome{};
    if (mid == 0) {
        const std::string proc = "/proc/" + std::to_string(ns_pid_) + "/ns/";
        std::vector<const char *> kinds;
        if (geteuid() != 0)
            kinds.push_back("user");
        for (const char *k : {"ipc", "uts", "net", "pid", "mnt"})
            kinds.push_back(k);
        // Joining a mount namespace needs a filesystem context (root, cwd)
        // that no other thread shares. A plain fork has one, but under
        // qemu-user every process keeps a helper thread of the emulator that
        // shares it (setns then fails with EINVAL): give this thread its own.
        (void)unshare(CLONE_FS);  // on failure, setns below says why
        for (const char *k : kinds) {
            int fd = open((proc + k).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, 0) != 0) {
                fprintf(stderr, "sandbox: setns %s: %s\n", k, strerror(errno));
                _exit(125);
            }
            close(fd);
        }
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        pid_t inner = fork();
        if (inner == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir("/") != 0)
                _exit(125);
            setenv("PATH", kDevicePath + 5, 1);
            int r = fn();
            fflush(stdout);
            fflush(stderr);
            _exit(r);
        }
        int status = 0;
        while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
            ::signal(WTERMSIG(status), SIG_DFL);
            (void)raise(WTERMSIG(status));
        }
        _exit(126);
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, mid, 0));
    if (pidfd >= 0) {
        struct pollfd fd = {pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&fd, 1, timeout_s * 1000);
        } while (r < 0 && errno == EINTR);
        close(pidfd);
        if (r == 0) {
            kill_all();
            (void)kill(mid, SIGKILL);
            while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return Outcome{Outcome::Timeout, 0};
        }
    }
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return Outcome{Outcome::Exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status))
        return Outcome{Outcome::Signaled, WTERMSIG(status)};
    return Outcome{};
}

}  // namespace sim

