// The simulated clock's preload library (see sim/sim_clock.h for what it
// does). Built without _FILE_OFFSET_BITS and _TIME_BITS, like the NAND
// simulator's library, so that each entry point has the C library's own
// name and types.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/sim_clock.h"

#if defined(_FILE_OFFSET_BITS) || defined(_TIME_BITS)
#error "clock_preload.cpp must be built without _FILE_OFFSET_BITS and _TIME_BITS"
#endif

using namespace simclock;

namespace {

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

constexpr int64_t NS = 1000000000;
constexpr int64_t FIRST_STEP_NS = 20000;   // the first real wait while others work
constexpr int64_t LAST_STEP_NS = 2000000;  // the longest
constexpr const char *PROC = "/hostproc";  // the sandbox's own procfs

struct Clock {
    bool tried;
    ClockState *state;  // null: the host's clock, nothing interposed
    clock_gettime_fn real_gettime;
    // The child this process started last and has not waited for since
    // (fork), 0 for none.
    std::atomic<pid_t> fresh_child;
};

// Static storage, so it is all zero before any constructor runs: not tried, no shared state.
Clock g;

// Runs from the constructor, but also from real_gettime and pause_until, because another library's
// constructor may ask for the time before this one has run. When the clock file cannot be opened
// or mapped, state stays null and offset() is 0.
void init()
{
    if (g.tried)
        return;
    // Set before the work, so a nested call returns at once and a failed attempt is not repeated.
    g.tried = true;
    // RTLD_NEXT finds the definition behind this library; a direct call would land in the
    // clock_gettime below.
    g.real_gettime = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    char path[64];
    strcpy(path, CLOCK_DIR);
    strcat(path, "/clock");
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC));
    if (fd < 0)
        return;
    // MAP_SHARED makes the offset and the slots common to the processes that map this file. The
    // mapping outlives the descriptor closed next.
    void *p = mmap(nullptr, sizeof(ClockState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    (void)syscall(SYS_close, fd);
    if (p != MAP_FAILED)
        g.state = static_cast<ClockState *>(p);
}

__attribute__((constructor)) void clock_init() { init(); }

// The host's time, without the offset. Falls back to the system call when dlsym found no next
// definition.
int real_gettime(clockid_t clk, struct timespec *ts)
{
    init();
    if (g.real_gettime != nullptr)
        return g.real_gettime(clk, ts);
    return static_cast<int>(syscall(SYS_clock_gettime, clk, ts));
}

int64_t to_ns(const struct timespec &ts) { return int64_t{ts.tv_sec} * NS + ts.tv_nsec; }

// Expects ns >= 0, since the remainder of a negative value would give a negative tv_nsec.
// 1500000000 becomes 1 s and 500000000 ns.
struct timespec from_ns(int64_t ns)
{
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NS);
    ts.tv_nsec = static_cast<long>(ns % NS);
    return ts;
}

int64_t real_ns(clockid_t clk)
{
    // Zeroed, so a failed read counts as time 0 and not as garbage.
    struct timespec ts{};
    (void)real_gettime(clk, &ts);
    return to_ns(ts);
}

// The clocks that follow elapsed time move by the same offset and so stay in step with each other.
// Others, such as the CPU-time clocks, measure work done, to which a skipped pause adds nothing.
bool shifted(clockid_t clk)
{
    switch (clk) {
    case CLOCK_REALTIME:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_TAI:
        return true;
    default:
        return false;
    }
}

// The code here only ever raises the offset, so it never turns device time back.
int64_t offset() { return g.state != nullptr ? g.state->offset_ns.load() : 0; }

int64_t device_ns(clockid_t clk) { return real_ns(clk) + offset(); }

bool fast() { return g.state != nullptr && g.state->fast.load() != 0; }

// A report line under construction (no stdio: pauses may be asked for in a
// signal handler).
struct Line {
    char text[512];
    size_t len = 0;

    void add(const char *s)
    {
        for (; *s != '\0' && len < sizeof(text); ++s)
            text[len++] = *s;
    }
    void add(int64_t v)
    {
        char digits[24];
        int k = 0;
        uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u > 0);
        if (v < 0)
            add("-");
        while (k > 0 && len < sizeof(text))
            text[len++] = digits[--k];
    }
    void hex(const unsigned char *p, size_t n)
    {
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < n && len + 2 <= sizeof(text); ++i) {
            text[len++] = digits[p[i] >> 4];
            text[len++] = digits[p[i] & 15];
        }
    }
};

