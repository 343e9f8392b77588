// The NAND simulator's preload library (see sim/nand_sim.h for what it
// answers). It interposes the C library's read, write, pread, pwrite, lseek,
// ioctl and stat entry points; a descriptor or path that is not one of the
// simulated devices goes to the next definition (the C library) unchanged.
// It owns the descriptor tracking (a placeholder's identity, the access mode
// and position of the program's descriptor) and the ioctl structures; the
// flash itself is the model's (sim/nand_model.h).
//
// This file is built without _FILE_OFFSET_BITS and _TIME_BITS, so that
// every entry point can be defined under its own symbol name with the types
// its callers use: a program built with 64-bit offsets and time calls
// lseek64, pread64 and, on 32-bit ARM, __ioctl_time64 and __stat64_time64.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/nand_block_cache.h"
#include "sim/nand_model.h"
#include "sim/nand_sim.h"

#if defined(_FILE_OFFSET_BITS) || defined(_TIME_BITS)
#error "nand_preload.cpp must be built without _FILE_OFFSET_BITS and _TIME_BITS"
#endif

using namespace nandsim;

namespace {

using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using pread_fn = nand_pread_fn;
using pwrite_fn = nand_pwrite_fn;
using lseek_fn = off64_t (*)(int, off64_t, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using fd_fn = int (*)(int);

// Looks name up in the libraries after this one in search order, so the result is the C library's
// function and not the export of the same name defined below. The answer is null when no later
// library has the symbol. F must be the exact pointer type of that symbol, since the cast checks
// nothing.
template <typename F>
F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A plain syscall for the library's checks: it never comes back into this
// library.
long sys_statx(int dirfd, const char *path, int flags, struct statx *out)
{
    // The raw system call avoids the statx exported at the end of this library, which would call
    // back into the device lookup and rewrite the placeholder's identity fields' neighbours before
    // the caller sees them.
    return syscall(SYS_statx, dirfd, path, flags, STATX_BASIC_STATS, out);
}

// A file's identity as the pair of device number and inode, which stays the same whatever path or
// descriptor leads to the file. A default-constructed FileId has valid false and stands for a file
// that could not be examined.
struct FileId {
    uint32_t major, minor;
    uint64_t ino;
    bool valid;
    bool operator==(const FileId &o) const
    {
        // Both sides must be valid, so an absent placeholder matches nothing, not even another
        // absent one. Without this test two zeroed identities would compare equal.
        return valid && o.valid && major == o.major && minor == o.minor && ino == o.ino;
    }
};

FileId id_of(const struct statx &st)
{
    return FileId{st.stx_dev_major, st.stx_dev_minor, st.stx_ino, true};
}

// Flags of 0 make statx follow symbolic links, so the identity is that of the file finally
// reached. A failure gives the invalid FileId, which the caller tests or leaves to the comparison.
FileId id_of_path(const char *path)
{
    struct statx st{};
    if (sys_statx(AT_FDCWD, path, 0, &st) != 0)
        return FileId{};
    return id_of(st);
}

// A simulated chip and the placeholders that stand for it.
struct Dev : NandChip {
    // Required: nandsim_init gives up when this identity is invalid.
    FileId char_id;   // /dev/mtdN
    // May stay invalid when the block placeholder is absent; dev_of then never answers with the
    // block device for this chip.
    FileId block_id;  // /dev/mtdblockN
};

// The process-wide state: the chips, the next definitions of the interposed calls and two flags
// that decide how much work a call does. As a static object it starts zeroed, so active is false
// and no descriptor is taken for a device until nandsim_init has finished.
struct Sim {
    bool active;
    // Number of entries of dev in use. It is set only after every chip has been opened, so the
    // loops over dev never meet a half-prepared one.
    int count;
    Dev dev[NAND_MAX_DEVICES];
    read_fn read;
    write_fn write;
    pread_fn pread64;
    pwrite_fn pwrite64;
    lseek_fn lseek64;
    ioctl_fn ioctl;
    fd_fn close;
    fd_fn fsync;
    fd_fn fdatasync;
    fd_fn syncfs;
    // Set by block_write at the first successful write and not cleared afterwards. While it is
    // false, sync, fsync and close skip the device lookup and the flush.
    bool cached;  // a block device's cache may hold data (nand_block_cache.h)
};

Sim g;

// Reports why the simulation is off and leaves the library as a plain pass-through: with active
// false, dev_of_fd answers null and calls go to the next definitions. The process itself goes on.
void fail_init(const char *what)
{
    char msg[320];
    // The longest text passed in is 159 characters from the error buffer, which fits with the
    // fixed words in 320 bytes, so n is also the number of bytes present in msg.
    int n = snprintf(msg, sizeof(msg), "nandsim: %s; no device is simulated\n", what);
    if (n > 0)
        (void)syscall(SYS_write, 2, msg, static_cast<size_t>(n));
    g.active = false;
}

// Runs when the library is loaded. The function pointers come first because programs without
// simulated flash need them too, and because the model is handed pread64 and pwrite64; active is
// set last, so each early return leaves a pass-through library.
__attribute__((constructor)) void nandsim_init()
{
    g.read = next_fn<read_fn>("read");
    g.write = next_fn<write_fn>("write");
    g.pread64 = next_fn<pread_fn>("pread64");
    g.pwrite64 = next_fn<pwrite_fn>("pwrite64");
    g.lseek64 = next_fn<lseek_fn>("lseek64");
    g.ioctl = next_fn<ioctl_fn>("ioctl");
    g.close = next_fn<fd_fn>("close");
    g.fsync = next_fn<fd_fn>("fsync");
    g.fdatasync = next_fn<fd_fn>("fdatasync");
    g.syncfs = next_fn<fd_fn>("syncfs");

    static NandDescription desc;
    char error[160];
    // Three outcomes: 0 is a usable description, a positive value means that there is nothing to
    // simulate and is passed over silently, and a negative value is a faulty description that is
    // reported with the text in error.
    const int described = nand_description_read(NAND_DIR, &desc, error, sizeof(error));
    if (described > 0)
        return;  // not a device root with simulated flash
    if (described < 0) {
        fail_init(error);
        return;
    }
    char path[96];
    for (int i = 0; i < desc.count; ++i) {
        Dev &v = g.dev[i];
        // The description is copied into the chip before nand_chip_open, which receives only the
        // chip and the directory. The index i is the place in g.dev, while d.num is the number in
        // the device name; the two need not be equal.
        v.d = desc.dev[i];
        snprintf(path, sizeof(path), "/dev/mtd%d", v.d.num);
        v.char_id = id_of_path(path);
        snprintf(path, sizeof(path), "/dev/mtdblock%d", v.d.num);
        v.block_id = id_of_path(path);
        if (nand_chip_open(&v, NAND_DIR) != 0 || !v.char_id.valid) {
            snprintf(error, sizeof(error), "the files of mtd%d are incomplete", v.d.num);
            fail_init(error);
            return;
        }
    }
    if (nand_model_start(NAND_DIR, desc.cut_at, desc.cut_seed, g.pread64, g.pwrite64) != 0) {
        fail_init("a power cut needs the operation count ops.count");
        return;
    }
    g.count = desc.count;
    // Each function that the device paths call through g must exist before any device is answered.
    // syncfs is not among them, because nandsim_syncfs does its own lookup and copes with a null
    // result.
    g.active = g.read != nullptr && g.write != nullptr && g.pread64 != nullptr &&
               g.pwrite64 != nullptr && g.lseek64 != nullptr && g.ioctl != nullptr &&
               g.close != nullptr && g.fsync != nullptr && g.fdatasync != nullptr;
}

// Writes back every block-device cache of this process (not those that a
// fork or vfork child sees of its parent's); the first error.
int flush_all()
{
    int result = 0;
    if (!g.active || !g.cached)
        return 0;
    for (int i = 0; i < g.count; ++i) {
        // A failing device does not stop the loop: the remaining caches are still written back.
        // With results 0, EIO, 0 for three devices the answer is EIO.
        const int e = nand_cache_flush(g.dev[i]);
        if (result == 0)
            result = e;
    }
    return result;
}

// The end of the process writes the caches back, as the kernel's release of
// its descriptors does.
__attribute__((destructor)) void nandsim_fini() { (void)flush_all(); }

// The file mode (MTDFILEMODE) of each descriptor of a character device that
// has one other than normal: mtdchar keeps it per open file.
struct FdMode {
    int fd;
    unsigned long mode;
};
// Holds only descriptors whose mode differs from normal, in no particular order, in the first
// g_mode_count entries. A descriptor number appears at most once, since set_mode changes an
// existing entry before it would add one.
FdMode g_modes[64];
int g_mode_count;

// Absence from the table means normal mode, so a descriptor that never had MTDFILEMODE applied
// needs no entry.
unsigned long mode_of(int fd)
{
    for (int i = 0; i < g_mode_count; ++i)
        if (g_modes[i].fd == fd)
            return g_modes[i].mode;
    return MTD_FILE_MODE_NORMAL;
}

// Sets, changes or removes the entry of fd. Setting normal mode is the removal, which the ioctl
// handlers use as a reset and nandsim_close uses to forget the number.
void set_mode(int fd, unsigned long mode)
{
    for (int i = 0; i < g_mode_count; ++i)
        if (g_modes[i].fd == fd) {
            // The last entry moves into the gap, so the used part stays contiguous. With entries
            // for 5, 7 and 9, removing 5 leaves 9 and 7 and a count of 2; removing the last entry
            // merely copies it onto itself.
            if (mode == MTD_FILE_MODE_NORMAL)
                g_modes[i] = g_modes[--g_mode_count];
            else
                g_modes[i].mode = mode;
            return;
        }
    if (mode != MTD_FILE_MODE_NORMAL && g_mode_count < 64)
        g_modes[g_mode_count++] = FdMode{fd, mode};
}

// The simulated device behind a file identity, and whether it is the block
// device.
Dev *dev_of(const FileId &id, bool *block)
{
    for (int i = 0; i < g.count; ++i) {
        // Each chip has two identities. The caller's *block is written only on a match and keeps
        // its old value when the answer is null.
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

// Recognises a device by examining the open file itself, not by watching open, so duplicated and
// inherited descriptors are recognised as well. A null answer means that the call belongs to the C
// library, including for a negative or closed descriptor, which then gets its usual error there.
Dev *dev_of_fd(int fd, bool *block)
{
    if (!g.active || fd < 0)
        return nullptr;
    struct statx st{};
    // An empty path with AT_EMPTY_PATH makes statx describe fd itself.
    if (sys_statx(fd, "", AT_EMPTY_PATH, &st) != 0)
        return nullptr;
    return dev_of(id_of(st), block);
}

// The access mode is a two-bit value and not a set of flags, so it is masked and compared: O_RDWR
// passes both this test and fd_readable. A failing fcntl counts as not writable.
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

// The device's answers on a descriptor that allows them.
ssize_t char_write(Dev &v, int fd, const void *buf, size_t count, int64_t pos, size_t *stored)
{
    *stored = 0;
    // The model knows no descriptors, so the access mode has to be checked before it is called.
    // EBADF is what write gives on a descriptor opened only for reading.
    if (!fd_writable(fd)) {
        errno = EBADF;
        return -1;
    }
    // Raw mode takes its own path only for a non-empty write that starts inside the chip. An empty
    // write, a negative position or one at or past the end goes on to nand_write, which gives the
    // answer for those cases.
    if (mode_of(fd) == MTD_FILE_MODE_RAW && count > 0 && pos >= 0 &&
        static_cast<uint64_t>(pos) < v.d.size) {
        // mtdchar writes raw data without their spare area.
        if (count > v.d.size - static_cast<uint64_t>(pos))
            count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
        NandReqResult res;
        const int e = nand_write_req(v, static_cast<uint64_t>(pos),
                                     static_cast<const uint8_t *>(buf), count, true, nullptr, 0,
                                     NAND_OPS_RAW, &res);
        *stored = res.len;
        // The model returns its error as a value, so it is moved into errno here. On success this
        // stores 0; do_write puts the program's earlier errno back.
        errno = e;
        return e == 0 ? static_cast<ssize_t>(res.len) : -1;
    }
    return nand_write(v, buf, count, pos, stored);
}

// The write ends in the block cache and reaches the flash at a later flush, so an error of the
// flash itself may first appear there and not in this return value.
ssize_t block_write(Dev &v, int fd, const void *buf, size_t count, int64_t pos)
{
    if (!fd_writable(fd)) {
        errno = EBADF;
        return -1;
    }
    const ssize_t n = nand_cache_write(v, buf, count, pos);
    if (n > 0)
        g.cached = true;
    return n;
}

// Serves read and pread alike: the caller supplies the position and moves it if needed. Block
// reads go through the cache so that they see data written but not yet flushed; character reads go
// straight to the model, without the ECC check in raw mode.
ssize_t dev_read(Dev &v, bool block, int fd, void *buf, size_t count, int64_t pos)
{
    if (!fd_readable(fd)) {
        errno = EBADF;
        return -1;
    }
    if (block)
        return nand_cache_read(v, buf, count, pos);
    return nand_read(v, buf, count, pos, mode_of(fd) == MTD_FILE_MODE_RAW);
}

// The device position is kept as the kernel's file offset of the placeholder's open file.
// Duplicated descriptors and forked children therefore share it, as they would for a real device,
// and this library needs no table of positions.
int64_t position(int fd) { return g.lseek64(fd, 0, SEEK_CUR); }

ssize_t do_read(Dev &v, bool block, int fd, void *buf, size_t count)
{
    const int64_t pos = position(fd);
    ssize_t n = dev_read(v, block, fd, buf, count, pos);
    // Only the bytes delivered move the position. A read of 4096 bytes that the end of the device
    // cuts to 2048 advances it by 2048; an error or a read at the end leaves it alone.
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
    // char_write may change errno even when it succeeds, so the value from before the call is
    // restored after a successful write. On failure err is kept, because the lseek between could
    // otherwise disturb it.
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

// Works out the absolute position from the chip's size and then sets it with SEEK_SET. The
// placeholder's own length must not enter the sum, so SEEK_END is not passed on to the C library.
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
    // The position just past the last byte is allowed, anything beyond is not. On a chip of
    // 134217728 bytes, SEEK_END with 0 gives 134217728 and SEEK_END with 1 gives EINVAL; the old
    // position stays in that case.
    if (target < 0 || static_cast<uint64_t>(target) > v.d.size) {
        errno = EINVAL;
        return -1;
    }
    return g.lseek64(fd, target, SEEK_SET);
}

// The kernel's ENOTSUPP (524): not an errno of user space.
constexpr int kKernelEnotsupp = 524;

// Turns an error value of the model into the C library's convention, so that a caller can return
// the result directly.
int fail(int e)
{
    errno = e;
    return -1;
}

// Works in two passes: the first switch decides on permission, the second answers. Arguments and
// results are copied with memcpy between the program's memory and local structures, so the pointer
// needs no particular alignment.
int char_ioctl(Dev &v, int fd, unsigned long req, void *arg)
{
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
        // A request in neither list also lands here, so on a read-only descriptor it fails with
        // EPERM, and on a writable one it reaches ENOTTY in the second switch.
        if (!fd_writable(fd))
            return fail(EPERM);
        break;
    }
    switch (req) {
    case MEMGETINFO: {
        const int e = nand_getinfo(v);
        if (e != 0)
            return fail(e);
        mtd_info_user info;
        // The whole structure is copied to the program, so fields and padding that are not filled
        // in below must be zero instead of stack contents.
        memset(&info, 0, sizeof(info));
        info.type = MTD_NANDFLASH;
        info.flags = MTD_CAP_NANDFLASH;
        info.size = static_cast<uint32_t>(v.d.size);
        info.erasesize = v.d.erasesize;
        info.writesize = v.d.pagesize;
        info.oobsize = v.d.oobsize;
        memcpy(arg, &info, sizeof(info));
        return 0;
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
        int64_t offs;
        memcpy(&offs, arg, sizeof(offs));
        if (req == MEMSETBADBLOCK) {
            const int e = nand_markbad(v, offs);
            return e == 0 ? 0 : fail(e);
        }
        int bad = 0;
        const int e = nand_getbad(v, offs, &bad);
        // The state of the block is the return value of the ioctl itself: 1 for bad, 0 for good,
        // and -1 with errno for an error. A program must therefore not treat every non-zero answer
        // as a failure.
        return e == 0 ? bad : fail(e);
    }
    case MEMERASE:
    case MEMERASE64: {
        // Both request forms are widened to 64 bits before the model sees them. A 32-bit range
        // such as start 0xFFFE0000 with length 0x20000 then ends at 0x100000000 instead of
        // wrapping to 0.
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
        const int e = nand_erase(v, start, length);
        return e == 0 ? 0 : fail(e);
    }
    case MEMWRITE: {
        mtd_write_req wr;
        memcpy(&wr, arg, sizeof(wr));
        // The request carries its pointers as 64-bit integers on every architecture; going through
        // uintptr_t narrows them to the size of a pointer here.
        const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(wr.usr_data));
        const auto *oob = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(wr.usr_oob));
        NandReqResult res;
        // Only the low 32 bits of the lengths count: 0x100000800 is taken as 0x800. A null data
        // pointer selects a write of spare bytes alone. The request is not copied back, so the
        // program learns success or an error but not how far the write came.
        const int e = nand_write_req(v, wr.start, data, static_cast<size_t>(wr.len & 0xffffffff),
                                     data != nullptr, oob,
                                     static_cast<size_t>(wr.ooblen & 0xffffffff), wr.mode, &res);
        return e == 0 ? 0 : fail(e);
    }
    case MEMREAD: {
        mtd_read_req rd;
        memcpy(&rd, arg, sizeof(rd));
        auto *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(rd.usr_data));
        auto *oob = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(rd.usr_oob));
        NandReqResult res;
        const int e = nand_read_req(v, rd.start, data, static_cast<size_t>(rd.len & 0xffffffff),
                                    data != nullptr, oob,
                                    static_cast<size_t>(rd.ooblen & 0xffffffff), rd.mode, &res);
        // The request is copied back before the result is examined, so the program gets the
        // lengths and ECC figures even when the call then fails.
        rd.len = res.len;
        rd.ooblen = res.ooblen;
        rd.ecc_stats.uncorrectable_errors = res.failed;
        rd.ecc_stats.corrected_bitflips = res.corrected;
        // The model corrects single bits only, so the highest number of flips in one ECC step is
        // either 0 or 1, however many steps were corrected.
        rd.ecc_stats.max_bitflips = res.corrected > 0 ? 1 : 0;
        memcpy(arg, &rd, sizeof(rd));
        if (e != 0)
            return fail(e);
        // An uncorrectable step outranks corrected ones: with failed 1 and corrected 3 the answer
        // is EBADMSG. Both errors come after the data has been delivered, and EUCLEAN means that
        // the delivered data were repaired.
        return res.failed > 0 ? fail(EBADMSG) : res.corrected > 0 ? fail(EUCLEAN) : 0;
    }
    case MEMREADOOB:
    case MEMREADOOB64:
    case MEMWRITEOOB:
    case MEMWRITEOOB64: {
        // The spare area alone. MEMREADOOB answers the length read in its
        // start field, as mtdchar does.
        uint64_t start;
        // The older structure holds a real pointer and the 64-bit one an integer; both are brought
        // to the same three variables so that one call serves each direction.
        uint32_t length;
        uint8_t *ptr;
        if (req == MEMREADOOB || req == MEMWRITEOOB) {
            mtd_oob_buf b;
            memcpy(&b, arg, sizeof(b));
            start = b.start;
            length = b.length;
            ptr = b.ptr;
        } else {
            mtd_oob_buf64 b;
            memcpy(&b, arg, sizeof(b));
            start = b.start;
            length = b.length;
            ptr = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(b.usr_ptr));
        }
        size_t done = 0;
        const bool read = req == MEMREADOOB || req == MEMREADOOB64;
        const int e = read ? nand_read_oob(v, start, ptr, length, &done)
                           : nand_write_oob(v, start, ptr, length, &done);
        // EINVAL returns with the program's structure untouched. After EIO the count is still
        // written back, because the spare bytes were stored before the failure was reported.
        if (e == EINVAL)
            return fail(e);
        const uint32_t n = static_cast<uint32_t>(done);
        // Only the one field that carries the answer is written, so the rest of the program's
        // structure keeps its values. done cannot exceed the 32-bit length asked for, so the
        // narrowing loses nothing.
        if (req == MEMREADOOB)
            memcpy(static_cast<uint8_t *>(arg) + offsetof(mtd_oob_buf, start), &n, sizeof(n));
        else if (req == MEMWRITEOOB)
            memcpy(static_cast<uint8_t *>(arg) + offsetof(mtd_oob_buf, length), &n, sizeof(n));
        else
            memcpy(static_cast<uint8_t *>(arg) + offsetof(mtd_oob_buf64, length), &n, sizeof(n));
        return e == 0 ? 0 : fail(e);
    }
    case MEMGETOOBSEL: {
        nand_oobinfo oi;
        memset(&oi, 0, sizeof(oi));
        oi.useecc = MTD_NANDECC_AUTOPLACE;
        // This older structure has room for 32 positions, and eccbytes counts the ones actually
        // entered. A layout with 40 ECC bytes is reported as 32 here.
        for (uint32_t k = 0; k < v.lay.ecc_bytes && k < 32; ++k) {
            oi.eccpos[k] = v.lay.ecc_pos[k];
            ++oi.eccbytes;
        }
        for (uint32_t r = 0; r < v.lay.free_count; ++r) {
            oi.oobfree[r][0] = v.lay.free_offset[r];
            oi.oobfree[r][1] = v.lay.free_length[r];
        }
        memcpy(arg, &oi, sizeof(oi));
        return 0;
    }
    case ECCGETSTATS: {
        mtd_ecc_stats st;
        memset(&st, 0, sizeof(st));
        // The counters are loaded atomically because they can change while they are read. Each
        // value is whole, but the four are separate loads and need not belong to the same moment.
        st.corrected = __atomic_load_n(&v.stats->corrected, __ATOMIC_RELAXED);
        st.failed = __atomic_load_n(&v.stats->failed, __ATOMIC_RELAXED);
        st.badblocks = __atomic_load_n(&v.stats->badblocks, __ATOMIC_RELAXED);
        st.bbtblocks = __atomic_load_n(&v.stats->bbtblocks, __ATOMIC_RELAXED);
        memcpy(arg, &st, sizeof(st));
        return 0;
    }
    case ECCGETLAYOUT: {
        nand_ecclayout_user lay;
        memset(&lay, 0, sizeof(lay));
        // Unlike MEMGETOOBSEL, the number reported is the layout's full count, even when the list
        // of positions below is cut at the size of its array.
        lay.eccbytes = v.lay.ecc_bytes;
        for (uint32_t k = 0; k < v.lay.ecc_bytes && k < MTD_MAX_ECCPOS_ENTRIES; ++k)
            lay.eccpos[k] = v.lay.ecc_pos[k];
        for (uint32_t r = 0; r < v.lay.free_count; ++r) {
            lay.oobfree[r].offset = v.lay.free_offset[r];
            lay.oobfree[r].length = v.lay.free_length[r];
        }
        lay.oobavail = v.lay.avail();
        memcpy(arg, &lay, sizeof(lay));
        return 0;
    }
    case MTDFILEMODE: {
        // As mtdchar: the mode goes back to normal first, the position to 0
        // whatever the answer; the chip has no OTP areas.
        const unsigned long mode = reinterpret_cast<unsigned long>(arg);
        // Because the reset comes first, a refused request still has an effect: a raw descriptor
        // that asks for an OTP mode gets EOPNOTSUPP and is afterwards in normal mode at position
        // 0.
        set_mode(fd, MTD_FILE_MODE_NORMAL);
        (void)g.lseek64(fd, 0, SEEK_SET);
        if (mode == MTD_FILE_MODE_OTP_FACTORY || mode == MTD_FILE_MODE_OTP_USER)
            return fail(EOPNOTSUPP);
        if (mode == MTD_FILE_MODE_RAW) {
            set_mode(fd, mode);
            return 0;
        }
        return mode == MTD_FILE_MODE_NORMAL ? 0 : fail(EINVAL);
    }
    case OTPSELECT: {
        int mode;
        memcpy(&mode, arg, sizeof(mode));
        set_mode(fd, MTD_FILE_MODE_NORMAL);
        (void)g.lseek64(fd, 0, SEEK_SET);
        if (mode == MTD_OTP_FACTORY || mode == MTD_OTP_USER)
            return fail(EOPNOTSUPP);
        // Switching OTP off succeeds even though it was never on, and it also ends raw mode, since
        // both share the one mode of the descriptor.
        return mode == MTD_OTP_OFF ? 0 : fail(EINVAL);
    }
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO:
    case OTPLOCK:
    case OTPERASE:
        // Only in an OTP mode, which OTPSELECT never enters here.
        return fail(EINVAL);
    case MEMGETREGIONCOUNT: {
        // A count of zero says that the chip has no separate erase regions, so the erase size from
        // MEMGETINFO holds throughout.
        int zero = 0;
        memcpy(arg, &zero, sizeof(zero));
        return 0;
    }
    case MEMLOCK:
    case MEMUNLOCK:
        // The NAND layer's answer for a chip without locking: the kernel's
        // own ENOTSUPP, which user space knows only by its number.
        return fail(kKernelEnotsupp);
    case MEMISLOCKED:
        return fail(EOPNOTSUPP);
    default:
        return fail(ENOTTY);
    }
}

