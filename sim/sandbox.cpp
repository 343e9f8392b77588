#include "sim/sandbox.h"

#include "sim/nand_files.h"
#include "sim/sandbox_init.h"
#include "sim/sim_clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

using namespace detail;

namespace {

const char *const kDevicePath = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";

// Host variables that keep their meaning inside the device root.
const char *const kPassedEnv[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM",
                                  "QEMU_LD_PREFIX", "UPGRADER_SIM_DEBUG"};

std::atomic<int> g_veth_counter{0};

bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    close(fd);
    return ok;
}

bool make_dirs(const std::string &path, mode_t mode = 0755)
{
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 ? 0 : 0;
}

void remove_tree(const std::string &path)
{
    (void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

constexpr char kRootPrefix[] = "upgrader-sandbox-";

// Device roots are named "upgrader-sandbox-<owner PID>-XXXXXX". A root whose
// owner has gone without removing it (a test that was killed) is removed;
// roots of live owners, of other users and of other names are left alone.
void remove_stale_roots(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const size_t prefix_len = sizeof(kRootPrefix) - 1;
    while (const dirent *e = readdir(d)) {
        if (strncmp(e->d_name, kRootPrefix, prefix_len) != 0)
            continue;
        const char *digits = e->d_name + prefix_len;
        char *end = nullptr;
        const long owner = strtol(digits, &end, 10);
        if (end == digits || *end != '-' || owner <= 0 || owner == getpid())
            continue;
        if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        remove_tree(path);
    }
    closedir(d);
}

// The keeper's init, for the keeper's SIGTERM handler.
volatile sig_atomic_t g_keeper_init = 0;

// SIGTERM in the keeper (sent by kill_all, or by the kernel when the owner
// dies): the init is ended and, as its parent, the keeper then reaps it.
// Killed itself instead, the keeper would leave the init to the host's init,
// which need not reap it.
void keeper_end_init(int)
{
    const pid_t init = static_cast<pid_t>(g_keeper_init);
    if (init > 0)
        (void)kill(init, SIGKILL);
    else
        _exit(1);  // no init yet
}

// Runs cmd until its output contains needle (at most about 10 seconds).
bool wait_for_output(const std::string &cmd, const std::string &needle)
{
    for (int i = 0; i < 500; ++i) {
        std::string out;
        FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
        if (p != nullptr) {
            char buf[512];
            while (fgets(buf, sizeof(buf), p) != nullptr)
                out += buf;
            (void)pclose(p);
        }
        if (out.find(needle) != std::string::npos)
            return true;
        struct timespec step = {0, 20 * 1000 * 1000};
        (void)nanosleep(&step, nullptr);
    }
    return false;
}

bool run_host(const std::string &cmd)
{
    int s = system(cmd.c_str());
    return s == 0;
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

std::string build_path(const std::string &name)
{
    return std::string(UPGRADER_BIN_DIR) + "/" + name;
}

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options))
{
    const char *tmp = getenv("TMPDIR");
    const std::string tmp_dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    remove_stale_roots(tmp_dir);
    std::string tmpl = tmp_dir + "/" + kRootPrefix + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    root_ = path.data();
    (void)chmod(root_.c_str(), 0755);

    for (const char *dir : {"bin", "tmp", "app", "config", "data", "var", "dev", "proc/misc_vq0",
                            "usr", "etc"}) {
        if (!make_dirs(root_ + "/" + dir)) {
            error_ = std::string("mkdir ") + dir + ": " + strerror(errno);
            return;
        }
    }
    (void)chmod((root_ + "/tmp").c_str(), 01777);
    // /lib, /lib64, /sbin: the same symlinks as on the host, or mount points.
    for (const char *dir : {"lib", "lib64", "lib32", "libx32", "sbin"}) {
        std::string host = std::string("/") + dir;
        struct stat st{};
        if (lstat(host.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = readlink(host.c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                (void)symlink(target, (root_ + host).c_str());
            }
        } else if (S_ISDIR(st.st_mode)) {
            (void)make_dirs(root_ + host);
        }
    }
    for (const char *dev : {"dev/null", "dev/zero", "dev/urandom"})
        write_file(std::string("/") + dev, "");
    (void)make_dirs(root_ + "/hostproc");
    (void)symlink("/hostproc/self", (root_ + "/proc/self").c_str());
    (void)symlink("/hostproc/thread-self", (root_ + "/proc/thread-self").c_str());
    (void)symlink("/proc/self/fd", (root_ + "/dev/fd").c_str());
    for (const char *f : {"hwid", "mcu_ver", "watchdog_time"})
        write_file(std::string("/proc/misc_vq0/") + f, "");

    // The device's own small /bin: busybox and its applets.
    const char *busybox = "/bin/busybox";
    if (!install(busybox, "/bin/busybox", 0755)) {
        error_ = "busybox not found (install Debian's busybox-static)";
        return;
    }
    FILE *list = popen("/bin/busybox --list", "r");
    if (list != nullptr) {
        char name[128];
        while (fgets(name, sizeof(name), list) != nullptr) {
            name[strcspn(name, "\n")] = '\0';
            if (name[0] != '\0' && strcmp(name, "busybox") != 0)
                (void)symlink("busybox", (root_ + "/bin/" + name).c_str());
        }
        pclose(list);
    }

    if (!options_.nand.empty()) {
        error_ = nand_create(root_, options_.nand, nand_library_path());
        if (!error_.empty())
            return;
    }
    if (options_.fast_clock) {
        error_ = clock_create(root_, clock_library_path());
        if (!error_.empty())
            return;
    }

    // syslog capture on the root's /dev/log.
    log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string log_path = root_ + "/dev/log";
    if (log_fd_ < 0 || log_path.size() >= sizeof(addr.sun_path)) {
        error_ = "syslog socket";
        return;
    }
    memcpy(addr.sun_path, log_path.c_str(), log_path.size() + 1);
    if (bind(log_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        error_ = std::string("bind ") + log_path + ": " + strerror(errno);
        return;
    }
    (void)chmod(log_path.c_str(), 0666);
    // A big receive buffer keeps bursts of lines from stalling the program.
    int rcvbuf = 4 << 20;
    (void)setsockopt(log_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    log_wake_fd_ = eventfd(0, EFD_CLOEXEC);
    log_thread_ = std::thread([this] { syslog_reader(); });

    if (!boot())
        return;
}

Sandbox::~Sandbox()
{
    kill_all();
    if (log_thread_.joinable()) {
        uint64_t one = 1;
        (void)write(log_wake_fd_, &one, sizeof(one));
        log_thread_.join();
    }
    if (log_fd_ >= 0)
        close(log_fd_);
    if (log_wake_fd_ >= 0)
        close(log_wake_fd_);
    if (!root_.empty() && getenv("UPGRADER_SANDBOX_KEEP") == nullptr)
        remove_tree(root_);
}

bool Sandbox::boot()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error_ = "socketpair";
        return false;
    }
    const bool as_root = geteuid() == 0;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    fflush(stdout);
    fflush(stderr);
    // The keeper process makes the namespaces and forks the init (PID 1 of
    // the new PID namespace); it then waits for the init and ends the same
    // way, so a reboot() inside shows here as a death by SIGHUP. SIGTERM
    // makes it end the init (see keeper_end_init).
    const pid_t owner = getpid();
    pid_t keeper = fork();
    if (keeper < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (keeper == 0) {
        close(sv[0]);
        const int ctl = sv[1];
        struct sigaction end_init{};
        end_init.sa_handler = keeper_end_init;
        sigemptyset(&end_init.sa_mask);
        (void)sigaction(SIGTERM, &end_init, nullptr);  // cannot fail for SIGTERM
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != owner)
            _exit(1);  // the owner died before its death could be signalled
        if (!as_root) {
            if (unshare(CLONE_NEWUSER) != 0)
                init_fail(ctl, "cannot create a user namespace (not root; unprivileged user "
                               "namespaces are disabled here: kernel.unprivileged_userns_clone, "
                               "user.max_user_namespaces)");
            (void)write_text("/proc/self/setgroups", "deny");
            if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                init_fail(ctl, "cannot write the user namespace's id maps");
        }
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID) != 0)
            init_fail(ctl, as_root ? "cannot create namespaces"
                                   : "cannot create namespaces inside the user namespace");
        // SIGTERM waits while the init's PID is not yet known to its handler.
        sigset_t term;
        sigset_t before_term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        (void)sigprocmask(SIG_BLOCK, &term, &before_term);
        pid_t init = fork();
        if (init < 0)
            init_fail(ctl, "fork init");
        if (init == 0) {
            (void)::signal(SIGTERM, SIG_DFL);
            (void)sigprocmask(SIG_SETMASK, &before_term, nullptr);
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            init_main(InitArgs{root_, ctl, options_.readonly_tmp});
        }
        g_keeper_init = init;
        (void)sigprocmask(SIG_SETMASK, &before_term, nullptr);
        send_msg(ctl, kInitPid, 0, init);
        close(ctl);
        int status = 0;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            ::signal(WTERMSIG(status), SIG_DFL);
            (void)raise(WTERMSIG(status));
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    close(sv[1]);
    ctl_fd_ = sv[0];
    init_pid_ = keeper;

    // The keeper's init PID and the init's ready come in either order: the
    // init may be set up before its parent has sent the PID.
    char reply[512];
    bool ready = false;
    while (!ready || ns_pid_ <= 0) {
        ssize_t n = recv(ctl_fd_, reply, sizeof(reply) - 1, 0);
        if (n == 9 && reply[0] == kInitPid) {
            memcpy(&ns_pid_, reply + 5, 4);
            continue;
        }
        if (n > 0 && reply[0] == kReady) {
            ready = true;
            continue;
        }
        if (n > 0) {
            reply[n] = '\0';
            error_ = std::string("sandbox: ") + (reply + 1);
        } else {
            error_ = "sandbox init died";
        }
        kill_all();
        return false;
    }
    if (options_.network_br0) {
        if (!as_root) {
            error_ = "network_br0 needs root (veth pairs are made in the host's namespace)";
            return false;
        }
        int n_veth = g_veth_counter.fetch_add(1) % 1000;
        char host[16], inner[16];
        snprintf(host, sizeof(host), "sb%07d%03dh", static_cast<int>(getpid() % 10000000), n_veth);
        snprintf(inner, sizeof(inner), "sb%07d%03ds", static_cast<int>(getpid() % 10000000), n_veth);
        const std::string ns = "nsenter -t " + std::to_string(ns_pid_) + " -n ";
        const std::string quiet = " >/dev/null 2>&1";
        bool ok = run_host(std::string("ip link add ") + host + " type veth peer name " + inner +
                           quiet) &&
                  run_host(std::string("ip link set ") + inner + " netns " +
                           std::to_string(ns_pid_) + quiet) &&
                  run_host(std::string("ip link set ") + host + " up" + quiet) &&
                  run_host(ns + "ip link add br0 type bridge" + quiet) &&
                  run_host(ns + "ip link set " + inner + " master br0" + quiet) &&
                  run_host(ns + "ip link set " + inner + " up" + quiet) &&
                  run_host(ns + "ip link set br0 up" + quiet);
        if (!ok) {
            error_ = "cannot set up br0 and its veth pair (is iproute2 installed?)";
            return false;
        }
        // The kernel brings carriers and bridge ports up asynchronously (link
        // watch, up to a second later); a frame sent before that is dropped.
        // Wait until br0 is up, its port forwards and the host end is up.
        if (!wait_for_output(ns + "ip -o link show br0", "state UP") ||
            !wait_for_output(ns + "ip -d -o link show " + inner, "state forwarding") ||
            !wait_for_output(std::string("ip -o link show ") + host, "state UP")) {
            error_ = "br0 and its veth pair did not come up";
            return false;
        }
        host_veth_ = host;
    }
    return true;
}

void Sandbox::kill_all()
{
    if (init_pid_ > 0 && !init_dead_) {
        // The keeper ends the init, reaps it and follows. The keeper is a
        // child of this process, so its PID is still its own until the wait
        // below; the init's may already belong to another process.
        (void)kill(init_pid_, SIGTERM);
        int status = 0;
        while (waitpid(init_pid_, &status, 0) < 0 && errno == EINTR) {
        }
        init_dead_ = true;
        init_status_ = status;
    }
    if (ctl_fd_ >= 0) {
        close(ctl_fd_);
        ctl_fd_ = -1;
    }
}

std::string Sandbox::host_path(const std::string &device_path) const
{
    if (device_path.empty() || device_path[0] != '/')
        return root_ + "/" + device_path;
    return root_ + device_path;
}

bool Sandbox::write_file(const std::string &device_path, const std::string &content, mode_t mode)
{
    std::string path = host_path(device_path);
    std::string dir = path.substr(0, path.rfind('/'));
    if (!make_dirs(dir))
        return false;
    // A link (such as a busybox applet) is replaced by the file, not followed.
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        (void)unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, content.data(), content.size());
    ok = (fchmod(fd, mode) == 0) && ok;
    close(fd);
    return ok;
}