// Sends one report (REPORT_PREFIX and line) to the sandbox's /dev/log. The
// syslog capture reads it in line with the program's own log lines: a
// datagram joins the receiver's queue during the call that sends it, so the
// queue holds the lines and reports of every process in the order of their
// calls. It blocks, as syslog() does, while the queue is full.
void report(const Line &line)
{
    const int saved = errno;
    const int fd = static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd >= 0) {
        struct sockaddr_un to{};
        to.sun_family = AF_UNIX;
        strcpy(to.sun_path, LOG_SOCKET);
        (void)syscall(SYS_sendto, fd, line.text, line.len, MSG_NOSIGNAL, &to, sizeof(to));
        (void)syscall(SYS_close, fd);
    }
    errno = saved;
}

// The program asked for a pause of ns.
void report_pause(int64_t ns)
{
    if (g.state == nullptr || ns <= 0)
        return;
    Line l;
    l.add(REPORT_PREFIX);
    l.add(" pause ");
    l.add(ns);
    report(l);
}

// A pause passed at once: the device clock now runs offset_ns ahead.
void report_offset(int64_t offset_ns)
{
    Line l;
    l.add(REPORT_PREFIX);
    l.add(" offset ");
    l.add(offset_ns);
    report(l);
}

// A real wait of ns on the host's clock; false when a signal cut it short.
bool real_step(int64_t ns)
{
    const struct timespec ts = from_ns(ns);
    // The raw call bypasses the clock_nanosleep below, which would lead back into pause_until.
    return syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &ts, nullptr) == 0;
}

// Does a single read and adds no NUL; the caller leaves room for one. Returns the byte count, or
// -1 when opening or reading fails.
long read_at(int dirfd, const char *name, char *buf, size_t size)
{
    const int fd = static_cast<int>(syscall(SYS_openat, dirfd, name, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return -1;
    const long n = syscall(SYS_read, fd, buf, size);
    (void)syscall(SYS_close, fd);
    return n;
}

// Calls fn(name) for every numeric entry of directory fd; false when it
// cannot be read or fn says stop.
template <typename F>
bool each_number(int fd, F fn)
{
    // Aligned for the 64-bit fields of the entries, which are read in place.
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            // The record layout of getdents64. The name runs on past its declared single character
            // up to a NUL, and reclen, which covers it and the padding, leads to the next record.
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto *e = reinterpret_cast<const Entry *>(buf + at);
            at += e->reclen;
            // The first character decides: process and thread ids do not begin with 0, and the
            // other names in these directories do not begin with a digit.
            if (e->name[0] >= '1' && e->name[0] <= '9' && !fn(e->name))
                return false;
        }
    }
}

// Covers a thread inside pause_until that is on the processor between two real steps: procfs shows
// it as running although it is only waiting. Needs a non-null g.state.
bool in_pause(int32_t tid)
{
    for (ClockSlot &s : g.state->slot)
        if (s.tid.load() == tid)
            return true;
    return false;
}

