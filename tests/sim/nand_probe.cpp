// nand_probe: runs MTD operations on one device file and prints one line per
// operation, for the NAND simulator's tests.
//
//   nand_probe PATH rw|ro OP...
//
// OPs (numbers decimal or 0x-hex): info, bad OFF, markbad OFF, erase START
// LEN, erase64 START LEN, write LEN BYTE, pwrite OFF LEN BYTE, memwrite OFF
// LEN BYTE, read LEN, pread OFF LEN, seek OFF set|cur|end, stat, fstat,
// eccstats, ioctl NUM, size64, fsync, reopen (closes the descriptor and
// opens the path again, read-write). A failing call prints "-1 ENAME".
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// An errno without a case here prints as "E?", so a test cannot tell it from other unlisted ones.
// Add a case before a table row expects a new name.
const char *err_name(int e)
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
    case ENOTTY:
        return "ENOTTY";
    case ENOENT:
        return "ENOENT";
    case EPERM:
        return "EPERM";
    case EOPNOTSUPP:
        return "EOPNOTSUPP";
    default:
        return "E?";
    }
}

// Base 0 takes decimal, 0x-hex and, with a leading 0, octal. Text that is no number gives 0
// without an error, and a minus sign wraps: "-1" becomes 0xffffffffffffffff.
unsigned long long num(const char *s)
{
    return strtoull(s, nullptr, 0);
}
size_t len(const char *s)
{
    return static_cast<size_t>(num(s));
}

// "0x800 aa*0x400,ff*0x400": the count, then the bytes run-length coded.
std::string runs(const std::vector<unsigned char> &b, ssize_t n)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "0x%zx", static_cast<size_t>(n));
    std::string out = buf;
    // i goes from the start of one run to the start of the next. The byte at i equals itself, so j
    // ends at least one past i and the loop always advances. With n 0 no run is added and the
    // result is just "0x0", as for a read at the device's end.
    for (ssize_t i = 0; i < n;) {
        ssize_t j = i;
        while (j < n && b[static_cast<size_t>(j)] == b[static_cast<size_t>(i)])
            ++j;
        snprintf(buf, sizeof(buf), "%s%02x*0x%zx", i == 0 ? " " : ",", b[static_cast<size_t>(i)],
                 static_cast<size_t>(j - i));
        out += buf;
        i = j;
    }
    return out;
}

