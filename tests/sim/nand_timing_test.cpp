// The simulator's timing model: the description's page program, block erase
// and page read times, off unless the device asks for them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/device.h"
#include "sim/nand_sim.h"

namespace
{

TEST(NandTiming, TimesOfTheDescription)
{
    sim::FlashPartition p;
    p.id = 2;
    p.size = 0x40000;
    p.program_us = sim::SLC_PROGRAM_US;
    p.erase_us = sim::SLC_ERASE_US;
    p.read_us = sim::SLC_READ_US;
    const std::string text = sim::nand_description({p});
    nandsim::NandDescription d{};
    char error[160] = "";
    ASSERT_EQ(nandsim::nand_parse(text.data(), text.size(), &d, error, sizeof(error)), 0) << error;
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.dev[0].tprog_us, 200u);
    EXPECT_EQ(d.dev[0].terase_us, 2000u);
    EXPECT_EQ(d.dev[0].tread_us, 25u);

    for (const char *bad : {"mtd0 size=0x40000 tprog=x\n", "mtd0 size=0x40000 terase=20000000\n"}) {
        EXPECT_EQ(nandsim::nand_parse(bad, strlen(bad), &d, error, sizeof(error)), -1) << bad;
        EXPECT_NE(std::string(error).find("bad value"), std::string::npos) << error;
    }
}

// The devices of the tests take no time on their flash.
TEST(NandTiming, OffOnTheDefaultDevice)
{
    for (const sim::FlashPartition &p : sim::default_device().partitions) {
        EXPECT_EQ(p.program_us + p.erase_us + p.read_us, 0u) << p.id;
    }
    const std::string text = sim::nand_description(sim::default_device().partitions);
    EXPECT_EQ(text.find(" t"), std::string::npos) << text;
}

}  // namespace