// Every thread of the sandbox but the caller is asleep or in a pause.
bool others_idle(int32_t self)
{
    const int proc = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, PROC, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without a process list nobody can be shown to be idle, so the caller goes on with real
    // waits.
    if (proc < 0)
        return false;
    const bool idle = each_number(proc, [&](const char *pid) {
        char path[64];
        strcpy(path, pid);
        strcat(path, "/task");
        const int task = static_cast<int>(
            syscall(SYS_openat, proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (task < 0)
            return true;  // it ended meanwhile
        const bool ok = each_number(task, [&](const char *tid) {
            const int32_t t = static_cast<int32_t>(strtol(tid, nullptr, 10));
            // The caller is running while it looks, so counting it would make the answer false
            // every time.
            if (t == self)
                return true;
            char file[64];
            strcpy(file, tid);
            strcat(file, "/stat");
            char stat[512];
            const long n = read_at(task, file, stat, sizeof(stat) - 1);
            // The thread ended between the listing and the read, so it holds nothing up.
            if (n <= 0)
                return true;
            stat[n] = '\0';
            // The state letter follows the thread name, which stands in parentheses and may
            // contain spaces and parentheses itself. Searching for the last one finds S in "12 (a)
            // b) S 1". A line that does not parse counts as running.
            const char *close = strrchr(stat, ')');
            const char state = close != nullptr && close[1] == ' ' ? close[2] : 'R';
            // R is running and D is an uninterruptible wait, usually for a device: both mean work
            // under way that must not see the clock jump. The remaining states count as idle.
            return (state != 'R' && state != 'D') || in_pause(t);
        });
        (void)syscall(SYS_close, task);
        return ok;
    });
    (void)syscall(SYS_close, proc);
    return idle;
}

// The earliest end of the other pauses in progress (INT64_MAX: none).
int64_t earliest_other(const ClockSlot *mine)
{
    int64_t min = INT64_MAX;
    for (const ClockSlot &s : g.state->slot) {
        const int32_t tid = s.tid.load();
        if (&s == mine || tid == 0)
            continue;
        char path[32];
        strcpy(path, PROC);
        strcat(path, "/");
        char num[12];
        // Digits are filled in from the end: for tid 407, '7', '0' and '4' go to num[10], num[9]
        // and num[8], and num + k is then "407".
        int k = 11;
        num[k] = '\0';
        for (int32_t v = tid; v > 0 && k > 0; v /= 10)
            num[--k] = static_cast<char>('0' + v % 10);
        // Procfs resolves a thread id in this place too, although its listing shows only process
        // ids.
        strcat(path, num + k);
        // A thread that is gone (the power cut's SIGKILL) keeps no pause.
        if (syscall(SYS_faccessat, AT_FDCWD, path, F_OK) != 0)
            continue;
        const int64_t w = s.wake_ns.load();
        if (w < min)
            min = w;
    }
    return min;
}

// Pauses until the monotonic device time reaches until_ns, a pause of
// asked_ns that the program asked for. Returns the
// nanoseconds left when a signal cut it short, else 0. On the host's clock
// (no clock, or one that is not fast) it is a plain wait; the pause is
// reported either way.
int64_t pause_until(int64_t until_ns, int64_t asked_ns)
{
    init();
    report_pause(asked_ns);
    if (!fast()) {
        for (int64_t left = until_ns - device_ns(CLOCK_MONOTONIC); left > 0;
             left = until_ns - device_ns(CLOCK_MONOTONIC))
            if (!real_step(left))
                return until_ns - device_ns(CLOCK_MONOTONIC);
        return 0;
    }
    const int32_t self = static_cast<int32_t>(syscall(SYS_gettid));
    ClockSlot *mine = nullptr;
    for (ClockSlot &s : g.state->slot) {
        int32_t free = 0;
        if (s.tid.compare_exchange_strong(free, self)) {
            mine = &s;
            break;
        }
    }
    if (mine != nullptr)
        mine->wake_ns.store(until_ns);
    int64_t step = FIRST_STEP_NS;
    bool waited = false;
    int64_t left = 0;
    for (;;) {
        const int64_t now = device_ns(CLOCK_MONOTONIC);
        if (now >= until_ns)
            break;
        if (mine != nullptr && until_ns <= earliest_other(mine) && others_idle(self)) {
            // Nothing else can happen before the pause ends: let the time pass.
            int64_t off = g.state->offset_ns.load();
            const int64_t want = until_ns - real_ns(CLOCK_MONOTONIC);
            while (want > off && !g.state->offset_ns.compare_exchange_weak(off, want)) {
            }
            report_offset(g.state->offset_ns.load());
            if (!waited)
                g.state->skipped.fetch_add(1);
            break;
        }
        waited = true;
        const int64_t chunk = until_ns - now < step ? until_ns - now : step;
        if (!real_step(chunk)) {
            left = until_ns - device_ns(CLOCK_MONOTONIC);
            break;
        }
        step = step * 2 < LAST_STEP_NS ? step * 2 : LAST_STEP_NS;
    }
    if (waited && left <= 0)
        g.state->waited.fetch_add(1);
    if (mine != nullptr)
        mine->tid.store(0);
    return left > 0 ? left : 0;
}

int64_t pause_for(int64_t ns) { return pause_until(device_ns(CLOCK_MONOTONIC) + ns, ns); }

// Turns the time left into the -1 and EINTR convention; callers without a remainder to fill pass a
// null rem.
int interrupted(int64_t left, struct timespec *rem)
{
    if (left <= 0)
        return 0;
    if (rem != nullptr)
        *rem = from_ns(left);
    errno = EINTR;
    return -1;
}

// poll ignores negative descriptors, so an array holding nothing else waits for the time-out
// alone.
bool no_descriptor(const struct pollfd *fds, nfds_t n)
{
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].fd >= 0)
            return false;
    return true;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clk, struct timespec *ts)
{
    const int r = real_gettime(clk, ts);
    if (r == 0 && shifted(clk))
        *ts = from_ns(to_ns(*ts) + offset());
    return r;
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz)
{
    if (tz != nullptr)
        memset(tz, 0, 2 * sizeof(int));  // struct timezone: no zone, as the kernel says
    const int64_t ns = device_ns(CLOCK_REALTIME);
    tv->tv_sec = static_cast<time_t>(ns / NS);
    // The remainder is taken before the division: 1500000999 ns gives 1 s and 500000 us.
    tv->tv_usec = static_cast<suseconds_t>(ns % NS / 1000);
    return 0;
}

