// A power cut at any erase or write of the partition flasher, and the next
// run of the same plan on the flash as the cut left it: the flash ends as
// an uninterrupted run leaves it, and no page is programmed twice.
//
// Two partitions over flash that holds an older firmware: mtd1 with a bad
// block and a padded last block, mtd2 with a padded last block and an
// erased block after the data. One test per cut, so that ctest runs them
// side by side.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "flash/flasher.h"
#include "rompack/env_table.h"
#include "rompack/rom_format.h"
#include "sim/nand_files.h"
#include "sim/sandbox.h"

namespace
{

constexpr uint32_t B = FLASH_BLOCK_SIZE;

// mtd1: 5 blocks, block 1 bad; mtd2: 3 blocks.
const std::string kDevices = "mtd1 size=0xa0000 bad=1\nmtd2 size=0x60000\n";

struct Part {
    int id;
    uint32_t size;
    uint32_t span;
};

// The new firmware: 2.5 blocks on mtd1 (blocks 0, 2, 3; 4 erased), 1.25
// blocks on mtd2 (blocks 0, 1; 2 erased).
const std::vector<Part> kNew = {{1, 0x50000, 5 * B}, {2, 0x28000, 3 * B}};
// The firmware already on the flash: other data, other lengths.
const std::vector<Part> kOld = {{1, 0x70000, 5 * B}, {2, 0x50000, 3 * B}};

// Erase and write calls of an uninterrupted run of kNew: 4 erases and 3
// writes on mtd1, 3 erases and 2 writes on mtd2.
constexpr int kCalls = 12;

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(seed + 1);
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}

// The image (a head standing in for the headers, then the partitions' data)
// and flash_burn's plan: EnvTable, count, headers, burn flags, encrypt_type.
void make_plan(const std::vector<Part> &parts, int seed, std::string *image, std::string *plan)
{
    *image = std::string(0x1000, '\x5a');
    EnvTable env{};
    std::vector<PartitionHeader> headers;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part &p = parts[i];
        PartitionHeader h{};
        h.partition_id = static_cast<uint32_t>(p.id);
        h.partition_size = p.size;
        h.partition_offset = static_cast<uint32_t>(image->size());
        *image += pattern(p.size, seed + p.id);
        headers.push_back(h);
        EnvEntry &e = env.entry[i];
        snprintf(e.name, sizeof(e.name), "mtd%d", p.id);
        e.start_addr = 0x100000u * static_cast<uint32_t>(p.id);
        e.end_addr = e.start_addr + p.span;
    }
    const std::vector<int32_t> flags(parts.size(), 1);
    const int32_t count = static_cast<int32_t>(parts.size());
    const int32_t encrypt = 0;
    plan->assign(reinterpret_cast<const char *>(&env), sizeof(env));
    plan->append(reinterpret_cast<const char *>(&count), 4);
    plan->append(reinterpret_cast<const char *>(headers.data()),
                 headers.size() * sizeof(PartitionHeader));
    plan->append(reinterpret_cast<const char *>(flags.data()), flags.size() * 4);
    plan->append(reinterpret_cast<const char *>(&encrypt), 4);
}

// What the flash of device id holds after kNew: the data in the first good
// blocks, 0xFF after them (and in the bad block, which no run writes).
std::string expected_flash(int id)
{
    const Part &p = kNew[static_cast<size_t>(id - 1)];
    std::string flash(p.span, '\xff');
    const std::string data = pattern(p.size, 100 + id);
    size_t done = 0;
    for (size_t block = 0; done < data.size(); ++block) {
        if (id == 1 && block == 1)
            continue;
        const size_t n = data.size() - done < B ? data.size() - done : B;
        flash.replace(block * B, n, data.substr(done, n));
        done += n;
    }
    return flash;
}

class PowerCut : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        sim::SandboxOptions options;
        options.nand = kDevices;
        sb_ = std::make_unique<sim::Sandbox>(options);
        ASSERT_TRUE(sb_->ok()) << sb_->error();
        ASSERT_TRUE(sb_->install(sim::build_path("flash_burn"), "/app/bin/flash_burn"));
        std::string image, plan;
        make_plan(kOld, 0, &image, &plan);
        ASSERT_TRUE(sb_->write_file("/tmp/old.bin", image));
        ASSERT_TRUE(sb_->write_file("/tmp/old.plan", plan));
        make_plan(kNew, 100, &image, &plan);
        ASSERT_TRUE(sb_->write_file("/tmp/new.bin", image));
        ASSERT_TRUE(sb_->write_file("/tmp/new.plan", plan));
        // The older firmware, written whole.
        ASSERT_TRUE(burn("old").exited(0));
        ASSERT_EQ(sb_->nand_map(1), "WBWWP");
        ASSERT_EQ(sb_->nand_map(2), "WWP");
    }

    sim::Outcome burn(const std::string &which)
    {
        return sb_->run(
            {"/app/bin/flash_burn", "/tmp/" + which + ".bin", "/tmp/" + which + ".plan"}, 60);
    }

    // The flash holds the new firmware, every block erased before its write.
    void expect_new_flash()
    {
        EXPECT_TRUE(sb_->nand_image(1) == expected_flash(1)) << "mtd1";
        EXPECT_TRUE(sb_->nand_image(2) == expected_flash(2)) << "mtd2";
        EXPECT_EQ(sb_->nand_map(1), "WBWPE");
        EXPECT_EQ(sb_->nand_map(2), "WPE");
    }

    std::unique_ptr<sim::Sandbox> sb_;
};

TEST_F(PowerCut, UninterruptedRunCountsItsCalls)
{
    ASSERT_EQ(sim::nand_restart(sb_->root(), kDevices), "");
    ASSERT_TRUE(burn("new").exited(0));
    EXPECT_EQ(sim::nand_op_count(sb_->root()), static_cast<uint32_t>(kCalls));
    expect_new_flash();
}

TEST_P(PowerCut, NextRunRepairsTheFlash)
{
    const int k = GetParam();
    ASSERT_EQ(sim::nand_restart(sb_->root(), kDevices + "power-cut " + std::to_string(k) +
                                                 " seed=" + std::to_string(k) + "\n"),
              "");
    const sim::Outcome cut = burn("new");
    EXPECT_TRUE(cut.kind == sim::Outcome::Signaled && cut.value == SIGKILL) << cut.describe();
    std::vector<std::string> ops = sb_->nand_ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().substr(ops.back().size() - 4), " cut");
    EXPECT_EQ(sim::nand_op_count(sb_->root()), static_cast<uint32_t>(k));
    const size_t before = ops.size();

    ASSERT_EQ(sim::nand_restart(sb_->root(), kDevices), "");
    const sim::Outcome again = burn("new");
    EXPECT_TRUE(again.exited(0)) << again.describe() << "\n" << sb_->syslog_dump();
    expect_new_flash();
    ops = sb_->nand_ops();
    for (size_t i = before; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].find("reprogram"), std::string::npos) << ops[i];
        EXPECT_EQ(ops[i].find("badwrite"), std::string::npos) << ops[i];
    }
}

INSTANTIATE_TEST_SUITE_P(AtCall, PowerCut, ::testing::Range(1, kCalls + 1));

}  // namespace