// Takes no descriptor because these requests are queries that need no write access. Each answer
// has its own width, which the program's variable must match: 64 bits, an unsigned long and an
// int.
int block_ioctl(Dev &v, unsigned long req, void *arg)
{
    switch (req) {
    case BLKGETSIZE64: {
        uint64_t size = v.d.size;
        memcpy(arg, &size, sizeof(size));
        return 0;
    }
    case BLKGETSIZE: {
        // Counted in units of 512 bytes whatever the page size: a chip of 134217728 bytes gives
        // 262144.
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

// A descriptor that is no simulated device has its request passed on exactly as it came; only the
// device handlers get the 32-bit form.
int do_ioctl(int fd, unsigned long req, void *arg)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    if (v == nullptr)
        return g.ioctl(fd, req, arg);
    // The kernel takes the request as 32 bits: a program that passes it
    // sign-extended (an int holding _IOR(...)) reaches the same request.
    const unsigned long cmd = static_cast<unsigned int>(req);
    return block ? block_ioctl(*v, cmd, arg) : char_ioctl(*v, fd, cmd, arg);
}

// stat answers: a placeholder is reported as the device node it stands for.
template <typename St>
void patch_stat(St *st)
{
    if (!g.active)
        return;
    struct statx probe{};
    // The device number is split into major and minor so that it can be compared with identities
    // taken through statx, which reports the two separately.
    probe.stx_dev_major = major(st->st_dev);
    probe.stx_dev_minor = minor(st->st_dev);
    probe.stx_ino = st->st_ino;
    bool block = false;
    Dev *v = dev_of(id_of(probe), &block);
    if (v == nullptr)
        return;
    // The permission bits of the placeholder are kept and only the file type is replaced: a
    // regular file of mode 0100644 becomes a character device of mode 020644.
    st->st_mode = (st->st_mode & 07777) | (block ? S_IFBLK : S_IFCHR);
    st->st_rdev = block ? makedev(NAND_MTDBLOCK_MAJOR, v->d.num)
                        : makedev(NAND_MTD_MAJOR, 2 * v->d.num);
    // A device node reports no length of its own. Programs must get the flash size from the ioctls
    // or from lseek.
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
    // The same rewriting as patch_stat, on a structure that already keeps major and minor apart.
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

// The assembler name has to be given in a declaration before the definition. It lets the function
// carry a C++ name that does not clash with the declaration in the system header while the library
// exports the symbol read.
NANDSIM_EXPORT ssize_t nandsim_read(int fd, void *buf, size_t n) __asm__("read");
NANDSIM_EXPORT ssize_t nandsim_read(int fd, void *buf, size_t n)
{
    bool block = false;
    Dev *v = dev_of_fd(fd, &block);
    return v == nullptr ? g.read(fd, buf, n) : do_read(*v, block, fd, buf, n);
}

NANDSIM_EXPORT ssize_t nandsim_read_chk(int fd, void *buf, size_t n, size_t buflen) __asm__(
    "__read_chk");
// Programs built with buffer checks call this symbol with the known size of the destination. It
// must be interposed as well, otherwise their reads would go past the simulation.
NANDSIM_EXPORT ssize_t nandsim_read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    // Reading more than the buffer holds ends the process, as the C library's checked version
    // does; n equal to buflen is allowed.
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
    return v == nullptr ? g.pread64(fd, buf, n, off) : dev_read(*v, block, fd, buf, n, off);
}

NANDSIM_EXPORT ssize_t nandsim_pread(int fd, void *buf, size_t n, off_t off) __asm__("pread");
NANDSIM_EXPORT ssize_t nandsim_pread(int fd, void *buf, size_t n, off_t off)
{
    // The offset is widened to 64 bits, so one function holds the device logic for both widths.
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
    // Writes at the given offset and leaves the descriptor's position alone, so the count of
    // stored bytes is not needed here.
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
    // A position that does not fit in off_t becomes smaller when narrowed: with 32 bits,
    // 3221225472 turns into -1073741824 and the test is true. An error of -1 is unchanged by the
    // narrowing and passes through with its errno.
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
    // ioctl has at most one further argument, which is fetched as a pointer whether it is an
    // address or, as for MTDFILEMODE, a plain value.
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
        // Looked up at first use and kept. When the C library has no such symbol, the plain ioctl
        // serves instead.
        static ioctl_fn next = next_fn<ioctl_fn>("__ioctl_time64");
        return next != nullptr ? next(fd, req, arg) : g.ioctl(fd, req, arg);
    }
    const unsigned long cmd = static_cast<unsigned int>(req);
    // The device requests carry no time values, so the same handlers answer both ioctl symbols.
    return block ? block_ioctl(*v, cmd, arg) : char_ioctl(*v, fd, cmd, arg);
}
#endif

// The block device's cache is written back at fsync and fdatasync (which
// report its failure), sync and syncfs, and the close of a descriptor of
// the block device (which does not).
namespace {
// Shared by fsync and fdatasync. The next definition runs first on the placeholder, then the cache
// of this one device is written back even if that call failed; an error of the write-back replaces
// the earlier result.
int sync_fd(int fd, fd_fn next)
{
    bool block = false;
    // The cached flag is tested first, so a process that has written to no block device pays for
    // no extra statx at each sync.
    Dev *v = g.cached ? dev_of_fd(fd, &block) : nullptr;
    const int r = next(fd);
    if (v == nullptr || !block)
        return r;
    const int e = nand_cache_flush(*v);
    if (e != 0) {
        errno = e;
        return -1;
    }
    return r;
}
}  // namespace

NANDSIM_EXPORT int nandsim_fsync(int fd) __asm__("fsync");
NANDSIM_EXPORT int nandsim_fsync(int fd)
{
    // The pointer is looked up on the spot when the table has not been filled yet, so the call
    // also works before nandsim_init has run.
    return sync_fd(fd, g.fsync != nullptr ? g.fsync : next_fn<fd_fn>("fsync"));
}

NANDSIM_EXPORT int nandsim_fdatasync(int fd) __asm__("fdatasync");
NANDSIM_EXPORT int nandsim_fdatasync(int fd)
{
    return sync_fd(fd, g.fdatasync != nullptr ? g.fdatasync : next_fn<fd_fn>("fdatasync"));
}

NANDSIM_EXPORT int nandsim_syncfs(int fd) __asm__("syncfs");
NANDSIM_EXPORT int nandsim_syncfs(int fd)
{
    (void)flush_all();
    // All caches are written back whichever file system fd belongs to, and their errors are
    // dropped. The result is that of the next syncfs, or 0 when there is none.
    static fd_fn next = next_fn<fd_fn>("syncfs");
    return next != nullptr ? next(fd) : 0;
}

NANDSIM_EXPORT void nandsim_sync() __asm__("sync");
NANDSIM_EXPORT void nandsim_sync()
{
    (void)flush_all();
    static auto next = next_fn<void (*)()>("sync");
    if (next != nullptr)
        next();
}

namespace {
// Whether the process has a descriptor other than fd open on the file id
// (from /proc/self/fd; when that cannot be read, none).
bool other_descriptor(const FileId &id, int fd)
{
    // The listing uses system calls directly, so it needs no allocation and does not come back
    // into this library's own close.
    const int dir = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return false;
    bool found = false;
    char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (long at = 0; at < n && !found;) {
            // The layout of the kernel's directory records. Name begins right after the type byte
            // and runs on past the declared single element to its terminating zero, so the size of
            // this structure must not be used to step to the next record.
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto *e = reinterpret_cast<const Entry *>(buf + at);
            // Advances before the tests below, so that a skipped entry does not hold the loop in
            // place.
            at += e->reclen;
            char *end = nullptr;
            const long other = strtol(e->name, &end, 10);
            // The entries for the directory itself and its parent are not numbers and drop out
            // here. The descriptor being closed must not count, nor the one just opened for this
            // listing, which appears in it too.
            if (end == e->name || *end != '\0' || other == fd || other == dir)
                continue;
            struct statx st{};
            found = sys_statx(static_cast<int>(other), "", AT_EMPTY_PATH, &st) == 0 &&
                    id_of(st) == id;
        }
        if (found)
            break;
    }
    (void)syscall(SYS_close, dir);
    return found;
}
}  // namespace

