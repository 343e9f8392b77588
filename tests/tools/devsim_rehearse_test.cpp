// devsim rehearse: the demo package on the five device variants of
// docs/rehearsal, the exit status that says whether every device ended as
// its description expects, and the power cut at every erase and write of a
// run of two partitions, with the build's flasher (every cut repaired) and
// with one that skips the erase of a block whose last page reads as erased
// (not repaired where that leaves a page programmed twice). Every run is on
// the simulated clock, so each test takes seconds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "sim/device.h"
#include "test_util.h"
#ifdef UPGRADER_SIGNED_DEVICE
#include "dev_signing_key.h"
#endif

namespace
{

using json = nlohmann::json;

struct Result {
    int status = -1;
    std::string out;
    json report;
};

// devsim with args; env: assignments before it ("TMPDIR=..."), stderr: what
// becomes of its stderr.
Result devsim(const std::string &args, const std::string &env = "",
              const std::string &stderr_to = "2>/dev/null")
{
    Result r;
    FILE *p = popen((env + " " + sim::build_path("devsim") + " " + args + " " + stderr_to).c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.report = json::parse(r.out, nullptr, false);
    return r;
}

class DevsimRehearse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/devsim-rehearse-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write(const std::string &name, const std::string &text)
    {
        std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
        std::ofstream(dir_ + "/" + name) << text;
    }
    std::string dir_;
};

const json *device(const json &report, const std::string &name)
{
    for (const json &d : report["devices"])
        if (d["name"] == name)
            return &d;
    return nullptr;
}

TEST_F(DevsimRehearse, TheDemoPackageOnFiveVariants)
{
    ASSERT_EQ(devsim("demo --fast -q --keep " + dir_ + "/demo").status, 0);
    const Result r = devsim("rehearse " + dir_ + "/demo/demo.rom --devices " REHEARSAL_DEVICES
                            " --json -q --keep " + dir_ + "/r");
    ASSERT_EQ(r.status, 0) << r.out;
    const struct {
        const char *name;
        const char *kind;
        int failure_id;  // 0: none
        std::vector<int> written;
    } want[] = {
        {"board-cs32f035", "refused", -72, {}},
        {"signed-only", "refused", -78, {}},
        {"bad-blocks", "installed", 0, {2, 3}},
        {"mcu-current", "installed", 0, {2}},
        {"up-to-date", "up_to_date", 0, {}},
    };
    ASSERT_EQ(r.report["devices"].size(), std::size(want));
    for (const auto &w : want) {
        const json *d = device(r.report, w.name);
        ASSERT_NE(d, nullptr) << w.name;
        const json &o = (*d)["outcome"];
        EXPECT_EQ(o["kind"], w.kind) << w.name;
        if (w.failure_id != 0) {
            EXPECT_EQ(o["failure_id"], w.failure_id) << w.name;
        }
        EXPECT_EQ(o["written"].get<std::vector<int>>(), w.written) << w.name;
        EXPECT_EQ((*d)["as_expected"], true) << w.name;
    }
    // The bad blocks variant holds the package's data past its bad blocks.
    const json run = json::parse(std::ifstream((*device(r.report, "bad-blocks"))["report"].get<std::string>()));
    for (const json &p : run["partitions"])
        if (!p["planned"].is_null()) {
            EXPECT_EQ(p["matches_package"], true) << p["id"];
            EXPECT_EQ(p["block_map"].get<std::string>().substr(0, 1), p["id"] == 2 ? "B" : "W");
        }
    EXPECT_EQ(r.report["summary"]["as_expected"], 5);
}

// The README's rehearsal commands, as they stand there, run from the
// source folder: every device as expected. Each device program the
// descriptions name is one that every tree that builds devsim builds with
// it, so that the demo's tree of make demo has it too.
TEST_F(DevsimRehearse, TheReadmeCommandsGiveFiveOfFive)
{
    std::ifstream readme(std::string(UPGRADER_SOURCE_TREE) + "/README.md");
    std::vector<std::string> commands;
    std::string line;
    while (std::getline(readme, line))
        if (line.rfind("devsim demo --fast -q --keep /tmp/demo", 0) == 0 ||
            line.rfind("devsim rehearse /tmp/demo/demo.rom --devices docs/rehearsal", 0) == 0)
            commands.push_back(line);
    ASSERT_EQ(commands.size(), 2u) << "the README's rehearsal example moved";
    std::string out;
    for (std::string c : commands) {
        for (size_t at; (at = c.find("/tmp/demo")) != std::string::npos;)
            c.replace(at, 9, dir_ + "/demo");
        const std::string cmd = "cd " UPGRADER_SOURCE_TREE " && " + sim::build_path("") + c + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        out.clear();
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        const int st = pclose(p);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c << "\n" << out;
    }
    EXPECT_NE(out.find("5 of 5 devices as expected"), std::string::npos) << out;
    const std::string programs = " " DEVSIM_DEVICE_PROGRAMS " ";
    for (const auto &e : std::filesystem::directory_iterator(REHEARSAL_DEVICES)) {
        std::ifstream in(e.path());
        while (std::getline(in, line))
            if (line.rfind("upgrader = \"", 0) == 0) {
                const std::string name = line.substr(12, line.rfind('"') - 12);
                EXPECT_NE(programs.find(" " + name + " "), std::string::npos)
                    << e.path() << " names " << name << ", which not every tree with devsim builds";
            }
    }
}

// The exit status: 0 only when every device ends as expected; a bad
// expect key is a usage error.
TEST_F(DevsimRehearse, ExitStatusSaysWhetherEveryDeviceEndedAsExpected)
{
    ASSERT_EQ(devsim("demo --fast -q --keep " + dir_ + "/demo").status, 0);
    const std::string cs32 = "[board]\nmcu_ver = \"65536\"\n";
    const struct {
        const char *expect;  // the CS32F035 board's
        int status;
    } cases[] = {
        {"expect = \"refused -72\"\n", 0},
        {"expect = \"refused\"\n", 0},
        {"", 1},                              // no expect: it should install
        {"expect = \"refused -78\"\n", 1},    // another failure ID
        {"expect = \"installed\"\n", 1},
        {"expect = \"refused x\"\n", 2},
        {"expect = \"broken\"\n", 2},
    };
    for (const auto &c : cases) {
        write("devs/board.toml", c.expect + cs32);
        write("devs/plain.toml", "");
        const Result r = devsim("rehearse " + dir_ + "/demo/demo.rom --devices " + dir_ +
                                "/devs --json -q --keep " + dir_ + "/r");
        EXPECT_EQ(r.status, c.status) << c.expect << r.out;
        if (c.status == 2)
            continue;
        ASSERT_TRUE(r.report.is_object()) << c.expect;
        EXPECT_EQ((*device(r.report, "plain"))["as_expected"], true);
        EXPECT_EQ((*device(r.report, "board"))["as_expected"], c.status == 0) << c.expect;
    }
}

// Two partitions of four blocks (mtd3 with its block 1 bad): mtd2 of one
// block and a padded one, mtd3 of one block and a padded one past the bad
// block. The flasher's calls: 4 erases and 2 writes in mtd2, 3 erases and 2
// writes in mtd3.
// With tool_data, the package carries an upgrader tool of another version
// (id 255, before the two partitions), which flashes them.
std::string write_sweep_setup(const std::string &dir, const std::string &tool_data = "")
{
    std::ofstream(dir + "/devs/two.toml") << "[[partition]]\nid = 2\nstart = 0x400000\n"
                                             "size = 0x80000\n\n[[partition]]\nid = 3\n"
                                             "start = 0x800000\nsize = 0x80000\nbad_blocks = [1]\n";
    RomPackageSpec spec;
    const uint32_t rom[4] = {1, 10, 0, 22};
    std::copy(rom, rom + 4, spec.rom_version);
    spec.encrypt_type = 1;
    if (!tool_data.empty()) {
        RomPartitionSpec tool;
        tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
        tool.partition_id = 255;
        std::copy(rom, rom + 4, tool.partition_version);
        tool.data.assign(tool_data.begin(), tool_data.end());
        spec.partitions.push_back(tool);
    }
    std::mt19937 gen(5);
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.partition_version[3] = 1;
        p.data.resize(0x20000 + 5000 * id);
        for (uint8_t &b : p.data)
            b = static_cast<uint8_t>(gen());
        spec.partitions.push_back(p);
    }
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    const std::string path = dir + "/two.rom";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

TEST_F(DevsimRehearse, EveryPowerCutIsRepaired)
{
    std::filesystem::create_directories(dir_ + "/devs");
    const std::string pkg = write_sweep_setup(dir_);
    const Result r = devsim("rehearse " + pkg + " --devices " + dir_ +
                            "/devs --power-cut all --json -q --html " + dir_ + "/page.html --keep " +
                            dir_ + "/r");
    ASSERT_EQ(r.status, 0) << r.out;
    const json &d = r.report["devices"][0];
    EXPECT_EQ(d["outcome"]["kind"], "installed");
    const json &pc = d["power_cut"];
    EXPECT_EQ(pc["operations"], 11);
    ASSERT_EQ(pc["cuts"].size(), 11u);
    for (size_t k = 0; k < 11; ++k) {
        const json &c = pc["cuts"][k];
        EXPECT_EQ(c["at"], k + 1);
        EXPECT_EQ(c["status"], "repaired") << c.dump();
        // The call cut, as the operation log names it.
        EXPECT_EQ(c["operation"].get<std::string>().rfind(k < 6 ? "mtd2 " : "mtd3 ", 0), 0u)
            << c.dump();
    }
    EXPECT_EQ(r.report["summary"]["repaired"], 11);
    // Repaired cuts leave nothing behind; the page says the same.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/r/two/cut-1"));
    std::ifstream page(dir_ + "/page.html");
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("data-cuts=\"11\""), std::string::npos);
}

