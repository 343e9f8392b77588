// The NAND simulator's answers, one table row per behaviour: what a program
// in the sandbox gets from each MTD operation, what the operation log says
// and what the block map shows afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace {

// 8 blocks of 128 KiB, 2 KiB pages, block 2 bad.
const char *const kDevice = "mtd0 size=0x100000 bad=2 name=kernel\n";

// One row is one run of the probe in a sandbox of its own: its operations build on each other, but
// no flash state passes from row to row. The rows are initialized by position, so a field added or
// moved here changes the meaning of all of them.
struct Case {
    const char *name;
    // Appended to kDevice, so mtd0 exists in every row, also in those that work on another device.
    // Each line needs its own newline.
    std::string devices;  // extra description lines
    std::string path;
    // Handed to the probe as its second argument: "ro" opens the path read-only, "rw" read-write.
    std::string mode;
    // Operation names and their arguments in one flat list, so it is usually longer than out:
    // "erase", "0", "0x20000" are three strings but give one line.
    std::vector<std::string> ops;
    std::vector<std::string> out;  // one line per op
    // An empty list is a real expectation, that nothing was logged. The rows that only seek or
    // read use it, since those operations leave no record.
    std::vector<std::string> log;  // the whole operation log ({"*"}: not checked)
    // One character per block, so 8 for mtd0. In the rows '.' is a block not touched, B bad, E
    // erased, W written, P written up to its end with 0xFF pages last, and X programmed twice
    // without an erase. B wins over W: the bad block that takes a write still shows as B.
    std::string map;               // mtd0's block map ("" = not checked)
};

// A newline ends a line rather than separating two, so "0x0\n-1 EIO\n" gives two strings and no
// empty third. An empty line in the middle is kept, and so is a last line without a newline.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Without this, end + 1 would wrap from npos to 0 and the loop would start over for ever.
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Each argument gets a leading space, so two results can be joined as they are, and single quotes,
// so that the shell passes it on unchanged. An argument must not itself contain a single quote,
// which would end the quoting.
std::string quote_all(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += " '" + a + "'";
    return s;
}