std::string Sandbox::read_file(const std::string &device_path) const
{
    std::ifstream in(host_path(device_path), std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Sandbox::wait_for_file(const std::string &device_path, int timeout_s) const
{
    const std::string path = host_path(device_path);
    const std::string dir = path.substr(0, path.rfind('/'));
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0)
        return false;
    bool found = false;
    if (inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        // Checked after the watch is set, so a file made in between is not missed.
        while (!(found = access(path.c_str(), F_OK) == 0)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            struct pollfd p = {in, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
                char buf[4096];
                while (read(in, buf, sizeof(buf)) > 0) {
                }
            }
        }
    }
    close(in);
    return found;
}

bool Sandbox::exists(const std::string &device_path) const
{
    struct stat st{};
    return lstat(host_path(device_path).c_str(), &st) == 0;
}

bool Sandbox::install(const std::string &host_file, const std::string &device_path, mode_t mode)
{
    std::ifstream in(host_file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    return write_file(device_path, ss.str(), mode);
}

namespace {

double arrival_time()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Sandbox::drain_log_locked() const
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(log_fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        std::string raw(buf, static_cast<size_t>(n));
        SyslogLine line{-1, raw, arrival_time()};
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
    if (options_.fast_clock)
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
        for (const Proc &p : procs_) {
            if (p.id != id || !p.done)
                continue;
            if (WIFEXITED(p.status))
                return Outcome{Outcome::Exited, WEXITSTATUS(p.status)};
            if (WIFSIGNALED(p.status))
                return Outcome{Outcome::Signaled, WTERMSIG(p.status)};
            return Outcome{};
        }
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
