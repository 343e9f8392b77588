// The NAND simulator's preload library (see sim/nand_sim.h for what it
// answers). It interposes the C library's read, write, pread, pwrite, lseek,
// ioctl and stat entry points; a descriptor or path that is not one of the
// simulated devices goes to the next definition (the C library) unchanged.
//
// This file is built without _FILE_OFFSET_BITS and _TIME_BITS, so that
// every entry point can be defined under its own symbol name with the types
// its callers use: a program built with 64-bit offsets and time calls
// lseek64, pread64 and, on 32-bit ARM, __ioctl_time64 and __stat64_time64.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/nand_sim.h"

#if defined(_FILE_OFFSET_BITS) || defined(_TIME_BITS)
#error "nand_preload.cpp must be built without _FILE_OFFSET_BITS and _TIME_BITS"
#endif

using namespace nandsim;

namespace {

using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using pread_fn = ssize_t (*)(int, void *, size_t, off64_t);
using pwrite_fn = ssize_t (*)(int, const void *, size_t, off64_t);
using lseek_fn = off64_t (*)(int, off64_t, int);
using ioctl_fn = int (*)(int, unsigned long, ...);

template <typename F>
F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Plain syscalls for the library's own files and checks: they never come
// back into this library.
long sys_statx(int dirfd, const char *path, int flags, struct statx *out)
{
    return syscall(SYS_statx, dirfd, path, flags, STATX_BASIC_STATS, out);
}

int sys_open(const char *path, int flags, mode_t mode = 0)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}

void sys_close(int fd) { (void)syscall(SYS_close, fd); }

// The library's own descriptors sit at 1000 and above, out of the way of the
// lowest free numbers that a program's opens take; one that the program has
// closed gives EBADF and is opened again (no check per operation).
int own_fd(const char *path, int flags)
{
    const int fd = sys_open(path, flags);
    if (fd < 0)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 1000);
    if (high < 0)
        return fd;
    sys_close(fd);
    return high;
}

struct FileId {
    uint32_t major, minor;
    uint64_t ino;
    bool valid;
    bool operator==(const FileId &o) const
    {
        return valid && o.valid && major == o.major && minor == o.minor && ino == o.ino;
    }
};

FileId id_of(const struct statx &st)
{
    return FileId{st.stx_dev_major, st.stx_dev_minor, st.stx_ino, true};
}

FileId id_of_path(const char *path)
{
    struct statx st{};
    if (sys_statx(AT_FDCWD, path, 0, &st) != 0)
        return FileId{};
    return id_of(st);
}

struct Dev {
    NandDevice d;
    FileId char_id;   // /dev/mtdN
    FileId block_id;  // /dev/mtdblockN
    int img_fd;
    uint8_t *state;  // blocks bytes, then pages bytes (shared)
    char *map;       // blocks characters and a newline (shared)
};

struct Sim {
    bool active;
    int count;
    Dev dev[NAND_MAX_DEVICES];
    char log_path[64];
    uint32_t *calls;  // ops.count (shared), null when there is none
    uint64_t cut_at;
    uint64_t cut_seed;
    int log_fd;
    read_fn read;
    write_fn write;
    pread_fn pread64;
    pwrite_fn pwrite64;
    lseek_fn lseek64;
    ioctl_fn ioctl;
};

Sim g;

uint8_t g_ff[NAND_DEFAULT_ERASESIZE];  // one erase of the usual size in one write

const char *errno_name(int e)
{
    switch (e) {
    case EIO:
        return "EIO";
    case EINVAL:
        return "EINVAL";
    case ENOSPC:
        return "ENOSPC";
    case EBADF:
        return "EBADF";
    case EFAULT:
        return "EFAULT";
    case EROFS:
        return "EROFS";
    default:
        return "E?";
    }
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    char line[192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof(line)) - 2)
        n = static_cast<int>(sizeof(line)) - 2;
    line[n++] = '\n';
    if (g.log_fd < 0)
        g.log_fd = own_fd(g.log_path, O_WRONLY | O_APPEND);
    if (syscall(SYS_write, g.log_fd, line, static_cast<size_t>(n)) < 0 && errno == EBADF) {
        g.log_fd = own_fd(g.log_path, O_WRONLY | O_APPEND);
        (void)syscall(SYS_write, g.log_fd, line, static_cast<size_t>(n));
    }
}

