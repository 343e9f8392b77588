// The armhf VM (Debian's armmp kernel on qemu's virt machine) with the
// programs of the armhf test build: nandsim's devices, the MTD operation
// table with the same answers as on x86_64, and the device sandbox inside.
#include <gtest/gtest.h>

#include <string>

#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace {

TEST(ArmhfMtdStack, TableAndSandboxOnTheArmKernel)
{
    vmtest::Vm vm("armhf");
    ASSERT_TRUE(vm.ok()) << vm.error();
    const std::string bin = vmtest::program_dir("armhf");
    ASSERT_FALSE(bin.empty()) << "no armhf test build (make cross-build)";
    vmtest::VmResult r =
        vm.boot("set -e\n" + vmtest::nandsim_with(vmtest::kTableFaults) + "uname -m > machine\n" +
                bin + "/mtd_ops " + vmtest::kTableArgs + " > transcript\n" + bin +
                "/vm_guest sandbox /dev/mtd1 > inside\n");
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("inside");
    EXPECT_EQ(vm.read("machine"), "armv7l\n");
    vmtest::expect_transcript(vm.read("transcript"), "armhf kernel");
    auto inside = vmtest::parse_keys(vm.read("inside"));
    EXPECT_EQ(inside["size"], "0x800000");
    EXPECT_EQ(inside["bad"], "12");
    EXPECT_EQ(inside["ecc_failed"], "0");
}

}  // namespace
