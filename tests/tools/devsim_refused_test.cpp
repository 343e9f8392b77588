// devsim's report of a run that the device refuses before flashing (a
// package that excludes the board's microcontroller): the failure named,
// every partition not planned and left alone, not one flash call. The
// renderers of such a report are compared byte for byte in
// tests/devsim/report_golden_test.cpp (fixture run_refused.json).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_writer.h"
#include "sim/device.h"
#include "test_util.h"

namespace
{

using json = nlohmann::json;

TEST(DevsimRefusedRun, NothingPlannedNothingWritten)
{
    const testutil::TempDir temp("devsim-refused");
    ASSERT_TRUE(temp.ok());
    const std::string &dir = temp.path();
    // mtd2 and mtd3 newer than installed, for any board but a CS32F035 one.
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    spec.compat_flags = 0x20;
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.partition_version[3] = 1;
        p.data.assign(0x30000, static_cast<uint8_t>(id));
        spec.partitions.push_back(p);
    }
    std::vector<uint8_t> image;
    ASSERT_EQ(rom_build(spec, &image), 0);
    std::ofstream(dir + "/fw.rom", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    std::ofstream(dir + "/board.toml") << "[board]\nmcu_ver = \"65536\"\n";

    const std::string cmd = sim::build_path("devsim") + " run " + dir + "/fw.rom --device " + dir +
                            "/board.toml --fast --json -q --keep " + dir + "/run 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        out.append(buf, n);
    const int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1) << "a failure ID was shown";
    // Not const: a member that is missing reads as null instead of aborting.
    json r = json::parse(out, nullptr, false);
    ASSERT_TRUE(r.is_object()) << out;

    EXPECT_EQ(r["verdict"], "failed");
    EXPECT_EQ(r["failure_id"], -72);
    EXPECT_EQ(r["result_name"], "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE");
    EXPECT_EQ(r["failure"]["flash_fault"], nullptr);
    EXPECT_EQ(r["end"], "exit");
    EXPECT_EQ(r["reboot_requested"], false);
    EXPECT_EQ(r["verification"]["accepted"], false);
    EXPECT_EQ(r["verification"]["result"], -72);
    ASSERT_EQ(r["plan"].size(), 2u);
    for (json &e : r["plan"]) {
        EXPECT_EQ(e["burn"], false) << e;
        EXPECT_EQ(e["reason"], "not examined") << e;
    }
    ASSERT_EQ(r["partitions"].size(), 3u);
    for (json &f : r["partitions"]) {
        SCOPED_TRACE("mtd" + std::to_string(f["id"].get<int>()));
        EXPECT_EQ(f["planned"], nullptr);
        EXPECT_EQ(f["done"], "not_planned");
        EXPECT_EQ(f["why_not"], nullptr);
        EXPECT_EQ(f["matches_package"], nullptr);
        EXPECT_EQ(f["block_map"].get<std::string>().find_first_not_of("UB"), std::string::npos)
            << f["block_map"];
    }
    EXPECT_EQ(r["operations"]["calls"], 0);
    EXPECT_EQ(r["operations"]["by_kind"], json::object());
}

}  // namespace