time_t time(time_t *out)
{
    const time_t t = static_cast<time_t>(device_ns(CLOCK_REALTIME) / NS);
    if (out != nullptr)
        *out = t;
    return t;
}

unsigned int sleep(unsigned int seconds)
{
    const int64_t left = pause_for(int64_t{seconds} * NS);
    // Rounded up, so that an interrupted sleep with 0.3 s left returns 1 and not the 0 of a
    // completed one.
    return static_cast<unsigned>((left + NS - 1) / NS);
}

int usleep(useconds_t usec)
{
    return interrupted(pause_for(int64_t{usec} * 1000), nullptr);
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    // The pause does not hand req to the kernel, so the kernel's argument checks are made here.
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= NS || req->tv_sec < 0) {
        errno = req == nullptr ? EFAULT : EINVAL;
        return -1;
    }
    return interrupted(pause_for(to_ns(*req)), rem);
}

int clock_nanosleep(clockid_t clk, int flags, const struct timespec *req, struct timespec *rem)
{
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= NS)
        return req == nullptr ? EFAULT : EINVAL;
    if (!shifted(clk)) {
        const int r = static_cast<int>(syscall(SYS_clock_nanosleep, clk, flags, req, rem));
        return r == 0 ? 0 : errno;
    }
    // A time to wake at is a pause of what is left until then.
    const int64_t ns = (flags & TIMER_ABSTIME) != 0 ? to_ns(*req) - device_ns(clk) : to_ns(*req);
    const int64_t left = pause_until(device_ns(CLOCK_MONOTONIC) + ns, ns);
    if (left <= 0)
        return 0;
    if (rem != nullptr && (flags & TIMER_ABSTIME) == 0)
        *rem = from_ns(left);
    return EINTR;
}

// poll, ppoll, select and pselect that wait on no descriptor (and with no
// signal mask) are pauses. A wait on descriptors is not: what ends it is
// another process. (The C library declares
// poll's array write-only; its fd and events are read, as the kernel does.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    if (timeout_ms > 0 && (n == 0 || no_descriptor(fds, n))) {
        for (nfds_t i = 0; i < n; ++i)
            fds[i].revents = 0;
        return interrupted(pause_for(int64_t{timeout_ms} * 1000000), nullptr);
    }
    using poll_fn = int (*)(struct pollfd *, nfds_t, int);
    static poll_fn next = reinterpret_cast<poll_fn>(dlsym(RTLD_NEXT, "poll"));
    return next(fds, n, timeout_ms);
}
#pragma GCC diagnostic pop

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    if (tv != nullptr && (n == 0 || (r == nullptr && w == nullptr && e == nullptr))) {
        const int64_t ns = int64_t{tv->tv_sec} * NS + int64_t{tv->tv_usec} * 1000;
        const int64_t left = ns > 0 ? pause_for(ns) : 0;
        tv->tv_sec = static_cast<time_t>(left / NS);
        tv->tv_usec = static_cast<suseconds_t>(left % NS / 1000);
        return interrupted(left, nullptr);
    }
    using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    static select_fn next = reinterpret_cast<select_fn>(dlsym(RTLD_NEXT, "select"));
    return next(n, r, w, e, tv);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *tmo, const sigset_t *mask)
{
    if (tmo != nullptr && mask == nullptr && (n == 0 || no_descriptor(fds, n)) &&
        tmo->tv_nsec >= 0 && tmo->tv_nsec < NS && to_ns(*tmo) > 0) {
        for (nfds_t i = 0; i < n; ++i)
            fds[i].revents = 0;
        return interrupted(pause_for(to_ns(*tmo)), nullptr);
    }
    using ppoll_fn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static ppoll_fn next = reinterpret_cast<ppoll_fn>(dlsym(RTLD_NEXT, "ppoll"));
    return next(fds, n, tmo, mask);
}
#pragma GCC diagnostic pop

