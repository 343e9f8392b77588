// The NAND simulator's chip (sim/nand_chip.h): the cells and files of a
// chip and the operation log.
#include "sim/nand_chip.h"

#include <fcntl.h>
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

struct Chip {
    char dir[192];
    char log_path[256];
    int log_fd;
    nand_pread_fn pread64;
    nand_pwrite_fn pwrite64;
};

Chip g;

uint8_t g_ff[NAND_DEFAULT_ERASESIZE];  // one erase of the usual size in one write

}  // namespace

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

namespace {

// The backing image, read and written through the library's own descriptor
// (opened again when the program has closed it).
void reopen_img(NandChip &v)
{
    char path[256];
    snprintf(path, sizeof(path), "%s/mtd%d.img", g.dir, v.d.num);
    v.img_fd = own_fd(path, O_RDWR);
}

}  // namespace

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
// a chip's busy time: the ppoll system call itself, not nanosleep, so that a
// watcher tells it from the program's own pauses, and not the C library's
// ppoll, which the simulated clock takes for a pause the program asked for
// (sim/sim_clock.h). The kernel leaves the time still to wait in ts when a
// signal cuts the wait short.
void busy(uint64_t us)
{
    if (us == 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (syscall(SYS_ppoll, nullptr, 0, &ts, nullptr, 0) < 0 && errno == EINTR) {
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
    memset(oob_of(v, static_cast<uint64_t>(blk) * v.d.pages_per_block()), 0xFF,
           static_cast<size_t>(v.d.pages_per_block()) * v.d.oobsize);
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

namespace {

bool all_ff(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

}  // namespace

namespace {

// The ECC bytes of the steps of [off, off + len) (whole steps), ANDed into
// their spare areas as a page program sends them.
void program_ecc(NandChip &v, uint64_t off, const uint8_t *data, size_t len)
{
    if (v.lay.ecc_bytes == 0)
        return;
    const uint32_t ps = v.d.pagesize;
    for (size_t i = 0; i + NAND_ECC_STEP <= len; i += NAND_ECC_STEP) {
        const uint64_t at = off + i;
        const uint32_t step = static_cast<uint32_t>(at % ps / NAND_ECC_STEP);
        uint8_t code[NAND_ECC_BYTES];
        nand_ecc_calculate(data + i, code);
        uint8_t *oob = oob_of(v, at / ps);
        for (uint32_t k = 0; k < NAND_ECC_BYTES; ++k) {
            const uint32_t pos = v.lay.ecc_pos[step * NAND_ECC_BYTES + k];
            oob[pos] = static_cast<uint8_t>(oob[pos] & code[k]);
        }
    }
}

int program_cells(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who,
                  bool ecc);

}  // namespace

int program(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
{
    return program_cells(v, off, data, len, who, true);
}

int program_raw(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
{
    return program_cells(v, off, data, len, who, false);
}

void program_oob(NandChip &v, uint64_t page, const uint8_t *bytes)
{
    uint8_t *oob = oob_of(v, page);
    for (uint32_t k = 0; k < v.d.oobsize; ++k)
        oob[k] = static_cast<uint8_t>(oob[k] & bytes[k]);
    const uint32_t blk = static_cast<uint32_t>(page / v.d.pages_per_block());
    for (uint32_t k = 0; k < v.lay.ecc_bytes; ++k)
        if (bytes[v.lay.ecc_pos[k]] != 0xFF)
            v.state[blk] |= NAND_BLOCK_ECC_CHECK;
    busy(v.d.tprog_us);
}

namespace {

// Programs whole subpages [off, off + len) inside one block. A subpage that
// is already programmed keeps old AND new bits, as NAND cells only go from 1
// to 0, and is reported as a fault.
int program_cells(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who,
                  bool ecc)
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
    if (ecc)
        program_ecc(v, off, data, len);
    else
        v.state[blk] |= NAND_BLOCK_ECC_CHECK;
    if (again) {
        v.state[blk] |= NAND_BLOCK_REPROGRAM | NAND_BLOCK_ECC_CHECK;
        log_line("%s reprogram 0x%llx 0x%llx", who, static_cast<unsigned long long>(first_again),
                 static_cast<unsigned long long>(last_again - first_again));
    }
    update_map(v, blk);
    busy(pages_of(v, len) * v.d.tprog_us);
    return 0;
}

}  // namespace

void check_ecc(NandChip &v, uint8_t *buf, uint64_t pos, size_t n, uint32_t *failed,
               uint32_t *corrected)
{
    if (v.lay.ecc_bytes == 0 || n == 0)
        return;
    const uint32_t ps = v.d.pagesize;
    const uint64_t end = pos + n;
    uint64_t page = pos / ps;
    while (page * ps < end) {
        const uint32_t blk = static_cast<uint32_t>(page / v.d.pages_per_block());
        if (!(v.state[blk] & NAND_BLOCK_ECC_CHECK)) {
            page = (static_cast<uint64_t>(blk) + 1) * v.d.pages_per_block();
            continue;
        }
        const uint64_t start = page * ps;
        const uint64_t from = pos > start ? pos : start;
        const uint64_t to = end < start + ps ? end : start + ps;
        const uint32_t first = static_cast<uint32_t>((from - start) / NAND_ECC_STEP);
        const uint32_t last = static_cast<uint32_t>((to - 1 - start) / NAND_ECC_STEP);
        for (uint32_t s = first; s <= last; ++s) {
            const uint64_t at = start + static_cast<uint64_t>(s) * NAND_ECC_STEP;
            uint8_t step[NAND_ECC_STEP];
            const bool inside = at >= pos && at + NAND_ECC_STEP <= end;
            uint8_t *data = inside ? buf + (at - pos) : step;
            if (!inside && img_pread(v, step, NAND_ECC_STEP, at) != NAND_ECC_STEP)
                continue;
            uint8_t code[NAND_ECC_BYTES], stored[NAND_ECC_BYTES];
            nand_ecc_calculate(data, code);
            const uint8_t *oob = oob_of(v, page);
            for (uint32_t k = 0; k < NAND_ECC_BYTES; ++k)
                stored[k] = oob[v.lay.ecc_pos[s * NAND_ECC_BYTES + k]];
            const int r = nand_ecc_correct(data, stored, code);
            if (r < 0) {
                __atomic_fetch_add(&v.stats->failed, 1, __ATOMIC_RELAXED);
                ++*failed;
            } else if (r > 0) {
                __atomic_fetch_add(&v.stats->corrected, 1, __ATOMIC_RELAXED);
                ++*corrected;
                if (!inside) {
                    // The corrected bit may lie in the part that was read.
                    const uint64_t a = at > pos ? at : pos;
                    const uint64_t b = at + NAND_ECC_STEP < end ? at + NAND_ECC_STEP : end;
                    memcpy(buf + (a - pos), step + (a - at), static_cast<size_t>(b - a));
                }
            }
        }
        ++page;
    }
}


bool block_bad(const NandChip &v, uint32_t blk) { return (v.state[blk] & NAND_BLOCK_BAD) != 0; }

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
    snprintf(path, sizeof(path), "%s/mtd%d.img", dir, v.d.num);
    v.img_fd = own_fd(path, O_RDWR);
    snprintf(path, sizeof(path), "%s/mtd%d.state", dir, v.d.num);
    v.state = static_cast<uint8_t *>(map_shared(path, nand_state_size(v.d)));
    v.stats = v.state != nullptr
                  ? reinterpret_cast<NandStats *>(v.state + nand_stats_offset(v.d))
                  : nullptr;
    snprintf(path, sizeof(path), "%s/mtd%d.map", dir, v.d.num);
    v.map = static_cast<char *>(map_shared(path, blocks + 1));
    snprintf(path, sizeof(path), "%s/mtd%d.oob", dir, v.d.num);
    v.oob = static_cast<uint8_t *>(map_shared(path, static_cast<size_t>(nand_oob_size(v.d))));
    v.lay = nand_oob_layout(v.d);
    v.cache = nullptr;
    return v.img_fd < 0 || v.state == nullptr || v.map == nullptr || v.oob == nullptr ? -1 : 0;
}

void nand_chip_start(const char *dir, nand_pread_fn pread, nand_pwrite_fn pwrite)
{
    memset(g_ff, 0xFF, sizeof(g_ff));
    snprintf(g.dir, sizeof(g.dir), "%s", dir);
    snprintf(g.log_path, sizeof(g.log_path), "%s/ops.log", dir);
    g.log_fd = -1;
    g.pread64 = pread;
    g.pwrite64 = pwrite;
}

const uint8_t *ff_bytes() { return g_ff; }

}  // namespace nandsim