#ifndef UPGRADER_UNDER_QEMU  // fexecve of a program of another architecture
// A package with an upgrader tool (the build's upgrader, which flashes the
// package once it runs as /tmp/upgrader_tool): the device program hands
// over before it flashes, so every erase and write of the upgrade is the
// tool's. The power is cut at each of them, and the run after each cut
// (the upgrader hands over again, the tool flashes) repairs it.
TEST_F(DevsimRehearse, EveryPowerCutOfAToolsRunIsRepaired)
{
    std::filesystem::create_directories(dir_ + "/devs");
    std::ifstream tool(sim::build_path("upgrader"), std::ios::binary);
    const std::string pkg = write_sweep_setup(
        dir_, std::string(std::istreambuf_iterator<char>(tool), std::istreambuf_iterator<char>()));
    const Result r = devsim("rehearse " + pkg + " --devices " + dir_ +
                            "/devs --power-cut all --json -q --keep " + dir_ + "/r");
    ASSERT_EQ(r.status, 0) << r.out;
    const json &d = r.report["devices"][0];
    EXPECT_EQ(d["outcome"]["kind"], "installed");
    EXPECT_EQ(d["outcome"]["written"], json::array({2, 3}));
    const json base = json::parse(std::ifstream(d["report"].get<std::string>()));
    ASSERT_EQ(base["programs"].size(), 2u);
    EXPECT_EQ(base["programs"][0]["handed_over"], true);
    EXPECT_EQ(base["programs"][1]["end"], "reboot");
    // The tool's calls, as in the sweep of the same partitions without a tool.
    const json &pc = d["power_cut"];
    EXPECT_EQ(pc["operations"], 11);
    ASSERT_EQ(pc["cuts"].size(), 11u);
    for (size_t k = 0; k < 11; ++k) {
        const json &c = pc["cuts"][k];
        EXPECT_EQ(c["at"], k + 1);
        EXPECT_EQ(c["status"], "repaired") << c.dump();
        EXPECT_EQ(c["operation"].get<std::string>().rfind(k < 6 ? "mtd2 " : "mtd3 ", 0), 0u)
            << c.dump();
    }
    EXPECT_EQ(r.report["summary"]["repaired"], 11);
}
#endif

