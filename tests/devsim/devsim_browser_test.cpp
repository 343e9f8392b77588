// devsim's web page of two real runs in headless Chromium: an upgrade whose
// data run across a bad block, and a run whose flash write fails. The page
// must show what the report and the flash say, with uimon's own record as
// the plot. Each run takes the upgrade's real pauses, so each is a test.
// devsim plan's page is checked too.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "devsim/browser.h"
#include "devsim/fixture.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"
#include "test_util.h"
#include "tools/devsim/html_report.h"

namespace
{

using json = nlohmann::ordered_json;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs devsim with args; its exit status (-1: it did not exit) and stdout.
int devsim(const std::string &args, std::string *out)
{
    FILE *p = popen((sim::build_path("devsim") + " " + args + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A package with one flash partition newer than the default device's.
std::string write_package(const std::string &path, uint32_t id, size_t size)
{
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    RomPartitionSpec p;
    p.partition_id = id;
    p.partition_version[0] = id;
    p.partition_version[3] = 1;
    p.data.resize(size);
    std::mt19937 gen(id);
    for (uint8_t &b : p.data)
        b = static_cast<uint8_t>(gen());
    spec.partitions.push_back(p);
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    write_file(path, std::string(image.begin(), image.end()));
    return path;
}

// The progress values in uimon's own record (JSON lines) of the run.
std::vector<int> recorded_progress(const json &report)
{
    std::string record;
    for (const json &k : report["kept"])
        if (k["what"] == "UI record")
            record = read_file(k["path"].get<std::string>());
    std::vector<int> values;
    size_t start = 0;
    for (size_t end = record.find('\n'); end != std::string::npos;
         start = end + 1, end = record.find('\n', start)) {
        const json m = json::parse(record.substr(start, end - start), nullptr, false);
        if (m.is_object() && m["receiver_id"] == 210 && m["msg_id"] == 0x360002)
            values.push_back(m["param1"].get<int>());
    }
    return values;
}

struct RealRun {
    const char *name;
    uint32_t partition;  // the package's one partition
    size_t size;
    const char *device;  // description (TOML), "" for the default device
    int status;          // devsim's exit status
    const char *verdict;
    const char *failure_id;  // "" for none
    const char *result;      // the result code named, "" for none
    int bad_block;           // in the package's partition, -1 for none
    int padded_block;
    int failed_block;        // the block whose write failed, -1 for none
};

class DevsimPage : public testing::TestWithParam<RealRun>
{
};

void PrintTo(const RealRun &run, std::ostream *os)
{
    *os << run.name;
}

TEST_P(DevsimPage, ShowsTheRunAsTheFlashHasIt)
{
    const RealRun &run = GetParam();
    const testutil::TempDir temp("devsim-page");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string pkg = write_package(dir + "/package.rom", run.partition, run.size);
    std::string args =
        "run " + pkg + " --json --quiet --keep " + dir + "/kept --html " + dir + "/page.html";
    if (*run.device) {
        write_file(dir + "/device.toml", run.device);
        args += " --device " + dir + "/device.toml";
    }
    std::string out;
    ASSERT_EQ(devsim(args, &out), run.status) << out;
    const json report = json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;

    const testbrowser::Page page = testbrowser::load(dir + "/page.html");
    ASSERT_EQ(page.error, "");
    EXPECT_TRUE(page.console.empty()) << page.console.front();
    EXPECT_TRUE(page.requests.empty()) << page.requests.front();
    const std::string &dom = page.dom;

    std::string verdict = "data-verdict=\"" + std::string(run.verdict) + "\"";
    if (*run.failure_id)
        verdict += " data-failure-id=\"" + std::string(run.failure_id) + "\"";
    EXPECT_NE(dom.find(verdict + ">"), std::string::npos) << verdict;
    if (*run.result) {
        EXPECT_NE(dom.find("id=\"result-name\">" + std::string(run.result) + "<"),
                  std::string::npos);
    }

    // One map per device partition, one cell per erase block of it, in the
    // state the report gives.
    EXPECT_EQ(testbrowser::count(dom, "<svg class=\"blockmap\""), report["partitions"].size());
    for (const json &part : report["partitions"]) {
        const int id = part["id"].get<int>();
        const std::string map = fixture::block_map(dom, id);
        EXPECT_EQ(testbrowser::count(map, "<rect class=\"cell\""),
                  part["size"].get<size_t>() / part["erase_block"].get<size_t>())
            << "mtd" << id;
        const json &blocks = part["blocks"];
        for (size_t b = 0; b < blocks.size(); ++b)
            EXPECT_NE(map.find("data-block=\"" + std::to_string(b) + "\" data-state=\"" +
                               blocks[b].get<std::string>() + "\""),
                      std::string::npos)
                << "mtd" << id << " block " << b;
    }
    // What became of each partition, and the kept files linked relative to
    // the page (it lies beside the kept folder).
    for (const json &part : report["partitions"])
        EXPECT_NE(dom.find("data-done=\"" + part["done"].get<std::string>() + "\""), std::string::npos)
            << part["done"];
    EXPECT_NE(dom.find("<a href=\"kept/ops.log\">ops.log</a>"), std::string::npos);
    const std::string map = fixture::block_map(dom, static_cast<int>(run.partition));
    auto state_at = [&](int block) {
        const std::string key = "data-block=\"" + std::to_string(block) + "\" data-state=\"";
        const size_t at = map.find(key);
        return at == std::string::npos
                   ? std::string()
                   : map.substr(at + key.size(), map.find('"', at + key.size()) - at - key.size());
    };
    if (run.bad_block >= 0) {
        EXPECT_EQ(state_at(run.bad_block), "bad");
    }
    if (run.padded_block >= 0) {
        EXPECT_EQ(state_at(run.padded_block), "padded");
    }
    // A flash fault is named where it happened: partition, block and call
    // in the verdict, the block's own state, and the log lines of it marked.
    if (run.failed_block >= 0) {
        EXPECT_EQ(state_at(run.failed_block), "failed");
        EXPECT_NE(dom.find("<span id=\"flash-fault\" data-partition=\"" +
                           std::to_string(run.partition) + "\" data-block=\"" +
                           std::to_string(run.failed_block) + "\" data-operation=\"write\">"),
                  std::string::npos);
        EXPECT_NE(dom.find("id=\"result-phrase\">(a write to the flash failed)"), std::string::npos);
        EXPECT_NE(dom.find("data-done=\"failed\""), std::string::npos);
        std::vector<std::string> marked;
        for (size_t at = dom.find("data-failure=\"1\">"); at != std::string::npos;
             at = dom.find("data-failure=\"1\">", at + 1))
            marked.push_back(dom.substr(at, dom.find("</li>", at) - at));
        ASSERT_FALSE(marked.empty());
        bool names_result = false;
        for (const std::string &m : marked) {
            names_result = names_result || m.find(run.result) != std::string::npos;
            EXPECT_EQ(m.find("ret=0"), std::string::npos) << m;
        }
        EXPECT_TRUE(names_result);
        EXPECT_EQ(report["failure"]["flash_fault"]["block"], run.failed_block);
        EXPECT_EQ(report["failure"]["flash_fault"]["partition"], run.partition);
    }

    const std::vector<int> recorded = recorded_progress(report);
    EXPECT_FALSE(recorded.empty());
    EXPECT_EQ(fixture::plot_values(dom), recorded);

    EXPECT_GT(page.distinct_colours(), 16u);
    for (const devsim::BlockState &s : devsim::BLOCK_STATES)
        EXPECT_GE(page.count_colour(s.colour), 200u) << s.name << " " << s.colour;
}

// The default device's mtd3 has block 1 bad: two blocks and 500 bytes fill
// blocks 0 and 2 and end in block 3. The failing device refuses every
// write into mtd2's block 1, after block 0 took its data.
const char WRITE_FAULT_DEVICE[] = R"([[partition]]
id = 2
start = 0x00400000
size = 0x00400000
write_fail = [1]

[[partition]]
id = 3
start = 0x00800000
size = 0x00800000
bad_blocks = [1]
)";

INSTANTIATE_TEST_SUITE_P(
    Runs, DevsimPage,
    testing::Values(RealRun{"BadBlockInData", 3, 0x40000 + 500, "", 0, "succeeded", "", "", 1, 3, -1},
                    RealRun{"WriteFault", 2, 300000, WRITE_FAULT_DEVICE, 1, "failed", "0",
                            "UPD_MSG_FLASH_WRITE_ERR", -1, -1, 1}),
    [](const testing::TestParamInfo<RealRun> &p) { return std::string(p.param.name); });

// devsim plan's page: the package and the plan, nothing of a run.
TEST(DevsimPlanPage, PackageAndPlanOnly)
{
    const testutil::TempDir temp("devsim-page");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string pkg = write_package(dir + "/package.rom", 3, 5000);
    std::string out;
    ASSERT_EQ(devsim("plan " + pkg + " --html " + dir + "/plan.html", &out), 0) << out;
    const testbrowser::Page page = testbrowser::load(dir + "/plan.html", "", 1000, 800);
    ASSERT_EQ(page.error, "");
    EXPECT_TRUE(page.console.empty()) << page.console.front();
    EXPECT_TRUE(page.requests.empty()) << page.requests.front();
    EXPECT_NE(page.dom.find("<tr data-partition=\"3\" data-burn=\"1\">"), std::string::npos);
    EXPECT_NE(page.dom.find("<table id=\"rom-header\">"), std::string::npos);
    for (const char *absent : {"class=\"blockmap\"", "id=\"plot\"", "id=\"loglines\""})
        EXPECT_EQ(page.dom.find(absent), std::string::npos) << absent;
}

}  // namespace
