// devsim itself: its exit statuses, the JSON report and its block maps
// checked against the kept flash images. The runs take the real pauses of
// an upgrade (about half a minute), so each is a test of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_writer.h"
#include "sim/device.h"
#include "test_util.h"

namespace {

using json = nlohmann::json;

struct Result {
    int status = -1;  // exit status, -1 when devsim did not exit normally
    std::string out;
};

Result devsim(const std::string &args)
{
    Result r;
    const std::string cmd = sim::build_path("devsim") + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return "";
    std::string out(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&out[0], static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// mtd2 newer than the default device's version, mtd4 the installed one.
std::string write_package(const std::string &dir, bool bad_checksum)
{
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    std::mt19937 gen(7);
    for (uint32_t id : {2u, 4u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.partition_version[3] = id == 2 ? 1 : 0;
        p.data.resize(id == 2 ? 200000 : 5000);
        for (uint8_t &b : p.data)
            b = static_cast<uint8_t>(gen());
        spec.partitions.push_back(p);
    }
    if (bad_checksum)
        spec.rom_checksum = 1;
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    const std::string path = dir + (bad_checksum ? "/bad.rom" : "/good.rom");
    write_file(path, std::string(image.begin(), image.end()));
    return path;
}

TEST(Devsim, CommandLineErrorsAndBadDescriptions)
{
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string pkg = write_package(dir, false);
    write_file(dir + "/odd.toml", "[[partition]]\nid = 2\nsize = 0x10000\n");
    write_file(dir + "/unknown.toml", "[boards]\nhwid = \"x\"\n");
    write_file(dir + "/keys.toml", "[board]\ncolour = 1\n");
    write_file(dir + "/versions.toml", "[versions]\nRomVerison = \"1.0.0.0\"\n");
    const struct {
        std::string args;
        int status;
        const char *says;
    } cases[] = {
        {"", 2, nullptr},
        {"fly " + pkg, 2, nullptr},
        {"run", 2, nullptr},
        {"run /nonexistent.rom", 4, nullptr},
        {"run " + pkg + " --upgrader /nonexistent", 4, nullptr},
        {"plan " + pkg + " --device " + dir + "/odd.toml", 4, nullptr},
        {"plan " + pkg + " --device " + dir + "/unknown.toml", 4, nullptr},
        {"plan " + pkg + " --device " + dir + "/keys.toml", 4, nullptr},
        {"plan " + pkg + " --device " + dir + "/versions.toml", 4, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(devsim(c.args).status, c.status);
    }
}

TEST(Devsim, PlanShowsTheBurnPlanWithoutFlashing)
{
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    Result good = devsim("plan " + write_package(dir, false) + " --json");
    ASSERT_EQ(good.status, 0) << good.out;
    json r = json::parse(good.out);
    EXPECT_EQ(r["command"], "plan");
    EXPECT_EQ(r["verification"]["result"], 0);
    ASSERT_EQ(r["plan"].size(), 2u);
    EXPECT_EQ(r["plan"][0]["partition_id"], 2);
    EXPECT_EQ(r["plan"][0]["installed_version"], "2.0.0.0");
    EXPECT_EQ(r["plan"][0]["burn"], true);
    EXPECT_EQ(r["plan"][1]["partition_id"], 4);
    EXPECT_EQ(r["plan"][1]["burn"], false);
    EXPECT_FALSE(r.contains("partitions"));

    // The installed RomVersion: accepted, nothing to write, exit 0.
    RomPackageSpec same_spec;
    same_spec.rom_version[0] = 1;
    same_spec.rom_version[1] = 10;
    same_spec.rom_version[3] = 20;
    RomPartitionSpec mtd2;
    mtd2.partition_id = 2;
    mtd2.partition_version[0] = 3;
    mtd2.data.assign(5000, 0x33);
    same_spec.partitions.push_back(mtd2);
    std::vector<uint8_t> same_image;
    ASSERT_EQ(rom_build(same_spec, &same_image), 0);
    write_file(dir + "/same.rom", std::string(same_image.begin(), same_image.end()));
    Result same = devsim("plan " + dir + "/same.rom --json");
    ASSERT_EQ(same.status, 0) << same.out;
    r = json::parse(same.out);
    EXPECT_EQ(r["verification"]["result"], -86);
    EXPECT_EQ(r["verification"]["result_name"], "UPD_MSG_ROM_VERSION_SAME");
    EXPECT_EQ(r["verification"]["accepted"], true);
    EXPECT_EQ(r["verification"]["same_version"], true);

    Result bad = devsim("plan " + write_package(dir, true) + " --json");
    ASSERT_EQ(bad.status, 1) << bad.out;
    r = json::parse(bad.out);
    EXPECT_EQ(r["verification"]["result"], -97);
    EXPECT_EQ(r["verification"]["result_name"], "UPD_MSG_ROM_CHECKSUM_ERR");
    EXPECT_EQ(r["verification"]["accepted"], false);
    EXPECT_EQ(r["verification"]["same_version"], false);
}

// The demo's report agrees with the flash images it kept: every block of
// a written partition holds what its letter says.
TEST(Devsim, DemoReportMatchesTheFlash)
{
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    Result demo = devsim("demo --json --keep " + dir + "/kept");
    ASSERT_EQ(demo.status, 0) << demo.out;
    json r = json::parse(demo.out);
    EXPECT_EQ(r["command"], "demo");
    EXPECT_EQ(r["verdict"], "succeeded");
    EXPECT_EQ(r["reboot_requested"], true);
    EXPECT_TRUE(r["failure_id"].is_null());
    std::string kept_report;
    for (const json &k : r["kept"])
        if (k["what"] == "report")
            kept_report = k["path"];
    EXPECT_TRUE(json::parse(read_file(kept_report)) == r) << "the kept report differs";
    // The demo leaves its web page beside the rest, the same as --html makes.
    EXPECT_EQ(read_file(dir + "/kept/report.html").rfind("<!DOCTYPE html>", 0), 0u);

    const std::string pkg = read_file(r["package"]["file"].get<std::string>());
    ASSERT_FALSE(pkg.empty());
    std::map<int, std::string> maps;
    for (const json &f : r["partitions"]) {
        const int id = f["id"];
        const std::string map = f["block_map"];
        maps[id] = map;
        const std::string flash = read_file(f["image"].get<std::string>());
        ASSERT_EQ(flash.size(), map.size() * sim::DEVICE_ERASE_BLOCK);
        for (size_t blk = 0; blk < map.size(); ++blk) {
            const std::string got =
                flash.substr(blk * sim::DEVICE_ERASE_BLOCK, sim::DEVICE_ERASE_BLOCK);
            if (map[blk] == 'E' || map[blk] == 'U') {
                EXPECT_EQ(got, std::string(sim::DEVICE_ERASE_BLOCK, '\xff')) << id << ":" << blk;
            }
            if (map[blk] == 'P') {
                EXPECT_EQ(got.back(), '\xff') << id << ":" << blk;
            }
        }
    }
    // mtd2: 300000 bytes = two blocks and a padded tail, the rest erased;
    // mtd3 across its bad block 1; mtd4 (installed version) untouched.
    EXPECT_EQ(maps[2], "WWP" + std::string(29, 'E'));
    EXPECT_EQ(maps[3], "WBWP" + std::string(60, 'E'));
    EXPECT_EQ(maps[4], std::string(16, 'U'));
    EXPECT_GT(r["operations"]["count"].get<int>(), 0);
    for (const json &f : r["partitions"])
        if (!f["planned"].is_null()) {
            EXPECT_EQ(f["matches_package"], true);
        }

    // The timeline: two UPGRADING states, then 30, the flasher's climb, 100.
    std::vector<int> states, progress;
    for (const json &m : r["ui"]) {
        if (m["receiver_id"] == 1 && m["msg_id"] == 4)
            states.push_back(m["param1"]);
        if (m["receiver_id"] == 210 && m["msg_id"] == 0x360002)
            progress.push_back(m["param1"]);
    }
    EXPECT_EQ(states, (std::vector<int>{2, 2}));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), 30);
    EXPECT_EQ(progress.back(), 100);
}

// Fault lists of several blocks in a device description, and what the
// text report shows for them: each listed block in the block map, skipped
// (bad) or failing (write fault) where the flasher meets it, "DIFFERS" when
// the flash does not hold the package's data; and the letter of a page
// programmed twice, from a stand-in upgrader. The package writes mtd2
// (200000 bytes: a full block and a padded one) and leaves mtd4.
struct FaultRow {
    const char *name;
    const char *mtd2;      // the [[partition]] lines of mtd2 after its id
    bool reprogrammer;     // run the stand-in upgrader instead of the real one
    int status;            // devsim's exit status
    std::string map;       // mtd2's block map
    const char *verdict;   // "matches", "DIFFERS" or "failed" (the write failed), from the line
                           // under the map
};

void PrintTo(const FaultRow &r, std::ostream *os)
{
    *os << r.name;
}

class DevsimFaults : public ::testing::TestWithParam<FaultRow> {};

const FaultRow kFaultRows[] = {
    {"BadBlocksAreSkipped", "size = 0x400000\nbad_blocks = [5, 1, 3]\n", false, 0,
     "WBPBEB" + std::string(26, 'E'), "matches"},
    {"TooFewGoodBlocksDiffer", "size = 0x60000\nbad_blocks = [2, 0]\n", false, 1, "BWB",
     "DIFFERS"},
    // The first listed block reached is in the middle of the list.
    {"WriteFaultsFailWhereReached", "size = 0x400000\nwrite_fail = [5, 1, 3]\n", false, 1,
     "WF" + std::string(30, 'U'), "failed"},
    {"PageProgrammedTwice", "size = 0x400000\n", true, 3, "T" + std::string(31, 'U'),
     "DIFFERS"},
};

TEST_P(DevsimFaults, BlockMapAndVerdict)
{
    const FaultRow &row = GetParam();
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/device.toml", std::string("[[partition]]\nid = 2\nstart = 0x00400000\n") +
                                         row.mtd2 +
                                         "\n[[partition]]\nid = 4\nstart = 0x01000000\n"
                                         "size = 0x00200000\n");
    std::string args = "run " + write_package(dir, false) + " --device " + dir + "/device.toml";
    if (row.reprogrammer)
        args += " --upgrader " + sim::build_path("reprogram_probe");
    const Result res = devsim(args);
    EXPECT_EQ(res.status, row.status) << res.out;
    // "  mtd2  MAP", then a line of what was planned and done.
    std::string line, done;
    for (size_t pos = 0, end; (end = res.out.find('\n', pos)) != std::string::npos; pos = end + 1)
        if (res.out.compare(pos, 8, "  mtd2  ") == 0) {
            line = res.out.substr(pos + 8, end - pos - 8);
            const size_t next_end = res.out.find('\n', end + 1);
            done = res.out.substr(end + 1, next_end == std::string::npos ? next_end
                                                                          : next_end - end - 1);
        }
    ASSERT_FALSE(line.empty()) << res.out;
    EXPECT_EQ(line, row.map) << res.out;
    const std::string verdict =
        done.find("DIFFERS") != std::string::npos   ? "DIFFERS"
        : done.find("; failed: ") != std::string::npos ? "failed"
        : done.find("the flash holds the package's data") != std::string::npos ? "matches"
                                                                                : "";
    EXPECT_EQ(verdict, row.verdict) << res.out;
    if (row.status == 1) {
        EXPECT_NE(res.out.find("failure ID 0 "), std::string::npos) << res.out;
    }
}

INSTANTIATE_TEST_SUITE_P(, DevsimFaults, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow> &row) {
                             return std::string(row.param.name);
                         });

// Through the image buffer; the JSON on stdout stays the one document.
TEST(Devsim, FailedRunExitsWithOne)
{
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    Result res =
        devsim("run " + write_package(dir, true) + " --buffer --json --keep " + dir + "/kept");
    ASSERT_EQ(res.status, 1) << res.out;
    json r = json::parse(res.out);
    EXPECT_EQ(r["verdict"], "failed");
    EXPECT_EQ(r["mode"], "buffer");
    EXPECT_EQ(r["failure_id"], -97);
    EXPECT_EQ(r["reboot_requested"], false);
    EXPECT_EQ(r["exit_status"], 0);
    for (const json &f : r["partitions"])
        EXPECT_EQ(f["block_map"].get<std::string>().find_first_not_of("UB"), std::string::npos);
}

// A package with an upgrader tool of another version than the device
// program: tool_data as the tool partition, mtd2 and mtd3 newer than the
// default device's versions.
std::string write_tool_package(const std::string &dir, const std::string &tool_data,
                               std::map<int, std::vector<uint8_t>> *data = nullptr)
{
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    RomPartitionSpec tool;
    tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
    tool.partition_id = 255;
    tool.partition_version[0] = 1;
    tool.partition_version[1] = 10;
    tool.partition_version[3] = 22;
    tool.data.assign(tool_data.begin(), tool_data.end());
    spec.partitions.push_back(tool);
    std::mt19937 gen(11);
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.partition_version[3] = 1;
        p.data.resize(0x20000 + 3000 * id);
        for (uint8_t &b : p.data)
            b = static_cast<uint8_t>(gen());
        spec.partitions.push_back(p);
        if (data != nullptr)
            (*data)[static_cast<int>(id)] = p.data;
    }
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    write_file(dir + "/tool.rom", std::string(image.begin(), image.end()));
    return dir + "/tool.rom";
}