// A list of cuts runs those only; a cut past the run's calls is not reached.
TEST_F(DevsimRehearse, ChosenCutsOnly)
{
    std::filesystem::create_directories(dir_ + "/devs");
    const std::string pkg = write_sweep_setup(dir_);
    const Result r = devsim("rehearse " + pkg + " --devices " + dir_ +
                            "/devs --power-cut 3,9,40 --json -q --keep " + dir_ + "/r");
    ASSERT_EQ(r.status, 1) << r.out;
    std::vector<std::pair<int, std::string>> got;
    for (const json &c : r.report["devices"][0]["power_cut"]["cuts"])
        got.emplace_back(c["at"].get<int>(), c["status"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                       {3, "repaired"}, {9, "repaired"}, {40, "not_reached"}}));
    EXPECT_EQ(devsim("rehearse " + pkg + " --devices " + dir_ + "/devs --power-cut 0,x -q").status,
              2);
}

// The planted fault: the uninterrupted run on the erased device still
// installs the package, but after a cut inside a block's programming the
// next run writes that block again without erasing it.
TEST_F(DevsimRehearse, APlantedFlasherFaultIsNotRepaired)
{
    std::filesystem::create_directories(dir_ + "/devs");
    const std::string pkg = write_sweep_setup(dir_);
    const Result r =
        devsim("rehearse " + pkg + " --devices " + dir_ + "/devs --power-cut all --json -q " +
               "--upgrader " + sim::build_path("upgrader_skip_erased") + " --keep " + dir_ + "/r");
    ASSERT_EQ(r.status, 1) << r.out;
    const json &d = r.report["devices"][0];
    EXPECT_EQ(d["outcome"]["kind"], "installed");
    EXPECT_EQ(d["as_expected"], true);
    int not_repaired = 0;
    for (const json &c : d["power_cut"]["cuts"]) {
        const std::string op = c["operation"];
        if (c["status"] == "not_repaired") {
            ++not_repaired;
            // Only a cut write leaves a block whose last page reads erased
            // with programmed pages before it.
            EXPECT_NE(op.find(" write "), std::string::npos) << c.dump();
            EXPECT_FALSE(c["difference"].get<std::string>().empty());
            EXPECT_TRUE(std::filesystem::exists(c["kept"].get<std::string>()));
        } else {
            EXPECT_EQ(c["status"], "repaired") << c.dump();
        }
    }
    EXPECT_GT(not_repaired, 0);
    EXPECT_EQ(d["power_cut"]["not_repaired"], not_repaired);
    // The package by its ROM version and digest, not its file name alone.
    EXPECT_EQ(r.report["package"]["rom_version"], "1.10.0.22");
    EXPECT_EQ(r.report["package"]["sha256"].get<std::string>().size(), 64u);

    // The commands given for a cut that was not repaired do it again: the
    // same cut (its seed too) and the same difference after the repair.
    const json *first = nullptr;
    for (const json &c : d["power_cut"]["cuts"])
        if (c["status"] == "not_repaired" && first == nullptr)
            first = &c;
    ASSERT_NE(first, nullptr);
    const std::string k = std::to_string((*first)["at"].get<int>());
    std::string again = (*first)["reproduce"];
    EXPECT_NE(again.find(" --power-cut " + k + " --seed " + k + " "), std::string::npos) << again;
    const std::string devsim_path = sim::build_path("devsim");
    for (size_t at = 0; (at = again.find("devsim run ", at)) != std::string::npos; at += devsim_path.size())
        again.replace(at, 6, devsim_path);
    const size_t second = again.find("; ");
    ASSERT_NE(second, std::string::npos) << again;
    again.replace(second, 2, " -q >/dev/null 2>&1; ");
    ASSERT_NE(system(("cd " + dir_ + " && " + again + " -q --json > again.json 2>/dev/null").c_str()), -1);
    const json repair = json::parse(std::ifstream(dir_ + "/again.json"), nullptr, false);
    ASSERT_TRUE(repair.is_object());
    const json cut_report = json::parse(std::ifstream(dir_ + "/cut-" + k + "/report.json"), nullptr, false);
    ASSERT_TRUE(cut_report.is_object());
    EXPECT_EQ(cut_report["verdict"], "power_cut");
    bool twice = false;
    for (const json &p : repair["partitions"])
        twice = twice || p["block_map"].get<std::string>().find('T') != std::string::npos;
    EXPECT_TRUE(twice) << "the repair run again: " << (*first)["difference"];
}