void *map_shared(const char *path, size_t len)
{
    int fd = sys_open(path, O_RDWR);
    if (fd < 0)
        return nullptr;
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    sys_close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

void fail_init(const char *what)
{
    char msg[320];
    int n = snprintf(msg, sizeof(msg), "nandsim: %s; no device is simulated\n", what);
    if (n > 0)
        (void)syscall(SYS_write, 2, msg, static_cast<size_t>(n));
    g.active = false;
}

__attribute__((constructor)) void nandsim_init()
{
    g.read = next_fn<read_fn>("read");
    g.write = next_fn<write_fn>("write");
    g.pread64 = next_fn<pread_fn>("pread64");
    g.pwrite64 = next_fn<pwrite_fn>("pwrite64");
    g.lseek64 = next_fn<lseek_fn>("lseek64");
    g.ioctl = next_fn<ioctl_fn>("ioctl");
    memset(g_ff, 0xFF, sizeof(g_ff));

    char path[96];
    snprintf(path, sizeof(path), "%s/devices", NAND_DIR);
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return;  // not a device root with simulated flash
    static char text[16384];
    ssize_t len = syscall(SYS_read, fd, text, sizeof(text));
    sys_close(fd);
    static NandDescription desc;
    char error[160];
    if (len < 0 || nand_parse(text, static_cast<size_t>(len), &desc, error, sizeof(error)) != 0) {
        fail_init(len < 0 ? "cannot read the description" : error);
        return;
    }
    snprintf(g.log_path, sizeof(g.log_path), "%s/ops.log", NAND_DIR);
    g.log_fd = -1;
    for (int i = 0; i < desc.count; ++i) {
        Dev &v = g.dev[i];
        v.d = desc.dev[i];
        const uint32_t blocks = v.d.blocks();
        const size_t pages = static_cast<size_t>(blocks) * v.d.subpages_per_block();
        snprintf(path, sizeof(path), "/dev/mtd%d", v.d.num);
        v.char_id = id_of_path(path);
        snprintf(path, sizeof(path), "/dev/mtdblock%d", v.d.num);
        v.block_id = id_of_path(path);
        snprintf(path, sizeof(path), "%s/mtd%d.img", NAND_DIR, v.d.num);
        v.img_fd = own_fd(path, O_RDWR);
        snprintf(path, sizeof(path), "%s/mtd%d.state", NAND_DIR, v.d.num);
        v.state = static_cast<uint8_t *>(map_shared(path, blocks + pages));
        snprintf(path, sizeof(path), "%s/mtd%d.map", NAND_DIR, v.d.num);
        v.map = static_cast<char *>(map_shared(path, blocks + 1));
        if (!v.char_id.valid || v.img_fd < 0 || v.state == nullptr || v.map == nullptr) {
            snprintf(error, sizeof(error), "the files of mtd%d are incomplete", v.d.num);
            fail_init(error);
            return;
        }
    }
    snprintf(path, sizeof(path), "%s/ops.count", NAND_DIR);
    g.calls = static_cast<uint32_t *>(map_shared(path, sizeof(uint32_t)));
    g.cut_at = desc.cut_at;
    g.cut_seed = desc.cut_seed;
    if (g.cut_at != 0 && g.calls == nullptr) {
        fail_init("a power cut needs the operation count ops.count");
        return;
    }
    g.count = desc.count;
    g.active = g.read != nullptr && g.write != nullptr && g.pread64 != nullptr &&
               g.pwrite64 != nullptr && g.lseek64 != nullptr && g.ioctl != nullptr;
}

// The simulated device behind a file identity, and whether it is the block
// device.
Dev *dev_of(const FileId &id, bool *block)
{
    for (int i = 0; i < g.count; ++i) {
        if (g.dev[i].char_id == id) {
            *block = false;
            return &g.dev[i];
        }
        if (g.dev[i].block_id == id) {
            *block = true;
            return &g.dev[i];
        }
    }
    return nullptr;
}

Dev *dev_of_fd(int fd, bool *block)
{
    if (!g.active || fd < 0)
        return nullptr;
    struct statx st{};
    if (sys_statx(fd, "", AT_EMPTY_PATH, &st) != 0)
        return nullptr;
    return dev_of(id_of(st), block);
}

// The backing image, read and written through the library's own descriptor
// (opened again when the program has closed it).
void reopen_img(Dev &v)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/mtd%d.img", NAND_DIR, v.d.num);
    v.img_fd = own_fd(path, O_RDWR);
}

ssize_t img_pread(Dev &v, void *buf, size_t n, uint64_t off)
{
    ssize_t r = g.pread64(v.img_fd, buf, n, static_cast<off64_t>(off));
    if (r < 0 && errno == EBADF) {
        reopen_img(v);
        r = g.pread64(v.img_fd, buf, n, static_cast<off64_t>(off));
    }
    return r;
}

ssize_t img_pwrite(Dev &v, const void *buf, size_t n, uint64_t off)
{
    ssize_t r = g.pwrite64(v.img_fd, buf, n, static_cast<off64_t>(off));
    if (r < 0 && errno == EBADF) {
        reopen_img(v);
        r = g.pwrite64(v.img_fd, buf, n, static_cast<off64_t>(off));
    }
    return r;
}

