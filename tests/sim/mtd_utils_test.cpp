// Debian's mtd-utils, unchanged, against the simulated flash: they must find
// the devices (/proc/mtd, stat as a character device) and get the results
// they get from the kernel's MTD devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sim/sandbox.h"

namespace
{

const char *const kDevice = "mtd0 size=0x100000 bad=1 name=kernel\n";

// 300000 bytes of a pattern without long runs of one value.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

class MtdUtils : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifdef UPGRADER_UNDER_QEMU
        GTEST_SKIP() << "the host's mtd-utils cannot load the target's simulator library";
#endif
        for (const char *tool : {"/usr/sbin/flash_erase", "/usr/sbin/nandwrite",
                                 "/usr/sbin/nanddump", "/usr/sbin/nandtest"})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " missing (Debian's mtd-utils)";
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.write_file("/tmp/in.bin", data));
    }

    // Runs a shell command line; its stdout and stderr end up in /tmp/out.txt.
    sim::Outcome sh(const std::string &cmd)
    {
        return sb.run({"/bin/sh", "-c", "(" + cmd + ") > /tmp/out.txt 2>&1"});
    }

    sim::Sandbox sb{[] {
        sim::SandboxOptions o;
        o.nand = kDevice;
        return o;
    }()};
    const std::string data = pattern(300000);
};

TEST_F(MtdUtils, EraseWriteWithPaddingAndDumpSkipBadBlocks)
{
    sim::Outcome out = sh("flash_erase /dev/mtd0 0 0");
    ASSERT_TRUE(out.exited(0)) << out.describe() << sb.read_file("/tmp/out.txt");
    EXPECT_NE(sb.read_file("/tmp/out.txt").find("Skipping bad block at 00020000"),
              std::string::npos)
        << sb.read_file("/tmp/out.txt");
    EXPECT_EQ(sb.nand_map(0), "EBEEEEEE");

    out = sh("nandwrite -p /dev/mtd0 /tmp/in.bin");
    ASSERT_TRUE(out.exited(0)) << out.describe() << sb.read_file("/tmp/out.txt");
    EXPECT_NE(sb.read_file("/tmp/out.txt").find("Bad block at 20000, 1 block(s) will be skipped"),
              std::string::npos)
        << sb.read_file("/tmp/out.txt");
    EXPECT_EQ(sb.nand_map(0), "WBWWEEEE");

    // The data fill the good blocks in order; the last page is padded with 0xFF.
    const size_t padded = (data.size() + 0x7ff) / 0x800 * 0x800;
    std::string expect = data + std::string(padded - data.size(), '\xff');
    const std::string flash = sb.nand_image(0);
    ASSERT_EQ(flash.size(), 0x100000u);
    EXPECT_TRUE(flash.substr(0, 0x20000) == expect.substr(0, 0x20000));
    EXPECT_TRUE(flash.substr(0x40000, padded - 0x20000) == expect.substr(0x20000));
    EXPECT_TRUE(flash.substr(0x40000 + padded - 0x20000) ==
                std::string(0x100000 - 0x40000 - (padded - 0x20000), '\xff'));

    out = sh("nanddump --bb=skipbad -l 0x80000 -f /tmp/dump.bin /dev/mtd0");
    ASSERT_TRUE(out.exited(0)) << out.describe() << sb.read_file("/tmp/out.txt");
    const std::string dump = sb.read_file("/tmp/dump.bin");
    ASSERT_EQ(dump.size(), 0x80000u);
    EXPECT_TRUE(dump == expect + std::string(0x80000 - padded, '\xff'));

    for (const std::string &op : sb.nand_ops())
        EXPECT_EQ(op.find("reprogram"), std::string::npos) << op;
}

TEST_F(MtdUtils, NandtestPassesAndReportsTheBadBlock)
{
    sim::Outcome out = sh("nandtest /dev/mtd0");
    const std::string text = sb.read_file("/tmp/out.txt");
    ASSERT_TRUE(out.exited(0)) << out.describe() << text;
    EXPECT_NE(text.find("Bad block at 0x00020000"), std::string::npos) << text;
    EXPECT_NE(text.find("Finished pass 1 successfully"), std::string::npos) << text;
    EXPECT_EQ(sb.nand_map(0), "WBWWWWWW");
}

// nandflipbits reads a block raw, flips a bit and writes it back raw with
// its spare areas: a normal read corrects the bit (and counts it), a raw one
// shows it.
TEST_F(MtdUtils, FlippedBitIsCorrectedAndShowsInARawDump)
{
    sim::Outcome out = sh("flash_erase -q /dev/mtd0 0 1 && nandwrite -q -p /dev/mtd0 /tmp/in.bin && "
                          "nandflipbits /dev/mtd0 3@2064 && nanddump -l 0x20000 -f /tmp/ecc.bin "
                          "/dev/mtd0 && nanddump -q -n -l 0x20000 -f /tmp/raw.bin /dev/mtd0");
    const std::string text = sb.read_file("/tmp/out.txt");
    ASSERT_TRUE(out.exited(0)) << out.describe() << text;
    EXPECT_NE(text.find("ECC: 1 corrected bitflip(s) at offset 0x00000800"), std::string::npos)
        << text;
    EXPECT_TRUE(sb.read_file("/tmp/ecc.bin") == data.substr(0, 0x20000));
    std::string flipped = data.substr(0, 0x20000);
    flipped[2064] = static_cast<char>(flipped[2064] ^ 0x08);
    EXPECT_TRUE(sb.read_file("/tmp/raw.bin") == flipped);
}

// libmtd reads the devices' sysfs attributes, so mtdinfo knows the sub-page
// size and ubiformat the UBI headers' offsets.
TEST_F(MtdUtils, MtdinfoShowsTheSubpageSize)
{
    sim::Outcome out = sh("mtdinfo -u /dev/mtd0");
    const std::string text = sb.read_file("/tmp/out.txt");
    ASSERT_TRUE(out.exited(0)) << out.describe() << text;
    EXPECT_NE(text.find("Sub-page size:                  512 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("Default UBI VID header offset:  512"), std::string::npos) << text;
    EXPECT_NE(text.find("Name:                           kernel"), std::string::npos) << text;
}

TEST_F(MtdUtils, RefusesADeviceThatIsNotListed)
{
    // The placeholder alone is a plain file: libmtd asks stat, as on a kernel.
    ASSERT_TRUE(sb.write_file("/dev/mtd7", ""));
    sim::Outcome out = sh("flash_erase /dev/mtd7 0 0");
    EXPECT_FALSE(out.exited(0)) << out.describe();
    EXPECT_NE(sb.read_file("/tmp/out.txt").find("is not a character device"), std::string::npos)
        << sb.read_file("/tmp/out.txt");
}

}  // namespace