// The tool's run is the rest of the upgrade, and devsim waits for it however
// long it takes: a tool that writes a mark a second after the handover and
// exits with 4, without a reboot or a failure, ends the run with three.
TEST(Devsim, TheToolsRunIsTheRestOfTheUpgrade)
{
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    const std::string pkg =
        write_tool_package(dir, "#!/bin/sh\nsleep 1\necho ran > /data/tool.ran\nexit 4\n");
    Result res = devsim("run " + pkg + " --fast --json --keep " + dir + "/kept");
    ASSERT_EQ(res.status, 3) << res.out;
    json r = json::parse(res.out);
    EXPECT_EQ(r["verdict"], "no_reboot");
    EXPECT_EQ(r["handed_over"], true);
    EXPECT_EQ(r["reboot_requested"], false);
    EXPECT_TRUE(r["failure_id"].is_null());
    EXPECT_EQ(r["verification"]["result"], 11);
    ASSERT_EQ(r["programs"].size(), 2u) << r["programs"];
    EXPECT_EQ(r["programs"][0]["program"], "/app/bin/upgrader");
    EXPECT_EQ(r["programs"][0]["handed_over"], true);
    EXPECT_EQ(r["programs"][0]["exit_status"], 0);
    EXPECT_EQ(r["programs"][1]["program"], "/tmp/upgrader_tool");
    EXPECT_EQ(r["programs"][1]["version"], "1.10.0.22");
#ifdef UPGRADER_UNDER_QEMU
    // fexecve cannot start a script under qemu-user (ToolHandover.ScriptTool
    // says why): the tool ends before its first line, with its shell's or the
    // start's error status.
    EXPECT_NE(r["programs"][1]["exit_status"], 4);
    EXPECT_EQ(read_file(dir + "/kept/device/data/tool.ran"), "");
#else
    EXPECT_EQ(r["programs"][1]["end"], "exit");
    EXPECT_EQ(r["programs"][1]["exit_status"], 4);
    EXPECT_EQ(r["exit_status"], 4);
    EXPECT_EQ(read_file(dir + "/kept/device/data/tool.ran"), "ran\n");
#endif
}

