// What the VM tests share: the nandsim geometry, the MTD operation table's
// expected transcript, and small parsers of what the guest programs print.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vmtest {

// A 128 MiB chip of 2 KiB pages and 128 KiB blocks: mtd0 8 blocks, mtd1 64,
// mtd2 256, mtd3 the other 696; bad blocks counted from the chip's start.
inline const char *const kNandsim =
    "modprobe nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,64,256 badblocks=3,20,100,500\n"
    "modprobe mtdblock\n";

// The same chip with more of nandsim's faults (e.g. "weakblocks=13:0").
inline std::string nandsim_with(const std::string &faults)
{
    return "modprobe nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,64,256 badblocks=3,20,100,500 " +
           faults + "\nmodprobe mtdblock\n";
}

// The operation table (mtd_ops) on mtd0: block 3 bad, block 4 worn out for
// erases, the first page of block 6 (page 384) for writes; on the kernel and
// as the simulator's description of the same partition.
inline const char *const kTableArgs = "/dev/mtd0 3 /dev/mtdblock0 4 6";
inline const char *const kTableFaults = "weakblocks=4:0 weakpages=384:0";
inline const char *const kTableSimulator = "mtd0 size=0x100000 bad=3 erase-fail=4 write-fail=6\n";

// The kernel's answers (Linux 6.1 mtdchar over nandsim: 2 KiB pages, 512-byte
// subpages, 128 KiB blocks, 1 MiB partition, block 3 bad, block 4 and the
// first page of block 6 worn out).
inline const char *const kKernelTranscript = R"(memgetinfo: 0
info: type=4 flags=0x400 erasesize=0x20000 writesize=2048 oobsize=64
isbad first block: 0
isbad bad block: 1
isbad inside bad block: 1
isbad last block: 0
isbad at end: -1 EINVAL
isbad negative: -1 EINVAL
erase block 0: 0
erase block 1: 0
erase bad block: -1 EIO
erase unaligned start: -1 EINVAL
erase half block: -1 EINVAL
erase at end: -1 EINVAL
erase across end: -1 EINVAL
erase no length: 0
erase before bad: 0
write before bad: 2048
erase range into bad: -1 EIO
read before bad: 2048 ff
write page 0: 2048
read page 0: 2048 b1933dc5
write two pages: 4096
read two pages: 4096 6e771bc5
write unaligned offset: -1 EINVAL
write short length: -1 EINVAL
write half page: 1024
write quarter page offset: 512
read erased block 1: 131072 ff
write page 0 again: 2048
read page 0 again: 2048
write into bad block: 2048
seek to end: 1048576
seek past end: -1 EINVAL
seek negative: -1 EINVAL
seek end: 1048576
seek cur back: 1046528
seek end forward: -1 EINVAL
erase last block: 0
write across end: 2048
write at end: -1 ENOSPC
write nothing at end: -1 ENOSPC
read at end: 0 -
read across end: 2048 5e82f9c5
write into failing-erase block: 2048
erase failing block: -1 EIO
read failing block after its erase: 131072 ff
isbad failing block: 0
erase before failing write: 0
write into failing-write block: -1 EIO
position after failed write: 655360
read before failing-write block: 131072 1913fdc5
read failing page: 2048 2dcde3c5
read after failing page: 129024 ff
isbad failing-write block: 0
unknown request: -1 ENOTTY
open block device: 0
block device page 0: 2048
block device block 1: 131072 ff
)";

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Line-by-line comparison with the kernel's transcript, naming each step
// that differs.
inline void expect_transcript(const std::string &got, const char *who)
{
    const std::vector<std::string> want = lines(kKernelTranscript);
    const std::vector<std::string> have = lines(got);
    for (size_t i = 0; i < want.size() || i < have.size(); ++i) {
        const std::string w = i < want.size() ? want[i] : "(nothing)";
        const std::string h = i < have.size() ? have[i] : "(nothing)";
        EXPECT_EQ(h, w) << who << ", step " << i;
    }
}

// "key=value" lines.
inline std::map<std::string, std::string> parse_keys(const std::string &text)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

inline std::string pattern(size_t len, unsigned seed)
{
    std::string data(len, '\0');
    unsigned x = seed;
    for (char &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

constexpr size_t kEraseBlock = 0x20000;

// What a partition of blocks erase blocks with the blocks in bad bad must
// hold after data were flashed (or written by nandwrite -p): the data in
// the good blocks in order, the last one padded with 0xFF, the good blocks
// behind erased, the bad blocks all 0xFF.
inline std::string expected_flash(const std::string &data, size_t blocks,
                                  const std::vector<size_t> &bad)
{
    std::string flash(blocks * kEraseBlock, '\xff');
    size_t done = 0;
    for (size_t b = 0; b < blocks && done < data.size(); ++b) {
        bool is_bad = false;
        for (size_t k : bad)
            is_bad = is_bad || k == b;
        if (is_bad)
            continue;
        const size_t n = std::min(kEraseBlock, data.size() - done);
        flash.replace(b * kEraseBlock, n, data, done, n);
        done += n;
    }
    return flash;
}

// "" when got equals want, else the size or the first block that differs.
inline std::string first_difference(const std::string &got, const std::string &want)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t b = 0; b * kEraseBlock < want.size(); ++b)
        if (got.compare(b * kEraseBlock, kEraseBlock, want, b * kEraseBlock, kEraseBlock) != 0)
            return "block " + std::to_string(b) + " differs";
    return "";
}

}  // namespace vmtest