// The files under dir, relative to it, that are not folders.
std::set<std::string> files_under(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (!e.is_directory())
            out.insert(std::filesystem::relative(e.path(), dir).string());
    return out;
}

// What a rehearsal leaves on disk: without --keep nothing when every cut is
// repaired, else the uninterrupted run and the cut and repair runs of the
// cuts that were not; with --keep every uninterrupted run besides. Never a
// repaired cut's runs or an empty stderr file, and the report says the size.
TEST_F(DevsimRehearse, LeavesOnlyWhatKeepAsksForAndTheCutsNotRepaired)
{
    std::filesystem::create_directories(dir_ + "/devs");
    std::filesystem::create_directories(dir_ + "/tmp");
    const std::string pkg = write_sweep_setup(dir_);
    const std::string tmp = "TMPDIR=" + dir_ + "/tmp";
    const std::string sweep = "rehearse " + pkg + " --devices " + dir_ + "/devs --power-cut all --json -q";

    const Result repaired = devsim(sweep, tmp);
    ASSERT_EQ(repaired.status, 0) << repaired.out;
    EXPECT_TRUE(repaired.report["keep"].is_null());
    EXPECT_EQ(repaired.report["disk"]["kept_bytes"], 0);
    EXPECT_TRUE(repaired.report["devices"][0]["report"].is_null());
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));

    const Result planted = devsim(sweep + " --upgrader " + sim::build_path("upgrader_skip_erased"), tmp);
    ASSERT_EQ(planted.status, 1) << planted.out;
    const std::string kept = planted.report["keep"];
    EXPECT_EQ(kept.rfind(dir_ + "/tmp/devsim-rehearse-", 0), 0u) << kept;
    std::set<std::string> runs;  // the folders kept for the device
    for (const auto &e : std::filesystem::directory_iterator(kept + "/two"))
        if (e.is_directory())
            runs.insert(e.path().filename().string());
    std::set<std::string> want = {"base"};
    for (const json &c : planted.report["devices"][0]["power_cut"]["cuts"])
        if (c["status"] != "repaired") {
            want.insert("cut-" + std::to_string(c["at"].get<int>()));
            want.insert("repair-" + std::to_string(c["at"].get<int>()));
        }
    EXPECT_GT(want.size(), 1u);
    EXPECT_EQ(runs, want);
    // The cut and repair runs take the uninterrupted run's verification.
    const json base = json::parse(std::ifstream(kept + "/two/base/report.json"));
    for (const std::string &run : runs) {
        const json other = json::parse(std::ifstream(kept + "/two/" + run + "/report.json"));
        EXPECT_EQ(other["verification"], base["verification"]) << run;
        EXPECT_EQ(other["plan"], base["plan"]) << run;
    }
    uint64_t bytes = 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string &f : files_under(kept)) {
        struct stat st {
        };
        ASSERT_EQ(lstat((kept + "/" + f).c_str(), &st), 0);
        EXPECT_FALSE(f.size() > 4 && f.compare(f.size() - 4, 4, ".err") == 0 && st.st_size == 0) << f;
        if (seen.insert({st.st_dev, st.st_ino}).second)
            bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    // The folders' own blocks besides.
    const uint64_t said = planted.report["disk"]["kept_bytes"];
    EXPECT_GE(said, bytes);
    EXPECT_LT(said, bytes + 64 * 4096);
    EXPECT_NE(planted.out.find("\"kept_bytes\""), std::string::npos);
    std::filesystem::remove_all(kept);

    const Result all = devsim(sweep + " --keep " + dir_ + "/k", tmp);
    ASSERT_EQ(all.status, 0) << all.out;
    std::set<std::string> top;
    for (const std::string &f : files_under(dir_ + "/k")) {
        // A run's stderr is kept only when it said something; under
        // qemu-user the emulator's loader says something in every run.
        const bool err = f.size() > 4 && f.compare(f.size() - 4, 4, ".err") == 0;
        std::ifstream in(dir_ + "/k/" + f);
        if (err && testutil::without_qemu_loader_noise(
                       std::string(std::istreambuf_iterator<char>(in), {})).empty())
            continue;
        top.insert(f.substr(0, f.find('/', f.find('/') + 1)));
    }
    EXPECT_EQ(top, (std::set<std::string>{".devsim", "rehearsal.json", "two/base", "two/base.json"}));
    EXPECT_TRUE(std::filesystem::exists(all.report["devices"][0]["report"].get<std::string>()));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
}

