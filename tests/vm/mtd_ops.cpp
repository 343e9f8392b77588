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

void line(const char *step, long long result, int err)
{
    if (result < 0)
        printf("%s: %lld %s\n", step, result, strerrorname_np(err));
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: mtd_ops DEV BAD_BLOCK BLOCKDEV ERASE_FAIL WRITE_FAIL\n");
        return 2;
    }
    g_fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (g_fd < 0) {
        printf("open: -1 %s\n", strerrorname_np(errno));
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
    return 0;
}
