// devsim with the power cut in the middle of the flashing, then the same
// package run again on the device that the cut left (its flash, bad blocks
// and persistent files; a fresh boot otherwise): the second run ends with
// the package's data on the flash and a reboot request. Each cut takes two
// whole upgrade runs (about a minute), so each is a test of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_writer.h"
#include "sim/device.h"
#include "test_util.h"

namespace
{

using json = nlohmann::json;

struct Result {
    int status = -1;
    json report;
};

Result devsim(const std::string &args)
{
    Result r;
    const std::string cmd = sim::build_path("devsim") + " " + args + " --json --quiet 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.report = json::parse(out, nullptr, false);
    return r;
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// On the default device: mtd2 of 300000 bytes (blocks 0 and 1, block 2
// padded, 29 erased), then mtd3 of 0x50000 + 777 bytes across its bad block
// 1 (blocks 0 and 2, block 3 padded, 60 erased); mtd4 of the installed
// version stays. The flasher's erase and write calls: 1..35 for mtd2 (the
// write of its padded block is call 6), 36..101 for mtd3.
std::string write_package(const std::string &dir)
{
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    const uint32_t rom[4] = {1, 10, 0, 22};
    std::copy(rom, rom + 4, spec.rom_version);
    const struct {
        uint32_t id;
        uint32_t version[4];
        size_t size;
    } parts[] = {
        {2, {2, 0, 0, 1}, 300000}, {3, {3, 0, 0, 1}, 0x50000 + 777}, {4, {4, 0, 0, 0}, 70000}};
    std::mt19937 gen(11);
    for (const auto &p : parts) {
        RomPartitionSpec ps;
        ps.partition_id = p.id;
        std::copy(p.version, p.version + 4, ps.partition_version);
        ps.data.resize(p.size);
        for (uint8_t &b : ps.data)
            b = static_cast<uint8_t>(gen());
        spec.partitions.push_back(ps);
    }
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    const std::string path = dir + "/fw.rom";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return path;
}

struct Cut {
    const char *name;
    int at;        // the erase or write call cut
    int mtd;       // the partition it falls in
    size_t block;  // the block it leaves interrupted
};

const Cut kCuts[] = {
    {"InsideTheFirstPartition", 4, 2, 1},
    {"DuringThePaddedBlock", 6, 2, 2},
    {"InsideTheSecondPartition", 39, 3, 2},
};

void PrintTo(const Cut &c, std::ostream *os)
{
    *os << c.name;
}

class DevsimPowerCut : public ::testing::TestWithParam<Cut>
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/devsim-cut-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

std::map<std::string, std::string> block_maps(const json &report)
{
    std::map<std::string, std::string> maps;
    for (const json &f : report["partitions"])
        maps[std::to_string(f["id"].get<int>())] = f["block_map"];
    return maps;
}

TEST_P(DevsimPowerCut, SecondRunRepairsTheFlash)
{
    const Cut &c = GetParam();
    const std::string pkg = write_package(dir_);
    const std::string first = dir_ + "/first", second = dir_ + "/second";

    const Result cut = devsim("run " + pkg + " --power-cut " + std::to_string(c.at) + " --seed " +
                              std::to_string(c.at) + " --keep " + first);
    ASSERT_EQ(cut.status, 5) << cut.report.dump(1);
    EXPECT_EQ(cut.report["verdict"], "power_cut");
    EXPECT_EQ(cut.report["power_cut"]["cut"], true);
    EXPECT_EQ(cut.report["reboot_requested"], false);
    const auto cut_maps = block_maps(cut.report);
    EXPECT_EQ(cut_maps.at(std::to_string(c.mtd))[c.block], 'I')
        << cut_maps.at(std::to_string(c.mtd));
    // The cut call is the at-th erase or write of the run, numbered so in
    // the kept ops.log, and the report names it.
    std::vector<std::string> calls;
    for (const std::string &l : lines_of(first + "/ops.log")) {
        std::istringstream in(l);
        std::string number, dev, op;
        in >> number >> dev >> op;
        if (op == "erase" || op == "write") {
            calls.push_back(l.substr(l.find(dev)));
            EXPECT_EQ(number, std::to_string(calls.size())) << l;
        }
    }
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.at));
    EXPECT_EQ(calls.back().rfind("mtd" + std::to_string(c.mtd) + " ", 0), 0u) << calls.back();
    EXPECT_EQ(calls.back().substr(calls.back().size() - 4), " cut");
    EXPECT_EQ(cut.report["power_cut"]["operation"]["line"], calls.back());
    EXPECT_EQ(cut.report["power_cut"]["operation"]["partition"], c.mtd);
    EXPECT_EQ(cut.report["power_cut"]["operation"]["block"], c.block);
    EXPECT_EQ(cut.report["operations"]["calls"], c.at);

    const Result again = devsim("run " + pkg + " --kept-device " + first + " --keep " + second);
    ASSERT_EQ(again.status, 0) << again.report.dump(1);
    EXPECT_EQ(again.report["verdict"], "succeeded");
    EXPECT_EQ(again.report["reboot_requested"], true);
    // It started on the flash the cut left.
    std::map<std::string, std::string> started;
    for (const auto &[id, map] : again.report["kept_device"]["block_maps"].items())
        started[id] = map;
    EXPECT_EQ(started, cut_maps);
    for (const json &f : again.report["partitions"]) {
        SCOPED_TRACE("mtd" + std::to_string(f["id"].get<int>()));
        if (!f["planned"].is_null()) {
            EXPECT_EQ(f["matches_package"], true);
        }
        EXPECT_EQ(f["block_map"].get<std::string>().find_first_of("IT"), std::string::npos)
            << f["block_map"];
    }
    for (const std::string &l : lines_of(second + "/ops.log")) {
        EXPECT_EQ(l.find("reprogram"), std::string::npos) << l;
        EXPECT_EQ(l.find("badwrite"), std::string::npos) << l;
    }
}

// The options' errors: the command line's (2) before anything runs, a
// kept directory without a device (4).
TEST(DevsimPowerCutOptions, Errors)
{
    const testutil::TempDir temp("devsim-cut");
    ASSERT_TRUE(temp.ok());
    const std::string &dir = temp.path();
    const std::string pkg = write_package(dir);
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"run " + pkg + " --seed 3", 2},
        {"run " + pkg + " --power-cut 0", 2},
        {"run " + pkg + " --power-cut x", 2},
        {"run " + pkg + " --kept-device " + dir + "/none", 4},
        {"run " + pkg + " --kept-device " + dir + " --keep " + dir + "/out", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = devsim(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 4) {
            EXPECT_NE(r.report["error"].get<std::string>().find("the kept device"),
                      std::string::npos)
                << r.report.dump(1);
        }
    }
}

std::string cut_name(const ::testing::TestParamInfo<Cut> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cuts, DevsimPowerCut, ::testing::ValuesIn(kCuts), cut_name);

}  // namespace