// -j: a short error for what is not a number of runs from 1 to the most;
// by default twice the CPUs that devsim may run on.
TEST_F(DevsimRehearse, JobsAreCheckedAndFollowTheAffinity)
{
    std::filesystem::create_directories(dir_ + "/devs");
    write("devs/plain.toml", "");
    const std::string pkg = write_sweep_setup(dir_);
    for (const char *bad : {"0", "-3", "abc", "1000", "99999999999999999999"}) {
        const Result r = devsim("rehearse " + pkg + " --devices " + dir_ + "/devs -q -j " + bad, "",
                                "2>&1");
        EXPECT_EQ(r.status, 2) << bad;
        const std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(first, std::string("devsim: --jobs: N (runs at once) must be a whole number from "
                                     "1 to 512, not ") + bad);
    }
    const Result one = devsim("rehearse " + pkg + " --devices " + dir_ + "/devs/plain.toml --json -q",
                              "taskset -c 0");
    ASSERT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.report["jobs"], 2);
    const Result chosen = devsim("rehearse " + pkg + " --devices " + dir_ + "/devs/plain.toml --json -q -j 512");
    EXPECT_EQ(chosen.report["jobs"], 512);
}

#ifdef UPGRADER_SIGNED_DEVICE
// An older signed release (ROM 1.9.0.0) on devices whose installed version
// is newer: one that requires signatures refuses it with
// UPD_MSG_ROM_VERSION_OLDER before anything is written, a plain one keeps
// the version rules of text equality and installs it. devsim's plan says
// the package is older than the installed version.
TEST_F(DevsimRehearse, AnOlderSignedReleaseIsRefusedWhereSignaturesAreRequired)
{
    const std::string versions = "\n[versions]\nRomVersion = \"1.10.0.20\"\n"
                                 "Mtd2Version = \"2.0.0.0\"\nMtd3Version = \"3.0.0.0\"\n";
    write("devs/newer-installed-signed.toml",
          "expect = \"refused -77\"\nupgrader = \"upgrader_signed\"\n" + versions);
    write("devs/newer-installed-plain.toml", "expect = \"installed\"\n" + versions);
    RomPackageSpec spec;
    const uint32_t rom[4] = {1, 9, 0, 0};
    std::copy(rom, rom + 4, spec.rom_version);
    spec.encrypt_type = 1;
    std::mt19937 gen(5);
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.partition_version[3] = 1;
        p.data.resize(0x20000 + 5000 * id);
        for (uint8_t &b : p.data)
            b = static_cast<uint8_t>(gen());
        spec.partitions.push_back(p);
    }
    std::vector<uint8_t> image;
    ASSERT_EQ(rom_build(spec, &image), 0);
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    ASSERT_EQ(signature_create(image.data(), image.size(), dev_signing_secret().data(), trailer), 0);
    image.insert(image.end(), trailer, trailer + sizeof(trailer));
    std::ofstream(dir_ + "/older.rom", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

    const Result r = devsim("rehearse " + dir_ + "/older.rom --devices " + dir_ +
                            "/devs --json -q --keep " + dir_ + "/r");
    ASSERT_EQ(r.status, 0) << r.out;
    const json *requiring = device(r.report, "newer-installed-signed");
    const json *plain = device(r.report, "newer-installed-plain");
    ASSERT_NE(requiring, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ((*requiring)["outcome"]["kind"], "refused");
    EXPECT_EQ((*requiring)["outcome"]["failure_id"], -77);
    EXPECT_TRUE((*requiring)["outcome"]["written"].empty());
    EXPECT_EQ((*plain)["outcome"]["kind"], "installed");
    EXPECT_EQ((*plain)["outcome"]["written"].get<std::vector<int>>(), (std::vector<int>{2, 3}));

    const json run = json::parse(std::ifstream((*requiring)["report"].get<std::string>()));
    EXPECT_EQ(run["verification"]["older_than_installed"], true);
    EXPECT_EQ(run["verification"]["rom_version_installed"], "1.10.0.20");
    // The plan of the device that requires signatures refuses it too.
    EXPECT_EQ(run["verification"]["result_name"], "UPD_MSG_ROM_VERSION_OLDER");
    EXPECT_EQ(run["verification"]["accepted"], false);
    EXPECT_EQ(run["failure"]["result_name"], "UPD_MSG_ROM_VERSION_OLDER");
}
#endif

}  // namespace

namespace
{

// The rehearsal's runs get one shared copy of the package as a second name
// (--package-copy): a device program that writes into it fails the run, and
// the copy is named.
TEST_F(DevsimRehearse, ARunThatChangesTheSharedPackageFails)
{
    const std::string pkg = write_sweep_setup(dir_);
    std::filesystem::copy_file(pkg, dir_ + "/copy.rom");
    write("writer.sh", "#!/bin/sh\necho changed >> /data/devsim.rom\n");
    std::filesystem::permissions(dir_ + "/writer.sh", std::filesystem::perms::owner_all);
    const Result plain = devsim("run " + pkg + " --fast --json -q --package-copy " + dir_ +
                                "/copy.rom --keep " + dir_ + "/plain");
    EXPECT_EQ(plain.status, 0) << plain.out;
    const Result r = devsim("run " + pkg + " --fast --json -q --package-copy " + dir_ +
                            "/copy.rom --upgrader " + dir_ + "/writer.sh --keep " + dir_ + "/w");
    EXPECT_EQ(r.status, 4) << r.out;
    ASSERT_TRUE(r.report.is_object());
    EXPECT_NE(r.report["error"].get<std::string>().find("changed its package file"),
              std::string::npos);
}

}  // namespace
