#include "sim/sandbox_init.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace sim::detail {

namespace {

// Read-only bind of a host directory or file onto target.
bool bind_readonly(const char *source, const std::string &target)
{
    // The kernel ignores MS_RDONLY while a bind is being made, so the bind comes first and the
    // remount below makes it read-only.
    if (mount(source, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    struct statvfs vfs{};
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (statvfs(target.c_str(), &vfs) == 0) {
        // Flags that a user namespace may not drop must be kept on remount.
        if (vfs.f_flag & ST_NOSUID)
            flags |= MS_NOSUID;
        if (vfs.f_flag & ST_NODEV)
            flags |= MS_NODEV;
        if (vfs.f_flag & ST_NOEXEC)
            flags |= MS_NOEXEC;
    }
    return mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

void loopback_up()
{
    // A new network namespace starts with lo down. The socket is only a handle for the interface
    // ioctls, and a failure here leaves lo down without stopping the set-up.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", sizeof(ifr.ifr_name) - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        (void)ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

// qemu-user for the ARM programs of the cross builds.
struct ForeignArch {
    unsigned char elf_class;
    uint16_t machine;
    // Tried in order. Both lie under /usr, which the sandbox sees through the host's bind.
    const char *qemu[2];
};
const ForeignArch kForeignArchs[] = {
    {ELFCLASS32, EM_ARM, {"/usr/bin/qemu-arm", "/usr/bin/qemu-arm-static"}},
    {ELFCLASS64, EM_AARCH64, {"/usr/bin/qemu-aarch64", "/usr/bin/qemu-aarch64-static"}},
};

// Starts exe, a program that the kernel refused (ENOEXEC), through qemu-user
// when it is a little-endian ARM program and the kernel has no binfmt_misc
// entry for it; argv[0] reaches the program exactly as given. Returns (with
// errno set) only when it cannot.
void exec_foreign(const char *exe, const std::vector<char *> &argv, const std::vector<char *> &envp)
{
    // The caller prints errno after a return, so the ENOEXEC it came with must survive the open
    // and read here.
    const int saved = errno;
    unsigned char ident[EI_NIDENT + 4];  // e_ident, e_type, e_machine
    int fd = open(exe, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, ident, sizeof(ident));
    if (fd >= 0)
        close(fd);
    errno = saved;
    if (n != static_cast<ssize_t>(sizeof(ident)) || memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        ident[EI_DATA] != ELFDATA2LSB)
        return;
    // e_machine is stored low byte first: 0x28 0x00 gives 40 (EM_ARM), 0xB7 0x00 gives 183
    // (EM_AARCH64).
    const uint16_t machine = static_cast<uint16_t>(ident[EI_NIDENT + 2] | ident[EI_NIDENT + 3] << 8);
    for (const ForeignArch &arch : kForeignArchs) {
        if (arch.elf_class != ident[EI_CLASS] || arch.machine != machine)
            continue;
        for (const char *qemu : arch.qemu) {
            if (access(qemu, X_OK) != 0)
                continue;
            // For exe /app/prog with argv {"prog", "-v"} the command becomes: qemu -0 prog
            // /app/prog -v. The -0 option sets the argv[0] that the program sees.
            std::vector<char *> args = {const_cast<char *>(qemu), const_cast<char *>("-0"), argv[0]};
            // A preload library is the program's, not the emulator's (a
            // dynamically linked qemu would refuse it with a warning).
            std::vector<char *> env;
            for (char *e : envp) {
                if (e != nullptr && strncmp(e, "LD_PRELOAD=", 11) == 0) {
                    args.push_back(const_cast<char *>("-E"));
                    args.push_back(e);
                } else {
                    env.push_back(e);  // with its null
                }
            }
            args.push_back(const_cast<char *>(exe));
            args.insert(args.end(), argv.begin() + 1, argv.end());  // with its null
            execve(qemu, args.data(), env.data());
            // Reached only when execve failed; its errno is kept for the caller's message.
            return;
        }
    }
    errno = saved;
}

// The parent of every process of the namespace (its procfs at /hostproc),
// by PID; false when the procfs cannot be read.
bool process_parents(std::map<pid_t, pid_t> *parents)
{
    DIR *dir = opendir("/hostproc");
    if (dir == nullptr)
        return false;
    while (const struct dirent *e = readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        char path[300];  // a name of up to 255 bytes
        snprintf(path, sizeof(path), "/hostproc/%s/stat", e->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;  // it ended meanwhile
        char stat[512];
        const ssize_t n = read(fd, stat, sizeof(stat) - 1);
        close(fd);
        if (n <= 0)
            continue;
        stat[n] = '\0';
        // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses.
        const char *close_paren = strrchr(stat, ')');
        int ppid = 0;
        char state = 0;
        if (close_paren == nullptr || sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2)
            continue;
        (*parents)[static_cast<pid_t>(atoi(e->d_name))] = static_cast<pid_t>(ppid);
    }
    closedir(dir);
    return true;
}

// Every process of the namespace has ended but this init, the processes
// keep with everything they started, and processes whose parent is outside
// the namespace (code the host runs inside it) with theirs. A process whose
// parent cannot be found counts as running: when it ends, it is this init's
// to reap, and the question is asked again.
bool namespace_settled(const std::vector<pid_t> &keep)
{
    std::map<pid_t, pid_t> parents;
    if (!process_parents(&parents))
        return false;
    for (const auto &[pid, parent] : parents) {
        if (pid == 1)
            continue;
        pid_t at = pid;
        bool kept = false;
        for (int depth = 0; depth < 64 && !kept; ++depth) {
            if (std::find(keep.begin(), keep.end(), at) != keep.end()) {
                kept = true;
                break;
            }
            const auto up = parents.find(at);
            if (up == parents.end() || up->second == 1)
                break;  // the device's own
            if (up->second == 0) {
                kept = true;  // started from outside
                break;
            }
            at = up->second;
        }
        if (!kept)
            return false;
    }
    return true;
}

}  // namespace

// Fixed 9-byte layout: type at 0, id at 1 to 4, value at 5 to 8, in native byte order. The host's
// boot() reads the init's PID from offset 5, so both sides must change together.
void send_msg(int fd, char type, int id, int value)
{
    char buf[9];
    buf[0] = type;
    memcpy(buf + 1, &id, 4);
    memcpy(buf + 5, &value, 4);
    (void)send(fd, buf, sizeof(buf), MSG_NOSIGNAL);
}

// Call it directly after the failing call, while errno still belongs to it. boot() drops the first
// byte and shows the rest as the sandbox's error.
void init_fail(int ctl, const char *what)
{
    char msg[256];
    int n = snprintf(msg, sizeof(msg), "F%s: %s", what, strerror(errno));
    (void)send(ctl, msg, static_cast<size_t>(n), MSG_NOSIGNAL);
    _exit(1);
}

void init_main(const InitArgs &a)
{
    const int ctl = a.ctl_fd;

    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        init_fail(ctl, "make / private");
    if (mount(a.root.c_str(), a.root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        init_fail(ctl, "bind root");
    for (const char *dir : {"/usr", "/etc", "/lib", "/lib64", "/lib32", "/libx32", "/sbin"}) {
        struct stat st{};
        if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;  // absent, or a symlink recreated in the root
        if (!bind_readonly(dir, a.root + dir))
            init_fail(ctl, dir);
    }
    for (const char *dev : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
        if (mount(dev, (a.root + dev).c_str(), nullptr, MS_BIND, nullptr) != 0)
            init_fail(ctl, dev);
    }
    if (a.readonly_tmp && !bind_readonly((a.root + "/tmp").c_str(), a.root + "/tmp"))
        init_fail(ctl, "read-only /tmp");

    // A real procfs of the sandbox's PID namespace at /hostproc, reachable
    // from the plain /proc through self and thread-self only: the sanitizer
    // runtimes read /proc/self (environ, maps), busybox runs applets through
    // /proc/self/exe, and the board files stay plain files.
    if (mount("proc", (a.root + "/hostproc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
        init_fail(ctl, "mount /hostproc");

    if (chdir(a.root.c_str()) != 0)
        init_fail(ctl, "chdir root");
    if (syscall(SYS_pivot_root, ".", ".") != 0)
        init_fail(ctl, "pivot_root");
    if (umount2(".", MNT_DETACH) != 0)
        init_fail(ctl, "detach old root");
    if (chdir("/") != 0)
        init_fail(ctl, "chdir /");
    (void)sethostname("device", 6);
    loopback_up();

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd < 0)
        init_fail(ctl, "signalfd");

    struct Child {
        pid_t pid;
        int id;
    };
    std::vector<Child> children;
    // The host's question whether the namespace has settled (kSettle):
    // answered once, at once or after a later end of a process.
    int settle_request = 0;
    std::vector<int> settle_keep;
    auto answer_settle = [&] {
        if (settle_request == 0)
            return;
        std::vector<pid_t> keep;
        for (const Child &c : children)
            if (std::find(settle_keep.begin(), settle_keep.end(), c.id) != settle_keep.end())
                keep.push_back(c.pid);
        if (!namespace_settled(keep))
            return;
        send_msg(ctl, kSettle, settle_request, 0);
        settle_request = 0;
    };
    char ready = kReady;
    (void)send(ctl, &ready, 1, MSG_NOSIGNAL);

    std::vector<char> buf(1 << 20);
    for (;;) {
        struct pollfd fds[2] = {{ctl, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo si;
            (void)read(sfd, &si, sizeof(si));
            int status = 0;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                bool started = false;
                for (size_t i = 0; i < children.size(); ++i) {
                    if (children[i].pid == pid) {
                        send_msg(ctl, kExit, children[i].id, status);
                        children.erase(children.begin() + static_cast<long>(i));
                        started = true;
                        break;
                    }
                }
                if (!started)
                    send_msg(ctl, kOrphan, static_cast<int>(pid), status);
            }
            answer_settle();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(ctl, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            if (buf[0] == kSignal && n == 9) {
                int id, sig;
                memcpy(&id, &buf[1], 4);
                memcpy(&sig, &buf[5], 4);
                for (const Child &c : children)
                    if (c.id == id)
                        (void)kill(c.pid, sig);
                continue;
            }
            if (buf[0] == kSettle && n >= 9) {
                int request, count;
                memcpy(&request, &buf[1], 4);
                memcpy(&count, &buf[5], 4);
                if (count < 0 || n != 9 + 4 * static_cast<ssize_t>(count))
                    continue;
                settle_keep.assign(static_cast<size_t>(count), 0);
                if (count > 0)
                    memcpy(settle_keep.data(), &buf[9], 4 * static_cast<size_t>(count));
                settle_request = request;
                answer_settle();
                continue;
            }
            if (buf[0] != kSpawn || n < 13)
                continue;
            int id, argc, envc;
            memcpy(&id, &buf[1], 4);
            memcpy(&argc, &buf[5], 4);
            memcpy(&envc, &buf[9], 4);
            std::vector<char *> strings;
            char *p = &buf[13];
            char *end = buf.data() + n;
            while (p < end) {
                strings.push_back(p);
                p += strlen(p) + 1;
            }
            if (strings.size() != static_cast<size_t>(1 + argc + envc))
                continue;
            std::vector<char *> argv(strings.begin() + 1, strings.begin() + 1 + argc);
            argv.push_back(nullptr);
            std::vector<char *> envp(strings.begin() + 1 + argc, strings.end());
            envp.push_back(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                sigprocmask(SIG_UNBLOCK, &mask, nullptr);
                close(ctl);
                close(sfd);
                int null = open("/dev/null", O_RDONLY);
                if (null >= 0) {
                    dup2(null, 0);
                    close(null);
                }
                execve(strings[0], argv.data(), envp.data());
                if (errno == ENOEXEC)
                    exec_foreign(strings[0], argv, envp);
                fprintf(stderr, "sandbox: cannot execute %s: %s\n", strings[0], strerror(errno));
                _exit(127);
            }
            send_msg(ctl, kStarted, id, pid);
            if (pid > 0)
                children.push_back({pid, id});
            else
                send_msg(ctl, kExit, id, 127 << 8);
        }
    }
    // The host is gone: take everything in the namespace down.
    (void)kill(-1, SIGKILL);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
}

}  // namespace sim::detail
