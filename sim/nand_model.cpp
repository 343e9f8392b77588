// The NAND simulator's flash model (sim/nand_model.h): blocks and pages on
// the backing files, with no knowledge of the descriptors or calls that
// reach them.
#include "sim/nand_model.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nandsim {

namespace {

// Plain syscalls for the model's own files: in the preload library they
// never come back into it.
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

struct Model {
    char dir[192];
    char log_path[256];
    uint32_t *calls;  // ops.count (shared), null when there is none
    uint64_t cut_at;
    uint64_t cut_seed;
    int log_fd;
    nand_pread_fn pread64;
    nand_pwrite_fn pwrite64;
};

Model g;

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

// The backing image, read and written through the library's own descriptor
// (opened again when the program has closed it).
void reopen_img(NandChip &v)
{
    char path[256];
    snprintf(path, sizeof(path), "%s/mtd%d.img", g.dir, v.d.num);
    v.img_fd = own_fd(path, O_RDWR);
}

ssize_t img_pread(NandChip &v, void *buf, size_t n, uint64_t off)
{
    ssize_t r = g.pread64(v.img_fd, buf, n, static_cast<off64_t>(off));
    if (r < 0 && errno == EBADF) {
        reopen_img(v);
        r = g.pread64(v.img_fd, buf, n, static_cast<off64_t>(off));
    }
    return r;
}

ssize_t img_pwrite(NandChip &v, const void *buf, size_t n, uint64_t off)
{
    ssize_t r = g.pwrite64(v.img_fd, buf, n, static_cast<off64_t>(off));
    if (r < 0 && errno == EBADF) {
        reopen_img(v);
        r = g.pwrite64(v.img_fd, buf, n, static_cast<off64_t>(off));
    }
    return r;
}

uint8_t *page_flags(NandChip &v) { return v.state + v.d.blocks(); }

void update_map(NandChip &v, uint32_t blk)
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

uint64_t pages_of(const NandChip &v, uint64_t bytes)
{
    return (bytes + v.d.pagesize - 1) / v.d.pagesize;
}

// Erases one block: 0xFF everywhere, its pages unprogrammed. A block of
// erase-fail is erased all the same and then reports the failure, as the
// kernel's nandsim does with a worn block.
int erase_block(NandChip &v, uint32_t blk)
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

int erase_range(NandChip &v, uint64_t start, uint64_t len)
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
int program(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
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
void cut_erase_block(NandChip &v, uint32_t blk, CutRandom &rnd)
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
void cut_erase(NandChip &v, uint64_t start, uint64_t len)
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
void cut_program(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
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
size_t storable(NandChip &v, int64_t pos, size_t count)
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

}  // namespace

bool block_bad(const NandChip &v, uint32_t blk) { return (v.state[blk] & NAND_BLOCK_BAD) != 0; }

// The write path of mtdchar and the NAND layer: bounds, alignment, then
// block by block.
ssize_t nand_write(NandChip &v, const void *buf, size_t count, int64_t pos, size_t *stored)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    *stored = 0;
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

ssize_t nand_block_write(NandChip &v, const void *buf, size_t count, int64_t pos)
{
    char who[24];
    snprintf(who, sizeof(who), "mtdblock%d", v.d.num);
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

ssize_t nand_read(NandChip &v, void *buf, size_t count, int64_t pos)
{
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


int nand_description_read(const char *dir, NandDescription *out, char *error, size_t error_size)
{
    char path[256];
    snprintf(path, sizeof(path), "%s/devices", dir);
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return 1;
    static char text[16384];
    ssize_t len = syscall(SYS_read, fd, text, sizeof(text));
    sys_close(fd);
    if (len < 0) {
        snprintf(error, error_size, "cannot read the description");
        return -1;
    }
    return nand_parse(text, static_cast<size_t>(len), out, error, error_size);
}

int nand_chip_open(NandChip *chip, const char *dir)
{
    NandChip &v = *chip;
    char path[256];
    const uint32_t blocks = v.d.blocks();
    const size_t pages = static_cast<size_t>(blocks) * v.d.subpages_per_block();
    snprintf(path, sizeof(path), "%s/mtd%d.img", dir, v.d.num);
    v.img_fd = own_fd(path, O_RDWR);
    snprintf(path, sizeof(path), "%s/mtd%d.state", dir, v.d.num);
    v.state = static_cast<uint8_t *>(map_shared(path, blocks + pages));
    snprintf(path, sizeof(path), "%s/mtd%d.map", dir, v.d.num);
    v.map = static_cast<char *>(map_shared(path, blocks + 1));
    return v.img_fd < 0 || v.state == nullptr || v.map == nullptr ? -1 : 0;
}

int nand_model_start(const char *dir, uint64_t cut_at, uint64_t cut_seed, nand_pread_fn pread,
                     nand_pwrite_fn pwrite)
{
    memset(g_ff, 0xFF, sizeof(g_ff));
    snprintf(g.dir, sizeof(g.dir), "%s", dir);
    snprintf(g.log_path, sizeof(g.log_path), "%s/ops.log", dir);
    g.log_fd = -1;
    g.pread64 = pread;
    g.pwrite64 = pwrite;
    char path[256];
    snprintf(path, sizeof(path), "%s/ops.count", dir);
    g.calls = static_cast<uint32_t *>(map_shared(path, sizeof(uint32_t)));
    g.cut_at = cut_at;
    g.cut_seed = cut_seed;
    return g.cut_at != 0 && g.calls == nullptr ? -1 : 0;
}

int nand_erase(NandChip &v, uint64_t start, uint64_t length)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    if (cut_now()) {
        cut_erase(v, start, length);
        log_line("%s erase 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(length));
        power_off();
    }
    const int e = erase_range(v, start, length);
    log_line("%s erase 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(length), e == 0 ? "ok" : errno_name(e));
    return e;
}

int nand_getinfo(NandChip &v)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    if (v.d.getinfo_fail) {
        log_line("%s getinfo EIO", who);
        return EIO;
    }
    log_line("%s getinfo ok", who);
    return 0;
}

int nand_getbad(NandChip &v, int64_t offs, int *bad)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    if (offs < 0 || static_cast<uint64_t>(offs) >= v.d.size) {
        log_line("%s getbad 0x%llx EINVAL", who, static_cast<unsigned long long>(offs));
        return EINVAL;
    }
    const uint32_t blk = static_cast<uint32_t>(static_cast<uint64_t>(offs) / v.d.erasesize);
    if (v.d.getbad_fail.has(blk)) {
        log_line("%s getbad 0x%llx EIO", who, static_cast<unsigned long long>(offs));
        return EIO;
    }
    *bad = block_bad(v, blk) ? 1 : 0;
    log_line("%s getbad 0x%llx %d", who, static_cast<unsigned long long>(offs), *bad);
    return 0;
}

int nand_markbad(NandChip &v, int64_t offs)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    if (offs < 0 || static_cast<uint64_t>(offs) >= v.d.size) {
        log_line("%s markbad 0x%llx EINVAL", who, static_cast<unsigned long long>(offs));
        return EINVAL;
    }
    const uint32_t blk = static_cast<uint32_t>(static_cast<uint64_t>(offs) / v.d.erasesize);
    v.state[blk] |= NAND_BLOCK_BAD;
    update_map(v, blk);
    log_line("%s markbad 0x%llx ok", who, static_cast<unsigned long long>(offs));
    return 0;
}

}  // namespace nandsim