NANDSIM_EXPORT int nandsim_close(int fd) __asm__("close");
NANDSIM_EXPORT int nandsim_close(int fd)
{
    // Looked up here and not taken from g, so that close also works before nandsim_init has run.
    static fd_fn next = next_fn<fd_fn>("close");
    if (g.active) {
        // The kernel reuses descriptor numbers, so a mode left behind would apply to whatever file
        // next gets this number.
        set_mode(fd, MTD_FILE_MODE_NORMAL);
        if (g.cached) {
            bool block = false;
            // This and the flush must precede the real close: afterwards fd no longer leads to the
            // placeholder and the device could not be found.
            Dev *v = dev_of_fd(fd, &block);
            // As the kernel releases the block device: at the close of the
            // last descriptor.
            if (v != nullptr && block && !other_descriptor(v->block_id, fd))
                (void)nand_cache_flush(*v);
        }
    }
    return next(fd);
}

NANDSIM_EXPORT void nandsim_exit(int status) __asm__("_exit");
// _exit runs no destructors, so nandsim_fini would not write the caches back; it is done here
// before the process ends.
NANDSIM_EXPORT void nandsim_exit(int status)
{
    (void)flush_all();
    static auto next = next_fn<void (*)(int)>("_exit");
    if (next != nullptr)
        next(status);
    // Ends all threads directly when no next definition was found. The compiler does not know that
    // this system call never returns, which is why the next line tells it.
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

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
// The descriptor form. Each use of the macro makes a function with its own static next, so every
// symbol is looked up once and paired with its own structure type.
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
// The directory-relative form. The flags go on unchanged, so whether a link is followed is decided
// by the next definition, and the patch works on the file it reports.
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

// The plain and the 64-bit names are separate symbols with separate structures, so each is
// interposed on its own. A program reaches only the names it was built with, and one left out
// would show the placeholder as an ordinary file.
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
    // The inode is requested even if the program did not ask for it, because patch_statx
    // recognises a placeholder by it. A mask of STATX_SIZE alone could otherwise leave the field
    // unfilled and the device unnoticed.
    int r = next(dirfd, path, flags, mask | STATX_INO, st);
    if (r == 0)
        patch_statx(st);
    return r;
}
