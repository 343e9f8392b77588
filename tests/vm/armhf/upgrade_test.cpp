// The device's own architecture: the armhf upgrader in the armhf VM on the
// ARM kernel's nandsim, the file-mode upgrade of two partitions and the rows
// that the x86_64 VM runs too (buffer mode, worn blocks, a device that
// requires signatures, bit flips). One VM per row.
#include "vm/upgrade_scenario.h"

namespace {

using vmtest::UpgradeScenario;

constexpr size_t kBlock = vmtest::kEraseBlock;

std::vector<UpgradeScenario> armhf_scenarios()
{
    std::vector<UpgradeScenario> rows = {{"FileModeTwoPartitionsEncryptedHeads",
                                          true,
                                          false,
                                          {{1, 20 * kBlock + 0x8000}, {2, 3 * kBlock + 0x10000}}}};
    rows.insert(rows.end(), std::begin(vmtest::kSharedScenarios),
                std::end(vmtest::kSharedScenarios));
    return rows;
}

class ArmhfUpgradeOnKernel : public ::testing::TestWithParam<UpgradeScenario>
{
};

TEST_P(ArmhfUpgradeOnKernel, FlashMatchesThePackage)
{
    vmtest::run_upgrade_scenario(GetParam(), "armhf");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ArmhfUpgradeOnKernel, ::testing::ValuesIn(armhf_scenarios()),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