// Block n of mtd0 starts at n * 0x20000: 0x40000 is the bad block 2, 0xe0000 the last block and
// 0x100000 the end. In the erase row, the erase of 0x40000 bytes from 0x20000 clears block 1 and
// stops at block 2 with EIO; with block 0 and the erase64 of blocks 6 and 7 the map is "EEB...EE".
// In the row that programs a page twice, the second write covers page 0 again and page 1 for the
// first time: page 0 holds 0xf0 & 0x3c = 0x30, page 1 holds 0x3c, and only page 0 is logged as
// reprogrammed.
const Case kCases[] = {
    {"geometry as the kernel gives it for NAND", "", "/dev/mtd0", "rw", {"info"},
     {"0x0 type 4 flags 0x400 size 0x100000 erasesize 0x20000 writesize 0x800 oobsize 64 padding 0"},
     {"mtd0 getinfo ok"}, "..B....."},
    {"another erase size, page size and OOB size", "mtd1 size=0x80000 erasesize=0x10000 pagesize=512\n",
     "/dev/mtd1", "rw", {"info"},
     {"0x0 type 4 flags 0x400 size 0x80000 erasesize 0x10000 writesize 0x200 oobsize 16 padding 0"},
     {"mtd1 getinfo ok"}, ""},
    {"bad-block query: good, bad, inside a bad block, past the end", "", "/dev/mtd0", "ro",
     {"bad", "0", "bad", "0x40000", "bad", "0x5f000", "bad", "0x100000", "bad", "-1"},
     {"0x0", "0x1", "0x1", "-1 EINVAL", "-1 EINVAL"},
     {"mtd0 getbad 0x0 0", "mtd0 getbad 0x40000 1", "mtd0 getbad 0x5f000 1",
      "mtd0 getbad 0x100000 EINVAL", "mtd0 getbad 0xffffffffffffffff EINVAL"},
     "..B....."},
    {"erase: aligned inside, misaligned, past the end, empty, up to a bad block", "", "/dev/mtd0",
     "rw",
     {"erase", "0", "0x20000", "erase", "0x10000", "0x20000", "erase", "0", "0x10000", "erase",
      "0xe0000", "0x40000", "erase", "0", "0", "erase", "0x20000", "0x40000", "erase64", "0xc0000",
      "0x40000"},
     {"0x0", "-1 EINVAL", "-1 EINVAL", "-1 EINVAL", "0x0", "-1 EIO", "0x0"},
     {"mtd0 erase 0x0 0x20000 ok", "mtd0 erase 0x10000 0x20000 EINVAL",
      "mtd0 erase 0x0 0x10000 EINVAL", "mtd0 erase 0xe0000 0x40000 EINVAL", "mtd0 erase 0x0 0x0 ok",
      "mtd0 erase 0x20000 0x40000 EIO", "mtd0 erase 0xc0000 0x40000 ok"},
     "EEB...EE"},
    {"erased bytes read 0xFF, written pages read back", "", "/dev/mtd0", "rw",
     {"erase", "0", "0x20000", "write", "0x1000", "0xa5", "seek", "0", "set", "read", "0x2000"},
     {"0x0", "0x1000", "0x0", "0x2000 a5*0x1000,ff*0x1000"},
     {"mtd0 erase 0x0 0x20000 ok", "mtd0 write 0x0 0x1000 0x1000"}, "W.B....."},
    {"write: position and length must be whole subpages (quarter pages)", "", "/dev/mtd0", "rw",
     {"seek", "0x100", "set", "write", "0x800", "1", "seek", "0", "set", "write", "0x100", "1",
      "write", "0", "1", "seek", "0", "cur", "write", "0x200", "1", "seek", "0", "cur"},
     {"0x100", "-1 EINVAL", "0x0", "-1 EINVAL", "0x0", "0x0", "0x200", "0x200"},
     {"mtd0 write 0x100 0x800 EINVAL", "mtd0 write 0x0 0x100 EINVAL",
      "mtd0 write 0x0 0x200 0x200"},
     "W.B....."},
    {"a bad block takes a write, as the kernel's do, and it is recorded", "", "/dev/mtd0", "rw",
     {"seek", "0x40000", "set", "write", "0x800", "0", "seek", "0", "cur", "pread", "0x40000",
      "0x800"},
     {"0x40000", "0x800", "0x40800", "0x800 00*0x800"},
     {"mtd0 badwrite 0x40000 0x800", "mtd0 write 0x40000 0x800 0x800"}, "..B....."},
    {"a write crossing the end is cut short, the next gives ENOSPC", "", "/dev/mtd0", "rw",
     {"erase", "0xe0000", "0x20000", "seek", "0xff800", "set", "write", "0x1000", "7", "write",
      "0x800", "7", "seek", "0", "cur"},
     {"0x0", "0xff800", "0x800", "-1 ENOSPC", "0x100000"},
     {"mtd0 erase 0xe0000 0x20000 ok", "mtd0 write 0xff800 0x800 0x800",
      "mtd0 write 0x100000 0x800 ENOSPC"},
     "..B....W"},
    {"programming a page twice ANDs the bits and is recorded", "", "/dev/mtd0", "rw",
     {"erase", "0", "0x20000", "pwrite", "0", "0x800", "0xf0", "pwrite", "0", "0x1000", "0x3c",
      "pread", "0", "0x1800"},
     {"0x0", "0x800", "0x1000", "0x1800 30*0x800,3c*0x800,ff*0x800"},
     {"mtd0 erase 0x0 0x20000 ok", "mtd0 write 0x0 0x800 0x800", "mtd0 reprogram 0x0 0x800",
      "mtd0 write 0x0 0x1000 0x1000"},
     "X.B....."},
    {"an erase clears a programmed-twice block", "", "/dev/mtd0", "rw",
     {"pwrite", "0", "0x800", "1", "pwrite", "0", "0x800", "1", "erase", "0", "0x20000"},
     {"0x800", "0x800", "0x0"}, {"*"}, "E.B....."},
    {"a block written up to its end with 0xFF pages shows as padded", "", "/dev/mtd0", "rw",
     {"erase", "0x20000", "0x20000", "pwrite", "0x20000", "0x10000", "0x11", "pwrite", "0x30000",
      "0x10000", "0xff"},
     {"0x0", "0x10000", "0x10000"}, {"*"}, ".PB....."},
    {"lseek stays within the device", "", "/dev/mtd0", "ro",
     {"seek", "0x100000", "set", "seek", "0x100001", "set", "seek", "-1", "set", "seek", "-0x800",
      "end", "seek", "0x800", "cur", "seek", "1", "cur", "seek", "0", "cur"},
     {"0x100000", "-1 EINVAL", "-1 EINVAL", "0xff800", "0x100000", "-1 EINVAL", "0x100000"}, {},
     ""},
    {"reads are cut at the end", "", "/dev/mtd0", "ro",
     {"seek", "0", "end", "read", "0x10", "pread", "0xfff00", "0x200"},
     {"0x100000", "0x0", "0x100 ff*0x100"}, {}, ""},
    {"a read-only descriptor may query but not change the flash", "", "/dev/mtd0", "ro",
     {"write", "0x800", "0", "erase", "0", "0x20000", "markbad", "0", "bad", "0", "info"},
     {"-1 EBADF", "-1 EPERM", "-1 EPERM", "0x0",
      "0x0 type 4 flags 0x400 size 0x100000 erasesize 0x20000 writesize 0x800 oobsize 64 padding 0"},
     {"mtd0 getbad 0x0 0", "mtd0 getinfo ok"}, ""},
    {"marking a block bad", "", "/dev/mtd0", "rw",
     {"markbad", "0x60000", "bad", "0x60000", "pwrite", "0x60000", "0x800", "0", "eccstats"},
     {"0x0", "0x1", "0x800", "0x0 badblocks 2"},
     {"mtd0 markbad 0x60000 ok", "mtd0 getbad 0x60000 1", "mtd0 badwrite 0x60000 0x800",
      "mtd0 write 0x60000 0x800 0x800"},
     "..BB...."},
    {"MEMWRITE without OOB writes like pwrite", "", "/dev/mtd0", "rw",
     {"memwrite", "0x800", "0x800", "0x77", "pread", "0", "0x1800", "seek", "0", "cur"},
     {"0x0", "0x1800 ff*0x800,77*0x800,ff*0x800", "0x0"}, {"mtd0 write 0x800 0x800 0x800"},
     "W.B....."},
    {"unknown requests", "", "/dev/mtd0", "rw", {"ioctl", "0x4d63", "size64"},
     {"-1 ENOTTY", "-1 ENOTTY"}, {}, ""},
    {"stat reports the MTD character device", "mtd3 size=0x40000\n", "/dev/mtd3", "ro",
     {"stat", "fstat", "lstat"},
     {"0x0 chr 90:6 size 0", "0x0 chr 90:6 size 0", "0x0 chr 90:6 size 0"}, {}, ""},
    {"erase failure at block k", "mtd1 size=0x80000 erase-fail=1\n", "/dev/mtd1", "rw",
     {"pwrite", "0x20000", "0x800", "0", "erase", "0", "0x60000", "pread", "0x20000", "0x800"},
     {"0x800", "-1 EIO", "0x800 ff*0x800"},
     {"mtd1 write 0x20000 0x800 0x800", "mtd1 erase 0x0 0x60000 EIO"}, ""},
    {"write failure at block k", "mtd1 size=0x80000 write-fail=1\n", "/dev/mtd1", "rw",
     {"pwrite", "0x1f800", "0x1000", "5", "pread", "0x1f800", "0x1000"},
     {"-1 EIO", "0x1000 05*0x1000"}, {"mtd1 write 0x1f800 0x1000 EIO"}, ""},
    {"short write at block k", "mtd1 size=0x80000 write-short=1\n", "/dev/mtd1", "rw",
     {"write", "0x20000", "1", "write", "0x20000", "2", "seek", "0", "cur", "pread", "0x20000",
      "0x20000"},
     {"0x20000", "0x10000", "0x30000", "0x20000 02*0x10000,ff*0x10000"},
     {"mtd1 write 0x0 0x20000 0x20000", "mtd1 write 0x20000 0x20000 0x10000"}, ""},
    {"bad-block query failure at block k", "mtd1 size=0x80000 getbad-fail=3\n", "/dev/mtd1", "ro",
     {"bad", "0x40000", "bad", "0x60000"}, {"0x0", "-1 EIO"},
     {"mtd1 getbad 0x40000 0", "mtd1 getbad 0x60000 EIO"}, ""},
    {"geometry query failure", "mtd1 size=0x80000 getinfo-fail\n", "/dev/mtd1", "ro", {"info"},
     {"-1 EIO"}, {"mtd1 getinfo EIO"}, ""},
    {"mtdblock: any position, the erase block written back whole", "", "/dev/mtdblock0", "rw",
     {"pwrite", "0x100", "0x10", "0x55", "pread", "0", "0x200", "size64", "stat", "seek", "0",
      "end"},
     {"0x10", "0x200 ff*0x100,55*0x10,ff*0xf0", "0x0 0x100000", "0x0 blk 31:0 size 0", "0x100000"},
     {"mtdblock0 erase 0x0 0x20000 ok", "mtdblock0 write 0x0 0x20000 0x20000"}, "P.B....."},
    {"mtdblock: eight writes of 4 KiB fill the cache, fsync writes the erase block back once",
     "", "/dev/mtdblock0", "rw",
     {"pwrite", "0", "0x1000", "1", "pwrite", "0x1000", "0x1000", "2", "pwrite", "0x2000",
      "0x1000", "3", "pwrite", "0x3000", "0x1000", "4", "pwrite", "0x4000", "0x1000", "5",
      "pwrite", "0x5000", "0x1000", "6", "pwrite", "0x6000", "0x1000", "7", "pwrite", "0x7000",
      "0x1000", "8", "fsync", "pread", "0x6800", "0x2000"},
     {"0x1000", "0x1000", "0x1000", "0x1000", "0x1000", "0x1000", "0x1000", "0x1000", "0x0",
      "0x2000 07*0x800,08*0x1000,ff*0x800"},
     {"mtdblock0 erase 0x0 0x20000 ok", "mtdblock0 write 0x0 0x20000 0x20000"}, "P.B....."},
    {"mtdblock: a failing write-back shows at fsync, and is lost without it", "",
     "/dev/mtdblock0", "rw", {"pwrite", "0x40000", "0x1000", "0", "fsync", "pwrite", "0x41000",
                              "0x1000", "0"},
     {"0x1000", "-1 EIO", "0x1000"},
     {"mtdblock0 erase 0x40000 0x20000 EIO", "mtdblock0 erase 0x40000 0x20000 EIO"}, "..B....."},
    {"mtdblock: the close of the last descriptor writes the cache back", "", "/dev/mtdblock0",
     "rw", {"pwrite", "0x20000", "0x800", "0x33", "reopen", "pread", "0x20000", "0x800"},
     {"0x800", "0x0", "0x800 33*0x800"},
     {"mtdblock0 erase 0x20000 0x20000 ok", "mtdblock0 write 0x20000 0x20000 0x20000"},
     ".PB....."},
    {"other files pass through untouched", "", "/tmp/plain", "rw",
     {"write", "0x10", "0x41", "seek", "0x3", "set", "read", "0x20", "stat", "size64"},
     {"0x10", "0x3", "0xd 41*0xd", "0x0 reg", "-1 ENOTTY"}, {}, ""},
};

