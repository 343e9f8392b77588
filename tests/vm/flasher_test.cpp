// The partition flasher on the kernel's MTD stack: burn_partitions in a
// device sandbox inside the VM, writing a package's partitions to nandsim
// with bad blocks. The flash is dumped with nanddump and compared here with
// what the package says must be there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rompack/rom_writer.h"
#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace {

constexpr size_t kBlock = vmtest::kEraseBlock;

struct Part {
    int id;            // mtdN
    size_t blocks;     // nandsim partition size in blocks
    size_t bad;        // the partition's bad block
    size_t data_size;  // bytes of data in the package
};

// nandsim: mtd0 8 blocks (block 3 bad), mtd1 64 (block 12), mtd2 256 (block
// 28). mtd1's bad block lies inside its data, mtd2's in the erased tail, and
// mtd0's data need every one of its 7 good blocks. Encrypted heads.
TEST(FlasherOnKernel, BadBlocksPaddingErasedTailAndEncryptedHeads)
{
    const std::vector<Part> parts = {{1, 64, 12, 20 * kBlock + 0x8000},
                                     {2, 256, 28, 3 * kBlock + 0x10000},
                                     {0, 8, 3, 6 * kBlock + 1}};
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    for (const Part &p : parts) {
        RomPartitionSpec ps;
        ps.partition_id = static_cast<uint32_t>(p.id);
        const std::string data = vmtest::pattern(p.data_size, static_cast<unsigned>(10 + p.id));
        ps.data.assign(data.begin(), data.end());
        spec.partitions.push_back(ps);
    }
    std::vector<uint8_t> image;
    RomLayout layout{};
    ASSERT_EQ(rom_build(spec, rom_built_in_keys(), &image, &layout), 0);

    vmtest::Vm vm;
    ASSERT_TRUE(vm.ok()) << vm.error();
    ASSERT_TRUE(vm.write("package.rom", std::string(image.begin(), image.end())));
    // Older contents in every partition first, so that erased blocks show.
    std::string fill;
    std::string args;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part &p = parts[i];
        const std::string n = std::to_string(p.id);
        const size_t old_blocks = std::min<size_t>(p.blocks - 1, 40);
        ASSERT_TRUE(vm.write("old" + n, vmtest::pattern(old_blocks * kBlock, 99)));
        fill += "flash_erase -q /dev/mtd" + n + " 0 0\nnandwrite -q -p /dev/mtd" + n + " old" + n +
                "\n";
        args += " " + n + ":" + std::to_string(layout.data_offset[i]) + ":" +
                std::to_string(layout.data_size[i]);
    }
    const std::string bin = vmtest::program_dir("x86_64");
    std::string script = std::string("set -e\n") + vmtest::kNandsim + fill + bin +
                         "/vm_flash --ui package.rom 1" + args + " > flash\n";
    for (const Part &p : parts) {
        const std::string n = std::to_string(p.id);
        script += "nanddump -q --bb=dumpbad -f dump" + n + " /dev/mtd" + n + "\n" + bin +
                  "/vm_guest mtd --read /dev/mtd" + n + " > mtd" + n + "\n" + bin +
                  "/vm_guest erase /dev/mtd" + n + " " + std::to_string(p.bad) + " > erasebad" + n +
                  "\n";
    }
    vmtest::VmResult r = vm.boot(script);
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("flash");
    auto flash = vmtest::parse_keys(vm.read("flash"));
    EXPECT_EQ(flash["result"], "0") << vm.read("flash");

    for (const Part &p : parts) {
        const std::string n = std::to_string(p.id);
        SCOPED_TRACE("mtd" + n);
        const std::string data = vmtest::pattern(p.data_size, static_cast<unsigned>(10 + p.id));
        EXPECT_EQ(vmtest::first_difference(vm.read("dump" + n),
                                           vmtest::expected_flash(data, p.blocks, {p.bad})),
                  "");
        auto mtd = vmtest::parse_keys(vm.read("mtd" + n));
        EXPECT_EQ(mtd["bad"], std::to_string(p.bad));
        EXPECT_EQ(mtd["ecc_failed"], "0") << "a page was programmed twice";
        EXPECT_EQ(vm.read("erasebad" + n), "EIO\n");
    }
}

}  // namespace