int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *tmo,
            const sigset_t *mask)
{
    if (tmo != nullptr && mask == nullptr && (n == 0 || (r == nullptr && w == nullptr && e == nullptr)) &&
        tmo->tv_nsec >= 0 && tmo->tv_nsec < NS && to_ns(*tmo) > 0)
        return interrupted(pause_for(to_ns(*tmo)), nullptr);
    using pselect_fn =
        int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *);
    static pselect_fn next = reinterpret_cast<pselect_fn>(dlsym(RTLD_NEXT, "pselect"));
    return next(n, r, w, e, tmo, mask);
}

// A new child has not ended when its parent first looks. On the device a
// parent that polls the child it just started (waitpid with WNOHANG, as a
// command run with a time limit is polled every second) always finds it
// running: starting a shell takes longer than the parent's next few calls.
// On a loaded host the parent may lose its processor between the fork and
// the poll for as long as the whole child takes, and then would pause once
// less. So the first poll of a new child before any wait for it says it
// runs, and the next poll (after the parent's pause) sees it as it is.
pid_t fork(void)
{
    using fork_fn = pid_t (*)();
    static fork_fn next = reinterpret_cast<fork_fn>(dlsym(RTLD_NEXT, "fork"));
    const pid_t pid = next();
    if (pid > 0)
        g.fresh_child.store(pid);
    else if (pid == 0)
        g.fresh_child.store(0);
    return pid;
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    init();
    pid_t fresh = pid;
    if (pid > 0 && g.fresh_child.compare_exchange_strong(fresh, 0) && g.state != nullptr &&
        (options & WNOHANG) != 0)
        return 0;
    using waitpid_fn = pid_t (*)(pid_t, int *, int);
    static waitpid_fn next = reinterpret_cast<waitpid_fn>(dlsym(RTLD_NEXT, "waitpid"));
    return next(pid, status, options);
}

// Every message a program sends on a connected socket (the device's IPC:
// one message per connection) is reported with the device time it was sent
// at, its first bytes and the address of its receiver: the sending
// program's own record of what it sent, whoever reads it.
ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    using send_fn = ssize_t (*)(int, const void *, size_t, int);
    static send_fn next = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
    const ssize_t sent = next(fd, buf, len, flags);
    init();
    if (sent <= 0 || g.state == nullptr)
        return sent;
    const int saved = errno;
    struct sockaddr_un peer{};
    socklen_t size = sizeof(peer);
    if (syscall(SYS_getpeername, fd, &peer, &size) == 0 && peer.sun_family == AF_UNIX &&
        size > offsetof(struct sockaddr_un, sun_path) && peer.sun_path[0] == '/' &&
        strcmp(peer.sun_path, LOG_SOCKET) != 0) {
        peer.sun_path[sizeof(peer.sun_path) - 1] = '\0';
        Line l;
        l.add(REPORT_PREFIX);
        l.add(" send ");
        l.add(device_ns(CLOCK_REALTIME));
        l.add(" ");
        l.hex(static_cast<const unsigned char *>(buf),
              static_cast<size_t>(sent) < SENT_BYTES ? static_cast<size_t>(sent) : SENT_BYTES);
        l.add(" ");
        l.add(peer.sun_path);
        report(l);
    }
    errno = saved;
    return sent;
}

}  // extern "C"

#if defined(__arm__)
// 32-bit ARM: programs built with 64-bit time call these instead (glibc's
// time64 entry points); sleep, usleep, poll and send have no such variant.
namespace {

// The 16-byte layout of glibc's 64-bit time on little-endian 32-bit ARM, with filler behind the
// 32-bit nanoseconds.
struct Timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

struct Timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

int64_t ns_of(const Timespec64 &ts) { return ts.tv_sec * NS + ts.tv_nsec; }

Timespec64 ts64_of(int64_t ns)
{
    return Timespec64{ns / NS, static_cast<int32_t>(ns % NS), 0};
}

}  // namespace