TEST(NandSim, Behaviours)
{
    // An ASSERT leaves the whole test, so a sandbox that cannot be set up also skips the rows
    // after it. The EXPECTs on results let the next row run.
    for (const Case &c : kCases) {
        // The rows share one test, so this is what names the failing row in a message.
        SCOPED_TRACE(c.name);
        sim::SandboxOptions options;
        // kDevice ends in a newline, so the row's own description starts on a fresh line.
        options.nand = std::string(kDevice) + c.devices;
        sim::Sandbox sb(options);
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(sim::build_path("nand_probe"), "/app/bin/nand_probe"));
        // The probe opens its path without O_CREAT, so the row on a plain file needs the file to
        // be there already. It starts empty, which is why that row can read back just what it
        // wrote.
        ASSERT_TRUE(sb.write_file("/tmp/plain", ""));
        // The shell is there for the redirection. With exec the probe takes the shell's place, so
        // the outcome is the probe's own exit status or signal and not one passed on by the shell.
        sim::Outcome out = sb.run({"/bin/sh", "-c",
                                   "exec /app/bin/nand_probe" +
                                       quote_all({c.path, c.mode}) + quote_all(c.ops) +
                                       " > /tmp/out.txt"});
        // Status 0 says only that the path opened and every operation name was known; operations
        // that fail still end in 0 and are judged by their lines below. The output goes into the
        // message because it shows how far the probe came.
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.read_file("/tmp/out.txt");
        // Compares the complete list, so a missing or an additional line fails as well as a wrong
        // one.
        EXPECT_EQ(lines_of(sb.read_file("/tmp/out.txt")), c.out);
        // Only the single entry "*" turns the check off. The order of the records counts too, such
        // as a reprogram record before the write that caused it.
        if (c.log.size() != 1 || c.log[0] != "*") {
            EXPECT_EQ(sb.nand_ops(), c.log);
        }
        // Looks at mtd0 only, so rows that work on another device leave the map empty and rely on
        // their output and log.
        if (!c.map.empty()) {
            EXPECT_EQ(sb.nand_map(0), c.map);
        }
    }
}

