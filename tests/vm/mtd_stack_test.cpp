// The kernel's MTD stack as the tests meet it: nandsim with injected bad
// blocks in a VM, its character and block devices, what mtd-utils make of
// it, the ECC counts that give away a page programmed twice, and the device
// sandbox running inside the VM on the kernel's devices.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace {

constexpr size_t kBlock = 0x20000;
using vmtest::kNandsim;
using vmtest::parse_keys;
using vmtest::pattern;

std::string guest()
{
    return vmtest::program_dir("x86_64") + "/vm_guest";
}

TEST(MtdStack, NandsimDevicesGeometryBadBlocksAndMtdUtils)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    // Three and a half blocks: nandwrite -p skips the bad block 3 and pads
    // the last page.
    const std::string data = pattern(0x70000, 1);
    ASSERT_TRUE(vm.write("data.bin", data));
    const std::string g = guest();
    vmtest::VmResult r =
        vm.boot(std::string("set -e\n") + kNandsim +
                "cat /proc/mtd > proc_mtd\n"
                "stat -c '%n %F %t:%T' /dev/mtd0 /dev/mtd3 /dev/mtdblock0 "
                "/dev/mtdblock3 > nodes\n"
                "for n in 0 1 2 3; do " +
                g +
                " mtd /dev/mtd$n > mtd$n; done\n"
                "flash_erase -q /dev/mtd0 0 0\n"
                "nandwrite -q -p /dev/mtd0 data.bin\n"
                "nanddump -q --bb=dumpbad -f dump0 /dev/mtd0\n" +
                g + " mtd --read /dev/mtd0 > after0\n" + g + " erase /dev/mtd0 3 > erase_bad\n");
    ASSERT_TRUE(r.ok()) << r.describe();

    EXPECT_NE(vm.read("proc_mtd").find("mtd3: 05700000 00020000"), std::string::npos)
        << vm.read("proc_mtd");
    EXPECT_EQ(vm.read("nodes"),
              "/dev/mtd0 character special file 5a:0\n"
              "/dev/mtd3 character special file 5a:6\n"
              "/dev/mtdblock0 block special file 1f:0\n"
              "/dev/mtdblock3 block special file 1f:3\n");

    // Each partition's bad block, counted in the partition.
    const std::map<int, std::pair<std::string, std::string>> parts = {{0, {"0x100000", "3"}},
                                                                      {1, {"0x800000", "12"}},
                                                                      {2, {"0x2000000", "28"}},
                                                                      {3, {"0x5700000", "172"}}};
    for (const auto &[n, want] : parts) {
        auto keys = parse_keys(vm.read("mtd" + std::to_string(n)));
        SCOPED_TRACE("mtd" + std::to_string(n));
        EXPECT_EQ(keys["type"], "4");  // MTD_NANDFLASH
        EXPECT_EQ(keys["size"], want.first);
        EXPECT_EQ(keys["erasesize"], "0x20000");
        EXPECT_EQ(keys["writesize"], "2048");
        EXPECT_EQ(keys["oobsize"], "64");
        EXPECT_EQ(keys["bad"], want.second);
    }

    // nanddump with the bad block: data blocks 0..2, the bad block erased,
    // the rest of the data, then erased blocks.
    const std::string dump = vm.read("dump0");
    ASSERT_EQ(dump.size(), 8 * kBlock);
    EXPECT_EQ(vmtest::first_difference(dump, vmtest::expected_flash(data, 8, {3})), "")
        << "nanddump differs from the data shifted past block 3";

    auto after = parse_keys(vm.read("after0"));
    EXPECT_EQ(after["ecc_failed"], "0");
    EXPECT_EQ(after["ecc_badblocks"], "1");
    EXPECT_EQ(vm.read("erase_bad"), "EIO\n");
}

// The kernel takes a second program of a page without an erase; only the
// ECC counts show it afterwards. This is how the tests see double programs.
TEST(MtdStack, PageProgrammedTwiceShowsInEccCounts)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    ASSERT_TRUE(vm.write("a.bin", pattern(kBlock, 2)));
    ASSERT_TRUE(vm.write("b.bin", pattern(kBlock, 3)));
    const std::string g = guest();
    vmtest::VmResult r = vm.boot(std::string("set -e\n") + kNandsim +
                                 "flash_erase -q /dev/mtd1 0 2\n"
                                 "nandwrite -q /dev/mtd1 a.bin\n" +
                                 g +
                                 " mtd --read /dev/mtd1 > once\n"
                                 "nandwrite -q /dev/mtd1 b.bin\n" +
                                 g + " mtd --read /dev/mtd1 > twice\n");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(parse_keys(vm.read("once"))["ecc_failed"], "0");
    EXPECT_NE(parse_keys(vm.read("twice"))["ecc_failed"], "0");
}

// The device sandbox inside the VM, with the kernel's nodes in its /dev.
TEST(MtdStack, SandboxInsideTheVmReachesTheKernelDevices)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    const std::string g = guest();
    vmtest::VmResult r =
        vm.boot(std::string("set -e\n") + kNandsim + g + " mtd /dev/mtd1 > outside\n" + g +
                " sandbox /dev/mtd1 > inside\n");
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("inside");
    EXPECT_EQ(vm.read("inside"), vm.read("outside"));
    EXPECT_EQ(parse_keys(vm.read("inside"))["bad"], "12");
}

}  // namespace

namespace {

// The runner's own verdicts: the script's status comes back, and a VM that
// does not power off is ended by its time limit with its console kept.
TEST(VmRunner, ScriptStatusComesBack)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    vmtest::VmResult r = vm.boot("echo result > out\nexit 3\n");
    EXPECT_EQ(r.kind, vmtest::VmResult::Ran) << r.describe();
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(vm.read("out"), "result\n");
}

TEST(VmRunner, HungVmIsEndedWithItsConsole)
{
    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    // The limit leaves room for the boot while the other VM tests start on
    // a 2-core machine (up to a minute to the script there); the VM idles
    // after that.
    vmtest::VmResult r = vm.boot("echo still working\nexec sleep 3600\n", 120);
    EXPECT_EQ(r.kind, vmtest::VmResult::Hung) << r.describe();
    EXPECT_NE(r.describe().find("still working"), std::string::npos) << r.describe();
}

}  // namespace
