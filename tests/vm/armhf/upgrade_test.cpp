// The device's own architecture: the armhf upgrader in the armhf VM on the
// ARM kernel's nandsim, the file-mode upgrade of two partitions.
#include "vm/upgrade_scenario.h"

namespace {

constexpr size_t kBlock = vmtest::kEraseBlock;

TEST(ArmhfUpgradeOnKernel, FileModeTwoPartitionsEncryptedHeads)
{
    vmtest::run_upgrade_scenario({"FileModeTwoPartitionsEncryptedHeads",
                                  true,
                                  false,
                                  {{1, 20 * kBlock + 0x8000}, {2, 3 * kBlock + 0x10000}}},
                                 "armhf");
}

}  // namespace