bool fd_writable(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

bool fd_readable(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_WRONLY;
}

uint8_t *page_flags(Dev &v) { return v.state + v.d.blocks(); }

void update_map(Dev &v, uint32_t blk)
{
    const uint8_t f = v.state[blk];
    char c = '.';
    if (f & NAND_BLOCK_BAD)
        c = 'B';
    else if (f & NAND_BLOCK_REPROGRAM)
        c = 'X';
    else if (f & NAND_BLOCK_CUT)
        c = 'I';
    else if (f & NAND_BLOCK_WRITTEN)
        c = (f & NAND_BLOCK_PADDED) ? 'P' : 'W';
    else if (f & NAND_BLOCK_ERASED)
        c = 'E';
    v.map[blk] = c;
}

bool block_bad(Dev &v, uint32_t blk) { return (v.state[blk] & NAND_BLOCK_BAD) != 0; }

// The timing model: the calling process is busy for us microseconds, as in
// a chip's busy time (ppoll, not nanosleep, so that a watcher tells it from
// the program's own pauses).
void busy(uint64_t us)
{
    if (us == 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (ppoll(nullptr, 0, &ts, nullptr) < 0 && errno == EINTR) {
    }
}

uint64_t pages_of(const Dev &v, uint64_t bytes) { return (bytes + v.d.pagesize - 1) / v.d.pagesize; }

// Erases one block: 0xFF everywhere, its pages unprogrammed. A block of
// erase-fail is erased all the same and then reports the failure, as the
// kernel's nandsim does with a worn block.
int erase_block(Dev &v, uint32_t blk)
{
    if (block_bad(v, blk))
        return EIO;
    const uint64_t base = static_cast<uint64_t>(blk) * v.d.erasesize;
    for (uint32_t done = 0; done < v.d.erasesize;) {
        size_t n = v.d.erasesize - done < sizeof(g_ff) ? v.d.erasesize - done : sizeof(g_ff);
        ssize_t w = img_pwrite(v, g_ff, n, base + done);
        if (w <= 0)
            return EIO;
        done += static_cast<uint32_t>(w);
    }
    memset(page_flags(v) + static_cast<size_t>(blk) * v.d.subpages_per_block(), 0,
           v.d.subpages_per_block());
    v.state[blk] = NAND_BLOCK_ERASED;
    update_map(v, blk);
    busy(v.d.terase_us);
    return v.d.erase_fail.has(blk) ? EIO : 0;
}

int erase_range(Dev &v, uint64_t start, uint64_t len)
{
    if (start >= v.d.size || len > v.d.size - start)
        return EINVAL;
    if (len == 0)
        return 0;
    if (start % v.d.erasesize != 0 || len % v.d.erasesize != 0)
        return EINVAL;
    for (uint64_t off = start; off < start + len; off += v.d.erasesize) {
        int e = erase_block(v, static_cast<uint32_t>(off / v.d.erasesize));
        if (e != 0)
            return e;
    }
    return 0;
}

bool all_ff(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// Programs whole subpages [off, off + len) inside one block. A subpage that
// is already programmed keeps old AND new bits, as NAND cells only go from 1
// to 0, and is reported as a fault.
int program(Dev &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
{
    const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
    const uint32_t ps = v.d.subpage;
    uint8_t *flags = page_flags(v);
    uint64_t first_again = 0, last_again = 0;
    bool again = false;
    size_t i = 0;
    while (i < len) {
        const size_t page = static_cast<size_t>((off + i) / ps);
        if (!(flags[page] & NAND_PAGE_PROGRAMMED)) {
            // A run of erased pages goes in with one write.
            size_t run = i;
            while (run < len && !(flags[(off + run) / ps] & NAND_PAGE_PROGRAMMED))
                run += ps;
            ssize_t w = img_pwrite(v, data + i, run - i, off + i);
            if (w != static_cast<ssize_t>(run - i))
                return EIO;
            for (size_t k = i; k < run; k += ps)
                flags[(off + k) / ps] = NAND_PAGE_PROGRAMMED;
            i = run;
            continue;
        }
        uint8_t cell[65536];
        uint8_t *buf = ps <= sizeof(cell) ? cell : static_cast<uint8_t *>(malloc(ps));
        if (buf == nullptr)
            return EIO;
        ssize_t r = img_pread(v, buf, ps, off + i);
        for (size_t k = 0; k < ps; ++k)
            buf[k] = static_cast<uint8_t>(buf[k] & data[i + k]);
        ssize_t w = img_pwrite(v, buf, ps, off + i);
        if (buf != cell)
            free(buf);
        if (r != static_cast<ssize_t>(ps) || w != static_cast<ssize_t>(ps))
            return EIO;
        if (!again)
            first_again = off + i;
        last_again = off + i + ps;
        again = true;
        i += ps;
    }
    v.state[blk] |= NAND_BLOCK_WRITTEN;
    const uint32_t page = v.d.pagesize;
    const uint64_t last_page = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize - page;
    if (off + len > last_page) {
        uint8_t tail[65536];
        bool padded = false;
        if (page <= sizeof(tail) && img_pread(v, tail, page, last_page) ==
                                        static_cast<ssize_t>(page))
            padded = all_ff(tail, page);
        v.state[blk] = static_cast<uint8_t>(padded ? v.state[blk] | NAND_BLOCK_PADDED
                                                   : v.state[blk] & ~NAND_BLOCK_PADDED);
    }
    if (again) {
        v.state[blk] |= NAND_BLOCK_REPROGRAM;
        log_line("%s reprogram 0x%llx 0x%llx", who, static_cast<unsigned long long>(first_again),
                 static_cast<unsigned long long>(last_again - first_again));
    }
    update_map(v, blk);
    busy(pages_of(v, len) * v.d.tprog_us);
    return 0;
}

// The power cut.

// Counts one erase or write call; true when it is the one the power cut
// interrupts.
bool cut_now()
{
    if (g.calls == nullptr)
        return false;
    const uint32_t n = __atomic_add_fetch(g.calls, 1u, __ATOMIC_SEQ_CST);
    return g.cut_at != 0 && n == g.cut_at;
}

// The power is gone: the process ends at once, as a power loss ends it.
[[noreturn]] void power_off()
{
    (void)syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    _exit(128 + SIGKILL);
}

// The damage of the interrupted call, from the seed and the call number
// (splitmix64).
struct CutRandom {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

CutRandom cut_random()
{
    CutRandom r{g.cut_seed};
    r.s = r.next() ^ g.cut_at;
    return r;
}

// An erase of one block that the power cut interrupts: some pages are 0xFF
// (and unprogrammed), the others keep their old data; with two pages or
// more there are some of each.
void cut_erase_block(Dev &v, uint32_t blk, CutRandom &rnd)
{
    const uint32_t ppb = v.d.pages_per_block();
    const uint32_t ps = v.d.pagesize;
    const uint32_t per_page = v.d.pagesize / v.d.subpage;
    uint8_t *flags = page_flags(v) + static_cast<size_t>(blk) * v.d.subpages_per_block();
    static bool pick[65536];  // the process ends right after
    uint32_t erased = 0;
    for (uint32_t p = 0; p < ppb; ++p) {
        pick[p] = (rnd.next() & 1) != 0;
        erased += pick[p] ? 1 : 0;
    }
    if (ppb > 1 && (erased == 0 || erased == ppb))
        pick[ppb - 1] = !pick[ppb - 1];
    bool written = false;
    for (uint32_t p = 0; p < ppb; ++p) {
        const uint64_t off =
            static_cast<uint64_t>(blk) * v.d.erasesize + static_cast<uint64_t>(p) * ps;
        if (pick[p]) {
            for (uint32_t done = 0; done < ps;) {
                size_t n = ps - done < sizeof(g_ff) ? ps - done : sizeof(g_ff);
                ssize_t w = img_pwrite(v, g_ff, n, off + done);
                if (w <= 0)
                    break;
                done += static_cast<uint32_t>(w);
            }
            memset(flags + static_cast<size_t>(p) * per_page, 0, per_page);
        }
        for (uint32_t k = 0; k < per_page; ++k)
            written = written || (flags[p * per_page + k] & NAND_PAGE_PROGRAMMED) != 0;
    }
    v.state[blk] = static_cast<uint8_t>(NAND_BLOCK_ERASED | NAND_BLOCK_CUT |
                                        (written ? NAND_BLOCK_WRITTEN : 0));
    update_map(v, blk);
}

// MEMERASE of [start, start + len) interrupted: the blocks before a chosen
// one are erased, the chosen one partly, the rest not at all. The chosen
// block is one that the erase would reach (it stops at a bad block).
void cut_erase(Dev &v, uint64_t start, uint64_t len)
{
    if (start >= v.d.size || len > v.d.size - start || len == 0 || start % v.d.erasesize != 0 ||
        len % v.d.erasesize != 0)
        return;
    const uint32_t first = static_cast<uint32_t>(start / v.d.erasesize);
    uint32_t reach = 0;
    while (reach < len / v.d.erasesize && !block_bad(v, first + reach) &&
           !v.d.erase_fail.has(first + reach))
        ++reach;
    if (reach == 0)
        return;
    CutRandom rnd = cut_random();
    const uint32_t chosen = first + static_cast<uint32_t>(rnd.next() % reach);
    for (uint32_t b = first; b < chosen; ++b)
        (void)erase_block(v, b);
    cut_erase_block(v, chosen, rnd);
}

// Programming of [off, off + len) interrupted (whole subpages, all of which
// the device would store): what lies before a chosen page is programmed,
// the part of the chosen page inside the range gets a random part of its 0
// bits, the rest is untouched.
void cut_program(Dev &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
{
    if (len == 0)
        return;
    const uint32_t ps = v.d.pagesize;
    const uint64_t first_page = off / ps;
    const uint64_t pages = (off + len + ps - 1) / ps - first_page;
    CutRandom rnd = cut_random();
    const uint64_t page_start = (first_page + rnd.next() % pages) * ps;
    const size_t before = page_start > off ? static_cast<size_t>(page_start - off) : 0;
    const size_t part_len = static_cast<size_t>(
        (page_start + ps < off + len ? page_start + ps : off + len) - (off + before));
    for (size_t done = 0; done < before;) {
        const uint64_t at = off + done;
        const uint64_t block_end = (at / v.d.erasesize + 1) * v.d.erasesize;
        const size_t n =
            before - done < block_end - at ? before - done : static_cast<size_t>(block_end - at);
        (void)program(v, at, data + done, n, who);
        done += n;
    }
    uint8_t *part = static_cast<uint8_t *>(malloc(part_len));
    if (part == nullptr)
        return;
    uint64_t bits = 0;
    for (size_t k = 0; k < part_len; ++k) {
        if (k % 8 == 0)
            bits = rnd.next();
        // Only the bits of the mask take the new value; the others stay 1,
        // so the cells keep what they held.
        const uint8_t mask = static_cast<uint8_t>(bits >> (k % 8 * 8));
        part[k] = static_cast<uint8_t>(data[before + k] | ~mask);
    }
    (void)program(v, off + before, part, part_len, who);
    free(part);
    const uint32_t blk = static_cast<uint32_t>((off + before) / v.d.erasesize);
    v.state[blk] |= NAND_BLOCK_CUT;
    update_map(v, blk);
}

// The bytes from pos that a valid write of count bytes would store: up to
// the first block that refuses it, half of a block that takes half.
size_t storable(Dev &v, int64_t pos, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t block_end = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize;
        size_t chunk =
            count - done < block_end - off ? count - done : static_cast<size_t>(block_end - off);
        if (v.d.write_fail.has(blk))
            break;
        if (v.d.write_short.has(blk))
            return done + chunk / v.d.pagesize / 2 * v.d.pagesize;
        done += chunk;
    }
    return done;
}

// The write path of mtdchar and the NAND layer: bounds, alignment, then
// block by block. Returns the bytes stored, or -1 with errno; *stored is set
// either way (a failing write may have stored its first blocks).
ssize_t char_write(Dev &v, int fd, const void *buf, size_t count, int64_t pos, size_t *stored)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    *stored = 0;
    if (!fd_writable(fd)) {
        errno = EBADF;
        return -1;
    }
    // mtdchar: no room at or past the end, even for nothing; then cut at
    // the end; the NAND layer wants whole subpages.
    int err = 0;
    const uint64_t size = v.d.size;
    if (pos < 0)
        err = EINVAL;
    else if (static_cast<uint64_t>(pos) >= size)
        err = ENOSPC;
    if (err == 0 && count > size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(size - static_cast<uint64_t>(pos));
    if (err == 0 && count == 0)
        return 0;
    if (err == 0 && (pos % v.d.subpage != 0 || count % v.d.subpage != 0))
        err = EINVAL;
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    if (cut_now()) {
        if (err == 0)
            cut_program(v, static_cast<uint64_t>(pos), data, storable(v, pos, count), who);
        log_line("%s write 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count));
        power_off();
    }
    size_t done = 0;
    while (err == 0 && done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t block_end = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize;
        size_t chunk = count - done < block_end - off ? count - done
                                                      : static_cast<size_t>(block_end - off);
        if (v.d.write_fail.has(blk)) {
            // The kernel's nandsim programs the failing page, then reports
            // the failure: the first page of the write in the block holds
            // its data, the rest of the block is untouched.
            const size_t page_end = static_cast<size_t>(
                (off / v.d.pagesize + 1) * v.d.pagesize - off);
            err = program(v, off, data + done, chunk < page_end ? chunk : page_end, who);
            if (err == 0)
                err = EIO;
            break;
        }
        if (block_bad(v, blk))
            log_line("%s badwrite 0x%llx 0x%llx", who, static_cast<unsigned long long>(off),
                     static_cast<unsigned long long>(chunk));
        const bool cut = v.d.write_short.has(blk);
        if (cut)
            chunk = chunk / v.d.pagesize / 2 * v.d.pagesize;
        if (v.d.write_flip.has(blk) && chunk > 0) {
            // The first byte programmed wrong, the rest as asked.
            auto *wrong = static_cast<uint8_t *>(malloc(chunk));
            if (wrong == nullptr) {
                err = EIO;
                break;
            }
            memcpy(wrong, data + done, chunk);
            wrong[0] = static_cast<uint8_t>(~wrong[0]);
            err = program(v, off, wrong, chunk, who);
            free(wrong);
        } else {
            err = program(v, off, data + done, chunk, who);
        }
        if (err != 0)
            break;
        done += chunk;
        if (cut)
            break;
    }
    *stored = done;
    if (err != 0)
        log_line("%s write 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count), errno_name(err));
    else
        log_line("%s write 0x%llx 0x%llx 0x%llx", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(done));
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// mtdblock: each erase block touched is read, changed, erased and
// programmed whole.
ssize_t block_write(Dev &v, int fd, const void *buf, size_t count, int64_t pos)
{
    char who[24];
    snprintf(who, sizeof(who), "mtdblock%d", v.d.num);
    if (!fd_writable(fd)) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(pos) >= v.d.size) {
        errno = count == 0 ? 0 : ENOSPC;
        return count == 0 ? 0 : -1;
    }
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    uint8_t *block = static_cast<uint8_t *>(malloc(v.d.erasesize));
    if (block == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    int err = 0;
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t base = static_cast<uint64_t>(blk) * v.d.erasesize;
        const size_t in_block = static_cast<size_t>(off - base);
        size_t chunk = v.d.erasesize - in_block;
        if (chunk > count - done)
            chunk = count - done;
        if (img_pread(v, block, v.d.erasesize, base) !=
            static_cast<ssize_t>(v.d.erasesize)) {
            err = EIO;
            break;
        }
        memcpy(block + in_block, data + done, chunk);
        if (cut_now()) {
            if (!block_bad(v, blk) && !v.d.erase_fail.has(blk)) {
                CutRandom rnd = cut_random();
                cut_erase_block(v, blk, rnd);
            }
            log_line("%s erase 0x%llx 0x%x cut", who, static_cast<unsigned long long>(base),
                     v.d.erasesize);
            power_off();
        }
        err = erase_block(v, blk);
        log_line("%s erase 0x%llx 0x%x %s", who, static_cast<unsigned long long>(base),
                 v.d.erasesize, err == 0 ? "ok" : errno_name(err));
        if (err == 0 && v.d.write_fail.has(blk))
            err = EIO;
        if (cut_now()) {
            if (err == 0)
                cut_program(v, base, block, v.d.erasesize, who);
            log_line("%s write 0x%llx 0x%x cut", who, static_cast<unsigned long long>(base),
                     v.d.erasesize);
            power_off();
        }
        if (err == 0)
            err = program(v, base, block, v.d.erasesize, who);
        if (err != 0) {
            log_line("%s write 0x%llx 0x%x %s", who, static_cast<unsigned long long>(base),
                     v.d.erasesize, errno_name(err));
            break;
        }
        log_line("%s write 0x%llx 0x%x 0x%x", who, static_cast<unsigned long long>(base),
                 v.d.erasesize, v.d.erasesize);
        done += chunk;
    }
    free(block);
    if (err != 0 && done == 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t dev_read(Dev &v, int fd, void *buf, size_t count, int64_t pos)
{
    if (!fd_readable(fd)) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(pos) >= v.d.size || count == 0)
        return 0;
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    busy(pages_of(v, count) * v.d.tread_us);
    return img_pread(v, buf, count, pos);
}

int64_t position(int fd) { return g.lseek64(fd, 0, SEEK_CUR); }

ssize_t do_read(Dev &v, int fd, void *buf, size_t count)
{
    const int64_t pos = position(fd);
    ssize_t n = dev_read(v, fd, buf, count, pos);
    if (n > 0)
        (void)g.lseek64(fd, pos + n, SEEK_SET);
    return n;
}

ssize_t do_write(Dev &v, bool block, int fd, const void *buf, size_t count)
{
    const int64_t pos = position(fd);
    if (block) {
        ssize_t n = block_write(v, fd, buf, count, pos);
        if (n > 0)
            (void)g.lseek64(fd, pos + n, SEEK_SET);
        return n;
    }
    size_t stored = 0;
    const int saved = errno;
    ssize_t n = char_write(v, fd, buf, count, pos, &stored);
    const int err = errno;
    // A failed write leaves the position where it was, even when it stored
    // its first blocks (mtdchar moves it only after a write succeeded).
    if (n > 0)
        (void)g.lseek64(fd, pos + n, SEEK_SET);
    errno = n < 0 ? err : saved;
    return n;
}

off64_t do_lseek(Dev &v, int fd, off64_t offset, int whence)
{
    off64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = position(fd);
        break;
    case SEEK_END:
        base = static_cast<off64_t>(v.d.size);
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    const off64_t target = base + offset;
    if (target < 0 || static_cast<uint64_t>(target) > v.d.size) {
        errno = EINVAL;
        return -1;
    }
    return g.lseek64(fd, target, SEEK_SET);
}

int fail(int e)
{
    errno = e;
    return -1;
}

int char_ioctl(Dev &v, int fd, unsigned long req, void *arg)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    // As mtdchar: every request but the queries needs a writable descriptor.
    switch (req) {
    case MEMGETREGIONCOUNT:
    case MEMGETREGIONINFO:
    case MEMGETINFO:
    case MEMREADOOB:
    case MEMREADOOB64:
    case MEMREAD:
    case MEMISLOCKED:
    case MEMGETOOBSEL:
    case MEMGETBADBLOCK:
    case OTPSELECT:
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO:
    case ECCGETLAYOUT:
    case ECCGETSTATS:
    case MTDFILEMODE:
        break;
    default:
        if (!fd_writable(fd))
            return fail(EPERM);
        break;
    }
    switch (req) {
    case MEMGETINFO: {
        if (v.d.getinfo_fail) {
            log_line("%s getinfo EIO", who);
            return fail(EIO);
        }
        mtd_info_user info;
        memset(&info, 0, sizeof(info));
        info.type = MTD_NANDFLASH;
        info.flags = MTD_CAP_NANDFLASH;
        info.size = static_cast<uint32_t>(v.d.size);
        info.erasesize = v.d.erasesize;
        info.writesize = v.d.pagesize;
        info.oobsize = v.d.oobsize;
        memcpy(arg, &info, sizeof(info));
        log_line("%s getinfo ok", who);
        return 0;
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
        const bool set = req == MEMSETBADBLOCK;
        int64_t offs;
        memcpy(&offs, arg, sizeof(offs));
        const char *op = set ? "markbad" : "getbad";
        if (offs < 0 || static_cast<uint64_t>(offs) >= v.d.size) {
            log_line("%s %s 0x%llx EINVAL", who, op, static_cast<unsigned long long>(offs));
            return fail(EINVAL);
        }
        const uint32_t blk = static_cast<uint32_t>(static_cast<uint64_t>(offs) / v.d.erasesize);
        if (set) {
            v.state[blk] |= NAND_BLOCK_BAD;
            update_map(v, blk);
            log_line("%s markbad 0x%llx ok", who, static_cast<unsigned long long>(offs));
            return 0;
        }
        if (v.d.getbad_fail.has(blk)) {
            log_line("%s getbad 0x%llx EIO", who, static_cast<unsigned long long>(offs));
            return fail(EIO);
        }
        const int bad = block_bad(v, blk) ? 1 : 0;
        log_line("%s getbad 0x%llx %d", who, static_cast<unsigned long long>(offs), bad);
        return bad;
    }
    case MEMERASE:
    case MEMERASE64: {
        uint64_t start, length;
        if (req == MEMERASE) {
            erase_info_user ei;
            memcpy(&ei, arg, sizeof(ei));
            start = ei.start;
            length = ei.length;
        } else {
            erase_info_user64 ei;
            memcpy(&ei, arg, sizeof(ei));
            start = ei.start;
            length = ei.length;
        }
        if (cut_now()) {
            cut_erase(v, start, length);
            log_line("%s erase 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(length));
            power_off();
        }
        const int e = erase_range(v, start, length);
        log_line("%s erase 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(length), e == 0 ? "ok" : errno_name(e));
        return e == 0 ? 0 : fail(e);
    }
    case MEMWRITE: {
        mtd_write_req wr;
        memcpy(&wr, arg, sizeof(wr));
        if (wr.usr_oob != 0 && wr.ooblen != 0)
            return fail(EOPNOTSUPP);
        if (wr.len == 0)
            return 0;
        size_t stored = 0;
        ssize_t n = char_write(v, fd, reinterpret_cast<const void *>(static_cast<uintptr_t>(wr.usr_data)),
                               static_cast<size_t>(wr.len), static_cast<int64_t>(wr.start), &stored);
        return n < 0 ? -1 : 0;
    }
    case ECCGETSTATS: {
        mtd_ecc_stats st;
        memset(&st, 0, sizeof(st));
        for (uint32_t b = 0; b < v.d.blocks(); ++b)
            if (block_bad(v, b))
                ++st.badblocks;
        memcpy(arg, &st, sizeof(st));
        return 0;
    }
    case ECCGETLAYOUT: {
        // Software Hamming ECC, as the kernel's nandsim has by default: 3
        // bytes per 256 at the end of the OOB, the bad-block marker in
        // bytes 0 and 1, the rest free.
        nand_ecclayout_user lay;
        memset(&lay, 0, sizeof(lay));
        uint32_t ecc = v.d.pagesize / 256 * 3;
        if (ecc > MTD_MAX_ECCPOS_ENTRIES || ecc + 2 > v.d.oobsize)
            ecc = 0;
        lay.eccbytes = ecc;
        for (uint32_t k = 0; k < ecc; ++k)
            lay.eccpos[k] = v.d.oobsize - ecc + k;
        lay.oobavail = v.d.oobsize > ecc + 2 ? v.d.oobsize - ecc - 2 : 0;
        lay.oobfree[0].offset = 2;
        lay.oobfree[0].length = lay.oobavail;
        memcpy(arg, &lay, sizeof(lay));
        return 0;
    }
    case MTDFILEMODE: {
        const unsigned long mode = reinterpret_cast<unsigned long>(arg);
        return mode == MTD_FILE_MODE_NORMAL || mode == MTD_FILE_MODE_RAW ? 0 : fail(EINVAL);
    }
    case MEMGETREGIONCOUNT: {
        int zero = 0;
        memcpy(arg, &zero, sizeof(zero));
        return 0;
    }
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMISLOCKED:
        return fail(EOPNOTSUPP);
    default:
        return fail(ENOTTY);
    }
}

int block_ioctl(Dev &v, unsigned long req, void *arg)
{
    switch (req) {
    case BLKGETSIZE64: {
        uint64_t size = v.d.size;
        memcpy(arg, &size, sizeof(size));
        return 0;
    }
    case BLKGETSIZE: {
        unsigned long sectors = static_cast<unsigned long>(v.d.size / 512);
        memcpy(arg, &sectors, sizeof(sectors));
        return 0;
    }
    case BLKSSZGET: {
        int ssz = 512;
        memcpy(arg, &ssz, sizeof(ssz));
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int do_ioctl(int fd, unsigned long req, void *arg)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    if (v == nullptr)
        return g.ioctl(fd, req, arg);
    return block ? block_ioctl(*v, req, arg) : char_ioctl(*v, fd, req, arg);
}

// stat answers: a placeholder is reported as the device node it stands for.
template <typename St>
void patch_stat(St *st)
{
    if (!g.active)
        return;
    struct statx probe{};
    probe.stx_dev_major = major(st->st_dev);
    probe.stx_dev_minor = minor(st->st_dev);
    probe.stx_ino = st->st_ino;
    bool block = false;
    Dev *v = dev_of(id_of(probe), &block);
    if (v == nullptr)
        return;
    st->st_mode = (st->st_mode & 07777) | (block ? S_IFBLK : S_IFCHR);
    st->st_rdev = block ? makedev(NAND_MTDBLOCK_MAJOR, v->d.num)
                        : makedev(NAND_MTD_MAJOR, 2 * v->d.num);
    st->st_size = 0;
    st->st_blocks = 0;
}

void patch_statx(struct statx *st)
{
    if (!g.active)
        return;
    bool block = false;
    Dev *v = dev_of(id_of(*st), &block);
    if (v == nullptr)
        return;
    st->stx_mode = static_cast<uint16_t>((st->stx_mode & 07777) | (block ? S_IFBLK : S_IFCHR));
    st->stx_rdev_major = block ? NAND_MTDBLOCK_MAJOR : NAND_MTD_MAJOR;
    st->stx_rdev_minor = static_cast<uint32_t>(block ? v->d.num : 2 * v->d.num);
    st->stx_size = 0;
    st->stx_blocks = 0;
}

#if __TIMESIZE == 32
// The C library's struct __stat64_t64 (what 64-bit-time programs call
// struct stat), which its headers only name under _TIME_BITS=64.
struct stat_t64 {
#include <bits/struct_stat_time64_helper.h>
};
#endif

}  // namespace

// Each entry point under the symbol name that programs call.
#define NANDSIM_EXPORT extern "C" __attribute__((visibility("default")))

NANDSIM_EXPORT ssize_t nandsim_read(int fd, void *buf, size_t n) __asm__("read");
NANDSIM_EXPORT ssize_t nandsim_read(int fd, void *buf, size_t n)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    return v == nullptr ? g.read(fd, buf, n) : do_read(*v, fd, buf, n);
}

NANDSIM_EXPORT ssize_t nandsim_read_chk(int fd, void *buf, size_t n, size_t buflen) __asm__(
    "__read_chk");
NANDSIM_EXPORT ssize_t nandsim_read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    if (n > buflen)
        abort();
    return nandsim_read(fd, buf, n);
}

NANDSIM_EXPORT ssize_t nandsim_write(int fd, const void *buf, size_t n) __asm__("write");
NANDSIM_EXPORT ssize_t nandsim_write(int fd, const void *buf, size_t n)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    return v == nullptr ? g.write(fd, buf, n) : do_write(*v, block, fd, buf, n);
}

NANDSIM_EXPORT ssize_t nandsim_pread64(int fd, void *buf, size_t n, off64_t off) __asm__("pread64");
NANDSIM_EXPORT ssize_t nandsim_pread64(int fd, void *buf, size_t n, off64_t off)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    return v == nullptr ? g.pread64(fd, buf, n, off) : dev_read(*v, fd, buf, n, off);
}

NANDSIM_EXPORT ssize_t nandsim_pread(int fd, void *buf, size_t n, off_t off) __asm__("pread");
NANDSIM_EXPORT ssize_t nandsim_pread(int fd, void *buf, size_t n, off_t off)
{
    return nandsim_pread64(fd, buf, n, off);
}

NANDSIM_EXPORT ssize_t nandsim_pread64_chk(int fd, void *buf, size_t n, off64_t off,
                                           size_t buflen) __asm__("__pread64_chk");
NANDSIM_EXPORT ssize_t nandsim_pread64_chk(int fd, void *buf, size_t n, off64_t off, size_t buflen)
{
    if (n > buflen)
        abort();
    return nandsim_pread64(fd, buf, n, off);
}

NANDSIM_EXPORT ssize_t nandsim_pread_chk(int fd, void *buf, size_t n, off_t off,
                                         size_t buflen) __asm__("__pread_chk");
NANDSIM_EXPORT ssize_t nandsim_pread_chk(int fd, void *buf, size_t n, off_t off, size_t buflen)
{
    if (n > buflen)
        abort();
    return nandsim_pread64(fd, buf, n, off);
}

NANDSIM_EXPORT ssize_t nandsim_pwrite64(int fd, const void *buf, size_t n, off64_t off) __asm__(
    "pwrite64");
NANDSIM_EXPORT ssize_t nandsim_pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    if (v == nullptr)
        return g.pwrite64(fd, buf, n, off);
    if (block)
        return block_write(*v, fd, buf, n, off);
    size_t stored = 0;
    return char_write(*v, fd, buf, n, off, &stored);
}

NANDSIM_EXPORT ssize_t nandsim_pwrite(int fd, const void *buf, size_t n, off_t off) __asm__(
    "pwrite");
NANDSIM_EXPORT ssize_t nandsim_pwrite(int fd, const void *buf, size_t n, off_t off)
{
    return nandsim_pwrite64(fd, buf, n, off);
}

NANDSIM_EXPORT off64_t nandsim_lseek64(int fd, off64_t off, int whence) __asm__("lseek64");
NANDSIM_EXPORT off64_t nandsim_lseek64(int fd, off64_t off, int whence)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    return v == nullptr ? g.lseek64(fd, off, whence) : do_lseek(*v, fd, off, whence);
}

NANDSIM_EXPORT off_t nandsim_lseek(int fd, off_t off, int whence) __asm__("lseek");
NANDSIM_EXPORT off_t nandsim_lseek(int fd, off_t off, int whence)
{
    off64_t r = nandsim_lseek64(fd, off, whence);
    if (r > static_cast<off64_t>(static_cast<off_t>(r))) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<off_t>(r);
}

NANDSIM_EXPORT int nandsim_ioctl(int fd, unsigned long req, ...) __asm__("ioctl");
NANDSIM_EXPORT int nandsim_ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return do_ioctl(fd, req, arg);
}

#if __TIMESIZE == 32
NANDSIM_EXPORT int nandsim_ioctl_time64(int fd, unsigned long req, ...) __asm__("__ioctl_time64");
NANDSIM_EXPORT int nandsim_ioctl_time64(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    if (v == nullptr) {
        static ioctl_fn next = next_fn<ioctl_fn>("__ioctl_time64");
        return next != nullptr ? next(fd, req, arg) : g.ioctl(fd, req, arg);
    }
    return block ? block_ioctl(*v, req, arg) : char_ioctl(*v, fd, req, arg);
}
#endif

// The stat family: the next definition answers, then a placeholder's answer
// is turned into its device node's.
#define NANDSIM_STAT_PATH(sym, St)                                                   \
    NANDSIM_EXPORT int nandsim_##sym(const char *path, St *st) __asm__(#sym);        \
    NANDSIM_EXPORT int nandsim_##sym(const char *path, St *st)                       \
    {                                                                                \
        static auto next = next_fn<int (*)(const char *, St *)>(#sym);               \
        if (next == nullptr)                                                         \
            return fail(ENOSYS);                                                     \
        int r = next(path, st);                                                      \
        if (r == 0)                                                                  \
            patch_stat(st);                                                          \
        return r;                                                                    \
    }
#define NANDSIM_STAT_FD(sym, St)                                                     \
    NANDSIM_EXPORT int nandsim_##sym(int fd, St *st) __asm__(#sym);                  \
    NANDSIM_EXPORT int nandsim_##sym(int fd, St *st)                                 \
    {                                                                                \
        static auto next = next_fn<int (*)(int, St *)>(#sym);                        \
        if (next == nullptr)                                                         \
            return fail(ENOSYS);                                                     \
        int r = next(fd, st);                                                        \
        if (r == 0)                                                                  \
            patch_stat(st);                                                          \
        return r;                                                                    \
    }
#define NANDSIM_STAT_AT(sym, St)                                                             \
    NANDSIM_EXPORT int nandsim_##sym(int dirfd, const char *path, St *st, int flags) __asm__( \
        #sym);                                                                               \
    NANDSIM_EXPORT int nandsim_##sym(int dirfd, const char *path, St *st, int flags)         \
    {                                                                                        \
        static auto next = next_fn<int (*)(int, const char *, St *, int)>(#sym);             \
        if (next == nullptr)                                                                 \
            return fail(ENOSYS);                                                             \
        int r = next(dirfd, path, st, flags);                                                \
        if (r == 0)                                                                          \
            patch_stat(st);                                                                  \
        return r;                                                                            \
    }

NANDSIM_STAT_PATH(stat, struct stat)
NANDSIM_STAT_PATH(lstat, struct stat)
NANDSIM_STAT_FD(fstat, struct stat)
NANDSIM_STAT_AT(fstatat, struct stat)
NANDSIM_STAT_PATH(stat64, struct stat64)
NANDSIM_STAT_PATH(lstat64, struct stat64)
NANDSIM_STAT_FD(fstat64, struct stat64)
NANDSIM_STAT_AT(fstatat64, struct stat64)
#if __TIMESIZE == 32
NANDSIM_STAT_PATH(__stat64_time64, stat_t64)
NANDSIM_STAT_PATH(__lstat64_time64, stat_t64)
NANDSIM_STAT_FD(__fstat64_time64, stat_t64)
NANDSIM_STAT_AT(__fstatat64_time64, stat_t64)
#endif

NANDSIM_EXPORT int nandsim_statx(int dirfd, const char *path, int flags, unsigned int mask,
                                 struct statx *st) __asm__("statx");
NANDSIM_EXPORT int nandsim_statx(int dirfd, const char *path, int flags, unsigned int mask,
                                 struct statx *st)
{
    static auto next = next_fn<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    if (next == nullptr)
        return fail(ENOSYS);
    int r = next(dirfd, path, flags, mask | STATX_INO, st);
    if (r == 0)
        patch_statx(st);
    return r;
}
