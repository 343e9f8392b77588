// mtd_ops DEV BAD_BLOCK BLOCKDEV ERASE_FAIL WRITE_FAIL: runs a fixed table of MTD
// operations on a NAND device of at least 8 erase blocks whose block
// BAD_BLOCK (2 or more, not the last) is bad, and on its block device
// BLOCKDEV. Two blocks are worn: ERASE_FAIL fails every erase, WRITE_FAIL
// every write of its first page (nandsim's weakblocks=ERASE_FAIL:0 and
// weakpages=<that page>:0); neither of them, nor the block before
// WRITE_FAIL, is one the rest of the table uses (blocks 0 to 2, BAD_BLOCK
// and the last). Prints one line per step: its name, the result, and the
// errno name on failure (data read back as "ff" when every byte is 0xFF,
// else a digest). The same table runs on the kernel (nandsim in a VM) and on
// the NAND simulator; the tests compare the two transcripts line by line.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_fd = -1;

// The errno's name, or its number for one that user space has no name for
// (the kernel's ENOTSUPP, 524).
std::string err_name(int err)
{
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : "errno " + std::to_string(err);
}

void line(const char *step, long long result, int err)
{
    if (result < 0)
        printf("%s: %lld %s\n", step, result, err_name(err).c_str());
    else
        printf("%s: %lld\n", step, result);
}

std::string digest(const std::vector<unsigned char> &data)
{
    bool erased = true;
    uint32_t h = 2166136261u;
    for (unsigned char c : data) {
        erased = erased && c == 0xFF;
        h = (h ^ c) * 16777619u;
    }
    if (erased)
        return "ff";
    char text[16];
    snprintf(text, sizeof(text), "%08x", h);
    return text;
}

std::vector<unsigned char> pattern(size_t len, unsigned seed)
{
    std::vector<unsigned char> data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<unsigned char>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return data;
}

void is_bad(const char *step, long long offset)
{
    loff_t off = offset;
    errno = 0;
    int r = ioctl(g_fd, MEMGETBADBLOCK, &off);
    line(step, r, errno);
}

void erase(const char *step, uint32_t start, uint32_t length)
{
    erase_info_user e{start, length};
    errno = 0;
    int r = ioctl(g_fd, MEMERASE, &e);
    line(step, r, errno);
}

void seek(const char *step, long long offset, int whence)
{
    errno = 0;
    off_t r = lseek(g_fd, static_cast<off_t>(offset), whence);
    line(step, r, errno);
}

