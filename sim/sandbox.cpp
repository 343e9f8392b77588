// The device sandbox (sim/sandbox.h): the device root's contents, its
// namespaces and mounts with the init inside, and the files of the root.
// The processes started in it and their outcomes are in sandbox_process.cpp.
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
#include <sys/sendfile.h>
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
        const int err = errno;
        error_ = access(busybox, R_OK) != 0
                     ? "busybox not found (install Debian's busybox-static)"
                     : "cannot copy busybox into the device root " + root_ + ": " + strerror(err);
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
        error_ = nand_create(root_, options_.nand, nand_library_path(), options_.nand_kept);
        if (!error_.empty())
            return;
    }
    if (options_.fast_clock || options_.record_clock) {
        error_ = clock_create(root_, clock_library_path(), options_.fast_clock);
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
    // The kernel's word on who sent each datagram (the clock library's
    // reports of sent messages among them).
    const int on = 1;
    (void)setsockopt(log_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));  // the senders' then unknown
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
        // Unique on the host: our PID alone is not (two test runs in PID
        // namespaces of their own share the host's network namespace and
        // its PIDs), so the root's random mkdtemp suffix goes in as well.
        // "sb", the suffix, 3 digits of a counter, 2 of the PID and h or s:
        // 14 characters, within the 15 of an interface name.
        const unsigned n_veth = static_cast<unsigned>(g_veth_counter.fetch_add(1)) % 1000u;
        const unsigned pid2 = static_cast<unsigned>(getpid()) % 100u;
        const std::string name = "sb" + root_.substr(root_.size() - 6) +
                                 std::to_string(1000u + n_veth).substr(1) +
                                 std::to_string(100u + pid2).substr(1);
        const std::string host = name + "h";
        const std::string inner = name + "s";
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
    // Copied by the kernel (copy_file_range; sendfile across file systems):
    // packages of hundreds of MiB go in without passing through this process.
    const int in = open(host_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {
    };
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            close(in);
        return false;
    }
    const std::string path = host_path(device_path);
    if (!make_dirs(path.substr(0, path.rfind('/')))) {
        close(in);
        return false;
    }
    // A link (such as a busybox applet) is replaced by the file, not followed.
    struct stat lst {
    };
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        (void)unlink(path.c_str());
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    bool ok = out >= 0;
    off_t left = st.st_size;
    bool kernel_copy = true;
    while (ok && left > 0) {
        ssize_t n = kernel_copy ? copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0)
                                : sendfile(out, in, nullptr, static_cast<size_t>(left));
        if (n < 0 && kernel_copy && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                     errno == EOPNOTSUPP)) {
            kernel_copy = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        left -= n > 0 ? n : 0;
    }
    ok = ok && fchmod(out, mode) == 0;
    if (out >= 0)
        ok = close(out) == 0 && ok;
    close(in);
    return ok;
}

}  // namespace sim