extern "C" {

int __clock_gettime64(clockid_t clk, Timespec64 *ts);
int __gettimeofday64(Timeval64 *tv, void *tz);
int64_t __time64(int64_t *out);
int __nanosleep64(const Timespec64 *req, Timespec64 *rem);
int __clock_nanosleep_time64(clockid_t clk, int flags, const Timespec64 *req, Timespec64 *rem);
int __select64(int n, fd_set *r, fd_set *w, fd_set *e, Timeval64 *tv);
int __pselect64(int n, fd_set *r, fd_set *w, fd_set *e, const Timespec64 *tmo, const sigset_t *mask);
int __ppoll64(struct pollfd *fds, nfds_t n, const Timespec64 *tmo, const sigset_t *mask);

int __clock_gettime64(clockid_t clk, Timespec64 *ts)
{
    using fn = int (*)(clockid_t, Timespec64 *);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__clock_gettime64"));
    // A C library without 64-bit time entry points has no such symbol.
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int r = next(clk, ts);
    if (r == 0 && shifted(clk))
        *ts = ts64_of(ns_of(*ts) + offset());
    return r;
}

int __gettimeofday64(Timeval64 *tv, void *tz)
{
    if (tz != nullptr)
        memset(tz, 0, 2 * sizeof(int));
    if (tv != nullptr) {
        const int64_t ns = device_ns(CLOCK_REALTIME);
        tv->tv_sec = ns / NS;
        tv->tv_usec = ns % NS / 1000;
    }
    return 0;
}

int64_t __time64(int64_t *out)
{
    const int64_t t = device_ns(CLOCK_REALTIME) / NS;
    if (out != nullptr)
        *out = t;
    return t;
}

// Follows nanosleep, but cannot end in interrupted(), which writes a struct timespec and not this
// wider layout.
int __nanosleep64(const Timespec64 *req, Timespec64 *rem)
{
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= NS || req->tv_sec < 0) {
        errno = req == nullptr ? EFAULT : EINVAL;
        return -1;
    }
    const int64_t left = pause_for(ns_of(*req));
    if (left <= 0)
        return 0;
    if (rem != nullptr)
        *rem = ts64_of(left);
    errno = EINTR;
    return -1;
}

int __clock_nanosleep_time64(clockid_t clk, int flags, const Timespec64 *req, Timespec64 *rem)
{
    if (req == nullptr || req->tv_nsec < 0 || req->tv_nsec >= NS)
        return req == nullptr ? EFAULT : EINVAL;
    if (!shifted(clk)) {
        using fn = int (*)(clockid_t, int, const Timespec64 *, Timespec64 *);
        static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__clock_nanosleep_time64"));
        return next != nullptr ? next(clk, flags, req, rem) : ENOSYS;
    }
    const int64_t ns = (flags & TIMER_ABSTIME) != 0 ? ns_of(*req) - device_ns(clk) : ns_of(*req);
    const int64_t left = pause_until(device_ns(CLOCK_MONOTONIC) + ns, ns);
    if (left <= 0)
        return 0;
    if (rem != nullptr && (flags & TIMER_ABSTIME) == 0)
        *rem = ts64_of(left);
    return EINTR;
}

int __select64(int n, fd_set *r, fd_set *w, fd_set *e, Timeval64 *tv)
{
    if (tv != nullptr && (n == 0 || (r == nullptr && w == nullptr && e == nullptr))) {
        const int64_t ns = tv->tv_sec * NS + tv->tv_usec * 1000;
        const int64_t left = ns > 0 ? pause_for(ns) : 0;
        tv->tv_sec = left / NS;
        tv->tv_usec = left % NS / 1000;
        return interrupted(left, nullptr);
    }
    using fn = int (*)(int, fd_set *, fd_set *, fd_set *, Timeval64 *);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__select64"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(n, r, w, e, tv);
}

int __pselect64(int n, fd_set *r, fd_set *w, fd_set *e, const Timespec64 *tmo, const sigset_t *mask)
{
    if (tmo != nullptr && mask == nullptr && (n == 0 || (r == nullptr && w == nullptr && e == nullptr)) &&
        tmo->tv_nsec >= 0 && tmo->tv_nsec < NS && ns_of(*tmo) > 0)
        return interrupted(pause_for(ns_of(*tmo)), nullptr);
    using fn = int (*)(int, fd_set *, fd_set *, fd_set *, const Timespec64 *, const sigset_t *);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__pselect64"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(n, r, w, e, tmo, mask);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int __ppoll64(struct pollfd *fds, nfds_t n, const Timespec64 *tmo, const sigset_t *mask)
{
    if (tmo != nullptr && mask == nullptr && (n == 0 || no_descriptor(fds, n)) &&
        tmo->tv_nsec >= 0 && tmo->tv_nsec < NS && ns_of(*tmo) > 0) {
        for (nfds_t i = 0; i < n; ++i)
            fds[i].revents = 0;
        return interrupted(pause_for(ns_of(*tmo)), nullptr);
    }
    using fn = int (*)(struct pollfd *, nfds_t, const Timespec64 *, const sigset_t *);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__ppoll64"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fds, n, tmo, mask);
}
#pragma GCC diagnostic pop

}  // extern "C"
#endif