#ifndef UPGRADER_UNDER_QEMU  // fexecve of a program of another architecture
// The build's upgrader as the tool (started as /tmp/upgrader_tool it flashes
// the package itself): eight runs at once on the device clock, each ended by
// the tool's reboot request with the tool's blocks in the block maps, alike
// in all the run determines (how each program ended, the flash, the calls),
// and each kept device holds what its report shows: the package's data
// where the map says written, erased behind. A cut at the tool's third
// erase or write call ends the tool as a power loss.
TEST(Devsim, AToolPackageIsFlashedByTheTool)
{
    const testutil::TempDir temp("devsim-test");
    const std::string &dir = temp.path();
    std::map<int, std::vector<uint8_t>> data;
    const std::string pkg = write_tool_package(dir, read_file(sim::build_path("upgrader")), &data);
    constexpr int kRuns = 8;
    std::vector<FILE *> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(popen((sim::build_path("devsim") + " run " + pkg +
                              " --fast --json --keep " + dir + "/k" + std::to_string(i) +
                              " 2>/dev/null")
                                 .c_str(),
                             "r"));
    std::vector<std::string> outs;
    std::vector<int> statuses;
    for (FILE *p : runs) {
        std::string out;
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        const int st = p != nullptr ? pclose(p) : -1;
        outs.push_back(out);
        statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    // What the run determines: how each program ended, the flash, the calls.
    auto determined = [](const json &r) {
        json d = {{"verdict", r["verdict"]}, {"end", r["end"]}, {"programs", r["programs"]},
                  {"calls", r["operations"]["calls"]}, {"count", r["operations"]["count"]}};
        for (const json &p : r["partitions"])
            d["flash"].push_back({p["block_map"], p["matches_package"], p["done"]});
        return d;
    };
    ASSERT_EQ(statuses[0], 0) << outs[0];
    const json r = json::parse(outs[0]);
    EXPECT_EQ(r["verdict"], "succeeded");
    EXPECT_EQ(r["end"], "reboot");
    ASSERT_EQ(r["programs"].size(), 2u);
    EXPECT_EQ(r["programs"][0]["end"], "exit");
    EXPECT_EQ(r["programs"][0]["handed_over"], true);
    EXPECT_EQ(r["programs"][1]["end"], "reboot");
    EXPECT_EQ(r["programs"][1]["reboot_requested"], true);
    EXPECT_GT(r["programs"][1]["log_lines"].get<int>(), 0);
    EXPECT_EQ(r["tool_plan"]["verification"]["result"], 0);
    std::map<int, std::string> maps;
    for (const json &p : r["partitions"]) {
        maps[p["id"].get<int>()] = p["block_map"].get<std::string>();
        if (p["id"] != 4) {
            EXPECT_EQ(p["matches_package"], true) << p["id"];
            EXPECT_EQ(p["done"], "written") << p["id"];
        }
    }
    // The tool's blocks: mtd2's data and padding, mtd3's past its bad block.
    EXPECT_EQ(maps[2], "WP" + std::string(30, 'E'));
    EXPECT_EQ(maps[3], "WBP" + std::string(61, 'E'));
    EXPECT_EQ(maps[4], std::string(16, 'U'));
    for (int i = 0; i < kRuns; ++i) {
        const std::string kept = dir + "/k" + std::to_string(i);
        SCOPED_TRACE(kept);
        ASSERT_EQ(statuses[static_cast<size_t>(i)], 0);
        EXPECT_EQ(determined(json::parse(outs[static_cast<size_t>(i)])), determined(r));
        for (const auto &[id, bytes] : data) {
            const std::string image = read_file(kept + "/device/flash/mtd" + std::to_string(id) + ".img");
            std::string want(bytes.begin(), bytes.end());
            if (id == 3)  // block 1 is bad
                want.insert(0x20000, std::string(0x20000, '\xff'));
            want.resize(image.size(), '\xff');
            EXPECT_TRUE(image == want) << "mtd" << id << " of the kept device";
        }
    }

    Result cut = devsim("run " + pkg + " --fast --json --power-cut 3 --keep " + dir + "/cut");
    ASSERT_EQ(cut.status, 5) << cut.out;
    const json c = json::parse(cut.out);
    EXPECT_EQ(c["verdict"], "power_cut");
    EXPECT_EQ(c["programs"][0]["end"], "exit");
    EXPECT_EQ(c["programs"][1]["end"], "signal");
    EXPECT_EQ(c["programs"][1]["signal"], 9);
    EXPECT_EQ(c["power_cut"]["operation"]["call"], 3);
}
#endif

}  // namespace