// No program runs here: the device list, map and image are there once the sandbox is built. The
// description also shows that a comment line and a blank line are accepted between devices, and
// that device numbers may have gaps.
TEST(NandSim, ProcMtdListsTheDevices)
{
    sim::SandboxOptions options;
    options.nand = "# two devices\nmtd0 size=0x100000 name=kernel\n\nmtd5 size=0x800000 erasesize=0x10000\n";
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    // Sizes are eight hex digits without 0x. A device described without a name is listed under its
    // own, here "mtd5".
    EXPECT_EQ(sb.read_file("/proc/mtd"), "dev:    size   erasesize  name\n"
                                         "mtd0: 00100000 00020000 \"kernel\"\n"
                                         "mtd5: 00800000 00010000 \"mtd5\"\n");
    // 0x800000 / 0x10000 gives 128 blocks, so the map follows the device's own erase size and not
    // the 0x20000 that mtd0 has.
    EXPECT_EQ(sb.nand_map(5), std::string(128, '.'));
    // A new chip reads as 0xFF throughout, although its map shows '.' and not E: E needs an erase
    // that was really carried out.
    EXPECT_EQ(sb.nand_image(0), std::string(0x100000, '\xff'));
}

// A faulty description must make the sandbox report not ok and keep a message that names the line
// and the reason.
TEST(NandSim, DescriptionErrors)
{
    const std::pair<const char *, const char *> cases[] = {
        {"mtd0\n", "line 1: size must be a whole number of erase blocks"},
        {"mtd0 size=0x30000 erasesize=0x20000\n", "line 1: size must be"},
        {"\nmtd0 size=0x40000 bda=1\n", "line 2: unknown key in \"bda=1\""},
        {"mtd0 size=0x40000 bad=2\n", "line 1: a block number past the end"},
        {"mtd0 size=0x40000 bad=x\n", "line 1: bad value in \"bad=x\""},
        {"mtd0 size=0x40000\nmtd0 size=0x40000\n", "line 2: device listed twice"},
        {"nand0 size=0x40000\n", "line 1: a device line starts with mtdN"},
        {"mtd0 size=0x40000 erasesize=0x20000 pagesize=0x3000\n", "line 1: erasesize must be"},
        {"mtd0 size=0x40000 cut\n", "line 1: unknown flag in \"cut\""},
    };
    for (const auto &c : cases) {
        sim::SandboxOptions options;
        options.nand = c.first;
        sim::Sandbox sb(options);
        EXPECT_FALSE(sb.ok()) << c.first;
        EXPECT_NE(sb.error().find(c.second), std::string::npos) << c.first << ": " << sb.error();
    }
}

}  // namespace
