// The flasher of a device that requires package signatures: every block goes
// to the flash through the flasher's block buffer only after its tag equals
// the one the signature check's pass recorded, so a byte of the image changed
// after the check stops the run before that block is erased or written: no
// byte other than the verified ones reaches the flash.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dev_signing_key.h"
#include "aes/aes128.h"
#include "keys/rom_keys.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Partition 1: almost 0x30000 bytes with an encrypted head (read by the
// signature pass in several pieces), written around a bad block.
Bytes data_of_partition()
{
    Bytes d(0x30000 - 8);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return d;
}

struct Case {
    const char *name;
    long change;  // byte of the image changed after the check (-1: none), from the data's start
    const char *nand_fault;  // added to mtd1's line of the NAND description
    int status;
    std::vector<std::string> errors;  // error lines after the checks' lines
};

const Case kCases[] = {
    {"unchanged", -1, "", 0, {}},
    // The chip programs a wrong bit into block 2 (the data's second block):
    // the read-back right after that write stops the run.
    {"block_programmed_wrong", -1, " write-flip=2", 81,
     {"/dev/mtd1: block 1 read back at 0x40000 differs from the data written",
      "UPD_MSG_FLASH_WRITE_ERR"}},
    {"data_byte_changed", 0x25000, "", 81,
     {"mtd1: block 1 of partition 0 (image offset 0x200c4) differs from the verified package, "
      "not written",
      "UPD_MSG_FLASH_WRITE_ERR"}},
    {"head_byte_changed", 10, "", 81,
     {"mtd1: block 0 of partition 0 (image offset 0xc4) differs from the verified package, "
      "not written",
      "UPD_MSG_FLASH_WRITE_ERR"}},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class SignedFlasher : public ::testing::TestWithParam<Case>
{
};

TEST_P(SignedFlasher, ReadBackCatchesAChangedImage)
{
    const Case &c = GetParam();
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.partition_version[3] = 1;
    p.data = data_of_partition();
    spec.partitions.push_back(p);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    const Bytes secret = dev_signing_secret();
    ASSERT_EQ(signature_create(image.data(), image.size(), secret.data(), trailer), 0);
    image.insert(image.end(), trailer, trailer + sizeof(trailer));

    sim::SandboxOptions options;
    options.nand = std::string("mtd1 size=0x100000 bad=1") + c.nand_fault + "\n";
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.install(sim::build_path("flash_signed_burn"), "/app/bin/flash_signed_burn"));
    ASSERT_TRUE(sb.write_file("/tmp/env.conf", "mtd1 0x0,0x100000\n"));
    ASSERT_TRUE(sb.write_file("/app/version.conf", "[Version]\n"));
    ASSERT_TRUE(sb.write_file("/proc/misc_vq0/hwid", "version=5\n"));
    ASSERT_TRUE(sb.write_file("/proc/misc_vq0/mcu_ver", "0"));
    ASSERT_TRUE(sb.write_file("/tmp/image.bin", std::string(image.begin(), image.end())));
    std::vector<std::string> argv = {"/app/bin/flash_signed_burn", "/tmp/image.bin"};
    if (c.change >= 0)
        argv.push_back(std::to_string(layout.data_offset[0] + static_cast<size_t>(c.change)));
    const sim::Outcome out = sb.run(argv, 60);
    EXPECT_TRUE(out.exited(c.status)) << out.describe() << "\n" << sb.syslog_dump();

    // The writer's error lines, but for the bad block's.
    std::vector<std::string> errors;
    bool after = false;
    for (const auto &line : sb.syslog()) {
        std::string m = line.message();
        while (!m.empty() && m.back() == '\n')
            m.pop_back();
        if (m.find("part_blocks:") != std::string::npos ||
            m.find("MEMGETBADBLOCK found a bad block") != std::string::npos) {
            after = true;
            continue;
        }
        if (after && line.level == 3 && m != "write done")
            errors.push_back(m);
    }
    EXPECT_EQ(errors, c.errors) << sb.syslog_dump();

    // The flash holds only verified bytes: the partition's data, head
    // decrypted, in blocks 0 and 2 around the bad one, up to the block that
    // changed; that block and the ones after it are never erased or written.
    const Bytes want = p.data;
    const size_t changed_block = c.change < 0 ? 2 : static_cast<size_t>(c.change) / 0x20000;
    const std::string stored = sb.nand_image(1);
    const Bytes flash(stored.begin(), stored.end());
    ASSERT_GE(flash.size(), 0x20000 + want.size());
    const Bytes erased(0x20000, 0xFF);
    if (changed_block > 0) {
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 0x20000, flash.begin()));
    } else {
        EXPECT_TRUE(std::equal(erased.begin(), erased.end(), flash.begin()));
    }
    // (A block programmed wrong holds what the chip made of it.)
    if (changed_block > 1 && *c.nand_fault == '\0') {
        EXPECT_TRUE(std::equal(want.begin() + 0x20000, want.end(), flash.begin() + 0x40000));
    } else if (changed_block <= 1) {
        EXPECT_TRUE(std::equal(erased.begin(), erased.end(), flash.begin() + 0x40000));
    }
}

INSTANTIATE_TEST_SUITE_P(Images, SignedFlasher, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