// The device numbers and size are printed for device nodes only. A regular file is just "reg", so
// a row on one does not depend on its length.
std::string kind(const struct stat &st)
{
    char buf[64];
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        snprintf(buf, sizeof(buf), "%s %u:%u size %lld", S_ISCHR(st.st_mode) ? "chr" : "blk",
                 major(st.st_rdev), minor(st.st_rdev), static_cast<long long>(st.st_size));
    else
        snprintf(buf, sizeof(buf), "%s", S_ISREG(st.st_mode) ? "reg" : "other");
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    // Exit status 2 stands for bad usage, here and for an unknown operation; 1 means that the path
    // did not open.
    if (argc < 3)
        return 2;
    // One line per operation as it ends: a power cut may end the probe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *path = argv[1];
    int fd = open(path, strcmp(argv[2], "ro") == 0 ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        printf("open -1 %s\n", err_name(errno));
        return 1;
    }
    // i stands on an operation's name, and each branch that takes arguments adds their number, so
    // that ++i lands on the next name. For "seek 0 set read 0x10", i goes from 3 to 5 and then to
    // 6, the "read". A branch that forgot this would have its arguments run as operations.
    for (int i = 3; i < argc; ++i) {
        const std::string op = argv[i];
        // Counts from the current i, so a branch must fetch its arguments before it moves i. A
        // missing argument reads as "0" instead of running past argv.
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : "0"; };
        long long r = 0;
        std::string extra;
        // Keeps an error of an earlier operation from being printed for this one.
        errno = 0;
        if (op == "info") {
            mtd_info_user info;
            // The filler exposes a field that the call leaves unset: an untouched padding would
            // print as 12297829382473034410, not 0.
            memset(&info, 0xAA, sizeof(info));
            r = ioctl(fd, MEMGETINFO, &info);
            char buf[160];
            snprintf(buf, sizeof(buf),
                     " type %u flags 0x%x size 0x%x erasesize 0x%x writesize 0x%x "
                     "oobsize %u padding %llu",
                     info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize,
                     static_cast<unsigned long long>(info.padding));
            if (r == 0)
                extra = buf;
        } else if (op == "bad" || op == "markbad") {
            long long offs = static_cast<long long>(num(arg(1)));
            r = ioctl(fd, op == "bad" ? MEMGETBADBLOCK : MEMSETBADBLOCK, &offs);
            i += 1;
        } else if (op == "erase") {
            // This request has 32-bit fields, so larger numbers are cut to their low 32 bits;
            // erase64 carries them whole.
            erase_info_user ei = {static_cast<uint32_t>(num(arg(1))),
                                  static_cast<uint32_t>(num(arg(2)))};
            r = ioctl(fd, MEMERASE, &ei);
            i += 2;
        } else if (op == "erase64") {
            erase_info_user64 ei = {num(arg(1)), num(arg(2))};
            r = ioctl(fd, MEMERASE64, &ei);
            i += 2;
        } else if (op == "write" || op == "pwrite" || op == "memwrite") {
            // k is the number of arguments before LEN: none for write, one (OFF) for the other
            // two. It shifts both the lookups here and the step of i below.
            const int k = op == "write" ? 0 : 1;
            std::vector<unsigned char> data(len(arg(1 + k)),
                                            static_cast<unsigned char>(num(arg(2 + k))));
            if (op == "write") {
                r = write(fd, data.data(), data.size());
            } else if (op == "pwrite") {
                r = pwrite(fd, data.data(), data.size(), static_cast<off_t>(num(arg(1))));
            } else {
                mtd_write_req req;
                // Zeroed fields leave the OOB length and pointer at 0, so the request carries page
                // data only.
                memset(&req, 0, sizeof(req));
                req.start = num(arg(1));
                req.len = data.size();
                req.usr_data = reinterpret_cast<uintptr_t>(data.data());
                r = ioctl(fd, MEMWRITE, &req);
            }
            i += 2 + k;
        } else if (op == "read" || op == "pread") {
            const int k = op == "read" ? 0 : 1;
            // One byte more than LEN, so the buffer is not empty even for LEN 0; the calls ask for
            // size() - 1, which is LEN again.
            std::vector<unsigned char> data(len(arg(1 + k)) + 1);
            ssize_t n = op == "read" ? read(fd, data.data(), data.size() - 1)
                                     : pread(fd, data.data(), data.size() - 1,
                                             static_cast<off_t>(num(arg(1))));
            r = n;
            if (n >= 0) {
                // A successful read prints its own line and skips the common print at the loop's
                // end, so i has to be moved both here and on the failure path below.
                printf("%s\n", runs(data, n).c_str());
                i += 1 + k;
                continue;
            }
            i += 1 + k;
        } else if (op == "seek") {
            const std::string w = arg(2);
            // Parsed as signed, since offsets may be negative: -0x800 from the end of a 0x100000
            // device gives 0xff800. A word other than "set" or "cur" counts as "end".
            r = lseek(fd, static_cast<off_t>(strtoll(arg(1), nullptr, 0)),
                      w == "set"   ? SEEK_SET
                      : w == "cur" ? SEEK_CUR
                                   : SEEK_END);
            i += 2;
        } else if (op == "stat" || op == "fstat" || op == "lstat") {
            struct stat st {
            };
            r = op == "stat" ? stat(path, &st) : op == "lstat" ? lstat(path, &st) : fstat(fd, &st);
            if (r == 0)
                extra = " " + kind(st);
        } else if (op == "eccstats") {
            mtd_ecc_stats st{};
            r = ioctl(fd, ECCGETSTATS, &st);
            extra = " badblocks " + std::to_string(st.badblocks);
        } else if (op == "size64") {
            uint64_t size = 0;
            r = ioctl(fd, BLKGETSIZE64, &size);
            char buf[32];
            snprintf(buf, sizeof(buf), " 0x%llx", static_cast<unsigned long long>(size));
            extra = buf;
        } else if (op == "fsync") {
            r = fsync(fd);
        } else if (op == "reopen") {
            // A new descriptor in place of the old one: the old one closed.
            close(fd);
            // Opens read-write even if the probe was started with "ro". If it fails, fd stays -1
            // for the operations that follow.
            fd = open(path, O_RDWR);
            r = fd < 0 ? -1 : 0;
        } else if (op == "ioctl") {
            r = ioctl(fd, static_cast<unsigned long>(num(arg(1))), nullptr);
            i += 1;
        } else {
            printf("unknown op %s\n", op.c_str());
            return 2;
        }
        // A failed call does not stop the probe: the next operation still runs, and the exit
        // status stays 0. The text in extra is dropped on failure, so branches may fill it without
        // checking r.
        if (r < 0)
            printf("-1 %s\n", err_name(errno));
        else
            printf("0x%llx%s\n", r, extra.c_str());
    }
    return 0;
}
