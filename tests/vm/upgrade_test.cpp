// The real upgrader on the kernel's MTD stack (x86_64): one VM per scenario.
#include "vm/upgrade_scenario.h"

namespace {

using vmtest::UpgradeScenario;

constexpr size_t kBlock = vmtest::kEraseBlock;

// Partitions of kPartitions: mtd1's bad block 12 lies inside its 20.5 blocks
// of data, mtd2's bad block 28 in its erased tail; mtd0's 6 blocks and a
// byte need every one of its 7 good blocks.
const UpgradeScenario kScenarios[] = {
    {"FileModeTwoPartitionsEncryptedHeads",
     true,
     false,
     {{1, 20 * kBlock + 0x8000}, {2, 3 * kBlock + 0x10000}}},
    {"DataNeedEveryGoodBlock", false, false, {{0, 6 * kBlock + 1}}},
    {"SameVersionLeavesTheFlash", true, true, {{1, 20 * kBlock + 0x8000}, {2, 3 * kBlock}}},
};

// These, then the rows that the armhf VM runs too.
std::vector<UpgradeScenario> all_scenarios()
{
    std::vector<UpgradeScenario> rows(std::begin(kScenarios), std::end(kScenarios));
    rows.insert(rows.end(), std::begin(vmtest::kSharedScenarios),
                std::end(vmtest::kSharedScenarios));
    return rows;
}

class UpgradeOnKernel : public ::testing::TestWithParam<UpgradeScenario>
{
};

TEST_P(UpgradeOnKernel, FlashMatchesThePackage)
{
    vmtest::run_upgrade_scenario(GetParam(), "x86_64");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UpgradeOnKernel, ::testing::ValuesIn(all_scenarios()),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