void write_at(const char *step, long long offset, size_t len, unsigned seed)
{
    if (lseek(g_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        line(step, -1, errno);
        return;
    }
    std::vector<unsigned char> data = pattern(len, seed);
    errno = 0;
    ssize_t r = write(g_fd, data.data(), len);
    line(step, r, errno);
}

// Writes at the current position (after an earlier write or seek).
void write_here(const char *step, size_t len)
{
    std::vector<unsigned char> data = pattern(len, 9);
    errno = 0;
    ssize_t r = write(g_fd, data.data(), len);
    line(step, r, errno);
}

void read_at(const char *step, long long offset, size_t len, bool show_data = true)
{
    if (lseek(g_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        line(step, -1, errno);
        return;
    }
    std::vector<unsigned char> data(len);
    errno = 0;
    ssize_t r = read(g_fd, data.data(), len);
    if (r < 0 || !show_data) {
        line(step, r, errno);
        return;
    }
    data.resize(static_cast<size_t>(r));
    printf("%s: %zd %s\n", step, r, r == 0 ? "-" : digest(data).c_str());
}


// Bytes as hex, blank-separated; a run of one value of 4 or more as "ff*38".
std::string hex(const unsigned char *data, size_t len)
{
    std::string out;
    char text[32];  // " ff*" and a 64-bit count
    for (size_t i = 0; i < len;) {
        size_t j = i;
        while (j < len && data[j] == data[i])
            ++j;
        if (j - i < 4)
            j = i + 1;
        if (j - i > 1)
            snprintf(text, sizeof(text), "%s%02x*%zu", out.empty() ? "" : " ", data[i], j - i);
        else
            snprintf(text, sizeof(text), "%s%02x", out.empty() ? "" : " ", data[i]);
        out += text;
        i = j;
    }
    return out.empty() ? "-" : out;
}

// The spare area of the page at offset (its column: where in the spare
// area the read starts), len bytes (MEMREADOOB64).
void read_oob(const char *step, long long offset, uint32_t len)
{
    std::vector<unsigned char> oob(len + 1, 0xa5);
    mtd_oob_buf64 req{};
    req.start = static_cast<uint64_t>(offset);
    req.length = len;
    req.usr_ptr = reinterpret_cast<uintptr_t>(oob.data());
    errno = 0;
    int r = ioctl(g_fd, MEMREADOOB64, &req);
    if (r < 0) {
        line(step, r, errno);
        return;
    }
    printf("%s: %d len=%u %s\n", step, r, req.length, hex(oob.data(), req.length).c_str());
}

void write_oob(const char *step, long long offset, std::vector<unsigned char> oob)
{
    mtd_oob_buf64 req{};
    req.start = static_cast<uint64_t>(offset);
    req.length = static_cast<uint32_t>(oob.size());
    req.usr_ptr = reinterpret_cast<uintptr_t>(oob.data());
    errno = 0;
    int r = ioctl(g_fd, MEMWRITEOOB64, &req);
    if (r < 0)
        line(step, r, errno);
    else
        printf("%s: %d len=%u\n", step, r, req.length);
}

// MEMWRITE: data (len bytes of a pattern, none for 0) and spare bytes.
void mem_write(const char *step, long long offset, size_t len, std::vector<unsigned char> oob,
               uint8_t mode)
{
    std::vector<unsigned char> data = pattern(len, 11);
    mtd_write_req req{};
    req.start = static_cast<uint64_t>(offset);
    req.len = len;
    req.ooblen = oob.size();
    req.usr_data = len != 0 ? reinterpret_cast<uintptr_t>(data.data()) : 0;
    req.usr_oob = oob.empty() ? 0 : reinterpret_cast<uintptr_t>(oob.data());
    req.mode = mode;
    errno = 0;
    int r = ioctl(g_fd, MEMWRITE, &req);
    line(step, r, errno);
}

// MEMREAD: data and spare bytes, and the ECC figures of the read.
void mem_read(const char *step, long long offset, size_t len, size_t ooblen, uint8_t mode)
{
    std::vector<unsigned char> data(len), oob(ooblen);
    mtd_read_req req{};
    req.start = static_cast<uint64_t>(offset);
    req.len = len;
    req.ooblen = ooblen;
    req.usr_data = len != 0 ? reinterpret_cast<uintptr_t>(data.data()) : 0;
    req.usr_oob = ooblen != 0 ? reinterpret_cast<uintptr_t>(oob.data()) : 0;
    req.mode = mode;
    errno = 0;
    int r = ioctl(g_fd, MEMREAD, &req);
    const int err = errno;
    // ECC trouble still returns what was read.
    if (r < 0 && err != EUCLEAN && err != EBADMSG) {
        line(step, r, err);
        return;
    }
    data.resize(static_cast<size_t>(req.len));
    printf("%s: %d%s%s len=%llu data=%s ooblen=%llu oob=%s ecc=%u/%u/%u\n", step, r,
           r < 0 ? " " : "", r < 0 ? err_name(err).c_str() : "",
           static_cast<unsigned long long>(req.len), data.empty() ? "-" : digest(data).c_str(),
           static_cast<unsigned long long>(req.ooblen), hex(oob.data(), static_cast<size_t>(req.ooblen)).c_str(),
           req.ecc_stats.uncorrectable_errors, req.ecc_stats.corrected_bitflips,
           req.ecc_stats.max_bitflips);
}

void ecc_stats(const char *step)
{
    mtd_ecc_stats st{};
    errno = 0;
    int r = ioctl(g_fd, ECCGETSTATS, &st);
    if (r < 0)
        line(step, r, errno);
    else
        printf("%s: %d corrected=%u failed=%u badblocks=%u bbtblocks=%u\n", step, r, st.corrected,
               st.failed, st.badblocks, st.bbtblocks);
}

void mark_bad(const char *step, long long offset)
{
    loff_t off = offset;
    errno = 0;
    int r = ioctl(g_fd, MEMSETBADBLOCK, &off);
    line(step, r, errno);
}

void request(const char *step, unsigned long req, void *arg)
{
    errno = 0;
    int r = ioctl(g_fd, req, arg);
    line(step, r, errno);
}

void file_mode(const char *step, unsigned long mode)
{
    errno = 0;
    int r = ioctl(g_fd, MTDFILEMODE, mode);
    line(step, r, errno);
}

// Reads len bytes at offset through a descriptor of its own.
void read_dev(const char *step, const char *path, long long offset, size_t len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> data(len);
    errno = 0;
    ssize_t r = fd < 0 ? -1 : pread(fd, data.data(), len, static_cast<off_t>(offset));
    if (r < 0)
        line(step, r, errno);
    else {
        data.resize(static_cast<size_t>(r));
        printf("%s: %zd %s\n", step, r, r == 0 ? "-" : digest(data).c_str());
    }
    if (fd >= 0)
        close(fd);
}

// count writes of 4 KiB at offset on the block device, then fsync when
// asked, then close: each result.
void block_writes(const char *name, const char *path, long long offset, int count, bool sync,
                  unsigned seed)
{
    std::string step = std::string(name);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        line((step + " open").c_str(), -1, errno);
        return;
    }
    long long total = 0;
    int err = 0;
    for (int i = 0; i < count; ++i) {
        std::vector<unsigned char> data = pattern(4096, seed + static_cast<unsigned>(i));
        errno = 0;
        ssize_t r = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset + 4096 * i));
        if (r < 0) {
            total = r;
            err = errno;
            break;
        }
        total += r;
    }
    line((step + " write").c_str(), total, err);
    if (sync) {
        errno = 0;
        int r = fsync(fd);
        line((step + " fsync").c_str(), r, errno);
    }
    errno = 0;
    int r = close(fd);
    line((step + " close").c_str(), r, errno);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: mtd_ops DEV BAD_BLOCK BLOCKDEV ERASE_FAIL WRITE_FAIL\n");
        return 2;
    }
    g_fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (g_fd < 0) {
        printf("open: -1 %s\n", err_name(errno).c_str());
        return 1;
    }
    mtd_info_user info{};
    errno = 0;
    int r = ioctl(g_fd, MEMGETINFO, &info);
    line("memgetinfo", r, errno);
    printf("info: type=%u flags=0x%x erasesize=0x%x writesize=%u oobsize=%u\n",
           static_cast<unsigned>(info.type), info.flags, info.erasesize, info.writesize,
           info.oobsize);
    const long long E = info.erasesize;
    const long long P = info.writesize;
    const long long S = info.size;
    const long long B = atoi(argv[2]);
    const long long F = atoi(argv[4]);
    const long long W = atoi(argv[5]);
    if (E == 0 || P == 0 || S / E < 8 || B < 2 || B >= S / E - 1 || F < 0 || F >= S / E ||
        W < 1 || W >= S / E) {
        printf("geometry: unusable\n");
        return 1;
    }
    const uint32_t e = static_cast<uint32_t>(E);
    const uint32_t bad = static_cast<uint32_t>(B * E);

    // Bad-block queries: the block of any offset inside it; the bounds.
    is_bad("isbad first block", 0);
    is_bad("isbad bad block", B * E);
    is_bad("isbad inside bad block", B * E + P);
    is_bad("isbad last block", S - E);
    is_bad("isbad at end", S);
    is_bad("isbad negative", -E);

    // Erase: whole blocks inside the device; a bad block fails.
    erase("erase block 0", 0, e);
    erase("erase block 1", e, e);
    erase("erase bad block", bad, e);
    erase("erase unaligned start", static_cast<uint32_t>(P), e);
    erase("erase half block", 0, e / 2);
    erase("erase at end", static_cast<uint32_t>(S), e);
    erase("erase across end", static_cast<uint32_t>(S - E), 2 * e);
    erase("erase no length", 0, 0);
    erase("erase before bad", bad - e, e);
    write_at("write before bad", B * E - P, static_cast<size_t>(P), 1);
    // A range that reaches the bad block: the blocks before it are erased.
    erase("erase range into bad", bad - e, 2 * e);
    read_at("read before bad", B * E - P, static_cast<size_t>(P));

    // Writes: aligned pages; the alignment the device takes.
    write_at("write page 0", 0, static_cast<size_t>(P), 2);
    read_at("read page 0", 0, static_cast<size_t>(P));
    write_at("write two pages", P, static_cast<size_t>(2 * P), 3);
    read_at("read two pages", P, static_cast<size_t>(2 * P));
    write_at("write unaligned offset", 3 * P + 1, static_cast<size_t>(P), 4);
    write_at("write short length", 4 * P, 100, 4);
    write_at("write half page", 5 * P, static_cast<size_t>(P / 2), 4);
    write_at("write quarter page offset", 6 * P + P / 4, static_cast<size_t>(P / 4), 4);
    read_at("read erased block 1", E, static_cast<size_t>(E));
    // Programming a page again without an erase is taken (the data cannot
    // be relied on afterwards).
    write_at("write page 0 again", 0, static_cast<size_t>(P), 5);
    read_at("read page 0 again", 0, static_cast<size_t>(P), false);
    // A bad block takes a write too.
    write_at("write into bad block", B * E, static_cast<size_t>(P), 6);

    // The file position: the device's bounds.
    seek("seek to end", S, SEEK_SET);
    seek("seek past end", S + 1, SEEK_SET);
    seek("seek negative", -1, SEEK_SET);
    seek("seek end", 0, SEEK_END);
    seek("seek cur back", -P, SEEK_CUR);
    seek("seek end forward", 1, SEEK_END);
    // A write that crosses the end is cut short; the next one finds no room.
    erase("erase last block", static_cast<uint32_t>(S - E), e);
    write_at("write across end", S - P, static_cast<size_t>(2 * P), 7);
    write_here("write at end", static_cast<size_t>(P));
    write_here("write nothing at end", 0);
    read_at("read at end", S, static_cast<size_t>(P));
    read_at("read across end", S - P, static_cast<size_t>(2 * P));

    // A worn block: the erase fails, and leaves the block as the failing
    // erase made it; the block is not marked bad.
    write_at("write into failing-erase block", F * E, static_cast<size_t>(P), 8);
    erase("erase failing block", static_cast<uint32_t>(F * E), e);
    read_at("read failing block after its erase", F * E, static_cast<size_t>(E));
    is_bad("isbad failing block", F * E);
    // A worn page at the start of a block: a write across it stores what
    // lies before it and fails; the position stays where the write began.
    erase("erase before failing write", static_cast<uint32_t>((W - 1) * E), 2 * e);
    write_at("write into failing-write block", (W - 1) * E, static_cast<size_t>(2 * E), 10);
    seek("position after failed write", 0, SEEK_CUR);
    read_at("read before failing-write block", (W - 1) * E, static_cast<size_t>(E));
    read_at("read failing page", W * E, static_cast<size_t>(P));
    read_at("read after failing page", W * E + P, static_cast<size_t>(E - P));
    is_bad("isbad failing-write block", W * E);

    // Requests the device does not know.
    errno = 0;
    r = ioctl(g_fd, _IO('M', 0x7f), nullptr);
    line("unknown request", r, errno);
    close(g_fd);

    // The block device opens for reading and writing (the package check's
    // presence test) and reads as the character device.
    errno = 0;
    g_fd = open(argv[3], O_RDWR | O_CLOEXEC);
    line("open block device", g_fd < 0 ? -1 : 0, errno);
    if (g_fd >= 0) {
        read_at("block device page 0", 0, static_cast<size_t>(P), false);
        read_at("block device block 1", E, static_cast<size_t>(E));
        close(g_fd);
    }

    // The spare area (OOB) of each page: its layout, and reads and writes
    // of it alone and together with data.
    g_fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (g_fd < 0) {
        printf("open again: -1 %s\n", err_name(errno).c_str());
        return 1;
    }
    {
        nand_oobinfo oi{};
        errno = 0;
        r = ioctl(g_fd, MEMGETOOBSEL, &oi);
        if (r < 0)
            line("oobsel", r, errno);
        else {
            printf("oobsel: %d useecc=%u eccbytes=%u eccpos=%u-%u oobfree=", r, oi.useecc,
                   oi.eccbytes, oi.eccpos[0], oi.eccbytes ? oi.eccpos[oi.eccbytes - 1] : 0);
            for (int k = 0; k < 8 && (k == 0 || oi.oobfree[k][1] != 0 || oi.oobfree[k][0] != 0); ++k)
                printf("%s%u+%u", k ? "," : "", oi.oobfree[k][0], oi.oobfree[k][1]);
            printf("\n");
        }
        nand_ecclayout_user lay{};
        errno = 0;
        r = ioctl(g_fd, ECCGETLAYOUT, &lay);
        if (r < 0)
            line("ecclayout", r, errno);
        else {
            printf("ecclayout: %d eccbytes=%u eccpos=%u-%u oobavail=%u oobfree=", r, lay.eccbytes,
                   lay.eccpos[0], lay.eccbytes ? lay.eccpos[lay.eccbytes - 1] : 0, lay.oobavail);
            for (int k = 0; k < MTD_MAX_OOBFREE_ENTRIES &&
                            (k == 0 || lay.oobfree[k].length != 0 || lay.oobfree[k].offset != 0);
                 ++k)
                printf("%s%u+%u", k ? "," : "", lay.oobfree[k].offset, lay.oobfree[k].length);
            printf("\n");
        }
    }
    read_oob("readoob erased page", E + 5 * P, 64);
    read_oob("readoob written page", P, 64);
    read_oob("readoob half-written page", 5 * P, 64);
    read_oob("readoob bad block page 0", B * E, 64);
    read_oob("readoob bad block page 1", B * E + P, 64);
    read_oob("readoob bad block page 2", B * E + 2 * P, 64);
    read_oob("readoob two pages", P, 128);
    read_oob("readoob with column", P + 40, 8);
    read_oob("readoob column past spare area", P + 60, 8);
    read_oob("readoob too long", 0, 4097);
    read_oob("readoob nothing", P, 0);
    read_oob("readoob last page", S - P, 64);
    read_oob("readoob at end", S, 64);
    read_oob("readoob failing page", W * E, 64);
    const std::vector<unsigned char> marker = {0x85, 0x19, 0x03, 0x20, 0x08, 0x00, 0x00, 0x00};
    write_oob("writeoob free bytes", E + 2 * P + 2, marker);
    read_oob("readoob after writeoob", E + 2 * P, 64);
    write_at("write data after writeoob", E + 2 * P, static_cast<size_t>(P), 12);
    read_oob("readoob after data", E + 2 * P, 64);
    read_at("read data after writeoob", E + 2 * P, static_cast<size_t>(P));
    write_oob("writeoob ecc bytes", E + 3 * P + 40, {0x0f, 0x00, 0xf0, 0x00});
    read_oob("readoob after ecc bytes", E + 3 * P, 64);
    write_oob("writeoob across spare end", E + 3 * P + 60, marker);
    write_oob("writeoob whole spare area", E + 4 * P, std::vector<unsigned char>(64, 0x3c));
    read_oob("readoob whole spare area", E + 4 * P, 64);
    write_oob("writeoob two pages", E + 5 * P, std::vector<unsigned char>(128, 0));
    write_oob("writeoob into bad block", B * E + 4 * P, marker);
    read_oob("readoob bad block page 4", B * E + 4 * P, 64);
    write_oob("writeoob failing page", W * E, {0x11});
    read_oob("readoob failing page after writeoob", W * E, 64);
    write_oob("writeoob past end", S, marker);
    mem_write("memwrite data and oob auto", E + 6 * P, static_cast<size_t>(P), marker,
              MTD_OPS_AUTO_OOB);
    mem_read("memread data and oob auto", E + 6 * P, static_cast<size_t>(P), 38, MTD_OPS_AUTO_OOB);
    read_oob("readoob after memwrite", E + 6 * P, 64);
    mem_write("memwrite oob only auto", E + 7 * P, 0, marker, MTD_OPS_AUTO_OOB);
    read_oob("readoob after oob-only memwrite", E + 7 * P, 64);
    mem_write("memwrite oob only place", E + 8 * P + 4, 0, {0x01, 0x02}, MTD_OPS_PLACE_OOB);
    read_oob("readoob after place memwrite", E + 8 * P, 64);
    mem_write("memwrite oob auto too long", E + 8 * P, 0, std::vector<unsigned char>(39, 0),
              MTD_OPS_AUTO_OOB);
    mem_write("memwrite raw", E + 9 * P, static_cast<size_t>(P), {}, MTD_OPS_RAW);
    read_oob("readoob after raw memwrite", E + 9 * P, 64);
    mem_read("memread raw", E + 9 * P, static_cast<size_t>(P), 64, MTD_OPS_RAW);
    mem_write("memwrite data and oob place", E + 10 * P, static_cast<size_t>(P),
              std::vector<unsigned char>(64, 0x5a), MTD_OPS_PLACE_OOB);
    read_oob("readoob after place data", E + 10 * P, 64);
    mem_read("memread two pages place", E + 6 * P, static_cast<size_t>(2 * P), 128,
             MTD_OPS_PLACE_OOB);
    mem_read("memread oob only", E + 7 * P, 0, 38, MTD_OPS_AUTO_OOB);
    mem_read("memread across end", S - P, static_cast<size_t>(2 * P), 0, MTD_OPS_PLACE_OOB);
    mem_write("memwrite across end", S - P, static_cast<size_t>(2 * P), {}, MTD_OPS_PLACE_OOB);
    mem_write("memwrite unaligned", E + 11 * P + 1, static_cast<size_t>(P), {}, MTD_OPS_PLACE_OOB);
    ecc_stats("eccstats");

    // File modes: raw reads and writes without ECC; the position goes back
    // to the start.
    seek("seek before filemode", E, SEEK_SET);
    file_mode("filemode raw", MTD_FILE_MODE_RAW);
    seek("position after filemode", 0, SEEK_CUR);
    read_at("read raw", E + 6 * P, static_cast<size_t>(P));
    read_oob("readoob raw", E + 6 * P, 64);
    write_at("write raw", E + 11 * P, static_cast<size_t>(P), 13);
    read_oob("readoob after raw write", E + 11 * P, 64);
    file_mode("filemode otp factory", MTD_FILE_MODE_OTP_FACTORY);
    file_mode("filemode unknown", 9);
    file_mode("filemode normal", MTD_FILE_MODE_NORMAL);

    // Locking and one-time-programmable areas, which the chip has not.
    {
        erase_info_user range{0, e};
        request("lock", MEMLOCK, &range);
        request("unlock", MEMUNLOCK, &range);
        request("islocked", MEMISLOCKED, &range);
        int mode = MTD_OTP_FACTORY;
        request("otpselect factory", OTPSELECT, &mode);
        mode = MTD_OTP_USER;
        request("otpselect user", OTPSELECT, &mode);
        mode = 5;
        request("otpselect unknown", OTPSELECT, &mode);
        mode = MTD_OTP_OFF;
        request("otpselect off", OTPSELECT, &mode);
        int count = 0;
        request("otp region count", OTPGETREGIONCOUNT, &count);
        otp_info otp[4]{};
        request("otp region info", OTPGETREGIONINFO, otp);
        request("otp lock", OTPLOCK, otp);
    }

    // The block device caches one erase block: the flash sees a write at
    // fsync, at close or when another block is written; an error shows at
    // fsync, or not at all.
    block_writes("block 8 pieces", argv[3], 2 * E, 8, true, 20);
    read_dev("block 8 pieces on flash", argv[1], 2 * E, 8 * 4096);
    block_writes("block bad block fsync", argv[3], B * E + 8 * 4096, 1, true, 30);
    read_dev("block bad block fsync on flash", argv[1], B * E + 8 * 4096, 4096);
    block_writes("block bad block", argv[3], B * E + 9 * 4096, 1, false, 31);
    read_dev("block bad block on flash", argv[1], B * E + 9 * 4096, 4096);
    block_writes("block failing-write block", argv[3], W * E + 4096, 1, true, 32);
    read_dev("block failing-write page on flash", argv[1], W * E, static_cast<size_t>(P));
    read_dev("block failing-write block rest on flash", argv[1], W * E + P,
             static_cast<size_t>(E - P));
    block_writes("block failing-erase block", argv[3], F * E, 1, true, 33);
    read_dev("block failing-erase block on flash", argv[1], F * E, static_cast<size_t>(E));
    {
        int fd = open(argv[3], O_RDWR | O_CLOEXEC);
        std::vector<unsigned char> data = pattern(4096, 34);
        errno = 0;
        ssize_t n = fd < 0 ? -1 : pwrite(fd, data.data(), data.size(), static_cast<off_t>(2 * E + 65536));
        line("block cached write", n, errno);
        read_dev("block cached write through block device", argv[3], 2 * E + 65536, 4096);
        read_dev("block cached write on flash", argv[1], 2 * E + 65536, 4096);
        errno = 0;
        r = fd < 0 ? -1 : close(fd);
        line("block cached write close", r, errno);
        read_dev("block cached write on flash after close", argv[1], 2 * E + 65536, 4096);
    }
    read_oob("readoob block written page", 2 * E, 64);
    ecc_stats("eccstats after block writes");

    // Marking blocks bad: the NAND layer erases the block and writes the
    // marker into the spare area of its first two pages; a worn first page
    // fails that, and the block is bad but not counted.
    mark_bad("markbad failing-write block", W * E);
    is_bad("isbad after failed markbad", W * E);
    ecc_stats("eccstats after failed markbad");
    read_at("read failing-write block after markbad", W * E, static_cast<size_t>(E));
    read_oob("readoob failing-write block page 0", W * E, 64);
    read_oob("readoob failing-write block page 1", W * E + P, 64);
    mark_bad("markbad bad block", B * E);
    ecc_stats("eccstats after markbad of a bad block");
    mark_bad("markbad good block", 2 * E);
    is_bad("isbad marked block", 2 * E);
    ecc_stats("eccstats after markbad");
    read_at("read marked block", 2 * E, static_cast<size_t>(E));
    read_oob("readoob marked block page 0", 2 * E, 64);
    read_oob("readoob marked block page 1", 2 * E + P, 64);
    read_oob("readoob marked block page 2", 2 * E + 2 * P, 64);
    erase("erase marked block", static_cast<uint32_t>(2 * E), e);
    mark_bad("markbad failing-erase block", F * E);
    ecc_stats("eccstats after markbad of a failing-erase block");
    read_oob("readoob failing-erase block page 0", F * E, 64);
    mark_bad("markbad at end", S);

    // Bits flipped as nandflipbits does it: the pages read raw with their
    // spare areas, the block erased, the pages written back raw with one
    // data bit flipped (corrected), two in one ECC step (not correctable),
    // one bit of the ECC bytes (corrected).
    {
        const long long at = (W - 1) * E;
        std::vector<unsigned char> data(static_cast<size_t>(3 * P)), oob(3 * 64);
        mtd_read_req rd{};
        rd.start = static_cast<uint64_t>(at);
        rd.len = data.size();
        rd.ooblen = oob.size();
        rd.usr_data = reinterpret_cast<uintptr_t>(data.data());
        rd.usr_oob = reinterpret_cast<uintptr_t>(oob.data());
        rd.mode = MTD_OPS_RAW;
        errno = 0;
        r = ioctl(g_fd, MEMREAD, &rd);
        line("flip read raw", r, errno);
        erase("flip erase", static_cast<uint32_t>(at), e);
        data[16] ^= 0x08;
        data[static_cast<size_t>(P) + 16] ^= 0x08;
        data[static_cast<size_t>(P) + 17] ^= 0x40;
        oob[2 * 64 + 40] ^= 0x01;
        for (int k = 0; k < 3; ++k) {
            mtd_write_req wr{};
            wr.start = static_cast<uint64_t>(at + k * P);
            wr.len = static_cast<uint64_t>(P);
            wr.ooblen = 64;
            wr.usr_data = reinterpret_cast<uintptr_t>(data.data() + k * P);
            wr.usr_oob = reinterpret_cast<uintptr_t>(oob.data() + k * 64);
            wr.mode = MTD_OPS_RAW;
            errno = 0;
            r = ioctl(g_fd, MEMWRITE, &wr);
            line("flip write raw", r, errno);
        }
        read_at("read one flipped bit", at, static_cast<size_t>(P));
        mem_read("memread one flipped bit", at, static_cast<size_t>(P), 0, MTD_OPS_PLACE_OOB);
        mem_read("memread one flipped bit raw", at, static_cast<size_t>(P), 0, MTD_OPS_RAW);
        read_at("read two flipped bits", at + P, static_cast<size_t>(P));
        mem_read("memread two flipped bits", at + P, static_cast<size_t>(P), 0, MTD_OPS_PLACE_OOB);
        read_at("read a flipped ecc bit", at + 2 * P, static_cast<size_t>(P));
        read_at("read part of a flipped step", at + 8, 16);
        read_at("read beside a flipped step", at + 256, 256);
        ecc_stats("eccstats after flipped bits");
    }
    close(g_fd);
    return 0;
}
