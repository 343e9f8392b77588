// devsim's reports that compare and read: --stable gives byte-equal JSON and
// pages for two runs of one package (the demo's) and counts only the pauses
// the device program asked for, the page links the kept files relative to
// itself, and devsim plan keeps the device's log for -v.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_writer.h"
#include "sim/device.h"

namespace
{

struct Result {
    int status = -1;
    std::string out;
};

Result devsim(const std::string &args)
{
    Result r;
    FILE *p = popen((sim::build_path("devsim") + " " + args + " 2>/dev/null").c_str(), "r");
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
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> links(const std::string &page)
{
    std::vector<std::string> out;
    const std::string key = "<a href=\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
        const size_t start = at + key.size();
        out.push_back(page.substr(start, page.find('"', start) - start));
    }
    return out;
}

class DevsimReport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/devsim-report-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A small package for the default device (mtd2's version 2.0.0.1).
    std::string write_package()
    {
        RomPackageSpec spec;
        spec.rom_version[0] = 1;
        spec.rom_version[1] = 10;
        spec.rom_version[3] = 22;
        RomPartitionSpec p;
        p.partition_id = 2;
        p.partition_version[0] = 2;
        p.partition_version[3] = 1;
        p.data.assign(5000, 0x5a);
        spec.partitions.push_back(p);
        std::vector<uint8_t> image;
        EXPECT_EQ(rom_build(spec, &image), 0);
        const std::string pkg = dir_ + "/fw.rom";
        std::ofstream(pkg, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        return pkg;
    }
    std::string dir_;
};

// Three demos at once: two with --stable in folders of different names, one
// without, whose page lies in another folder than the kept files.
TEST_F(DevsimReport, StableRunsGiveEqualReportsAndPagesLinkTheKeptFiles)
{
    Result a, b, c;
    std::filesystem::create_directories(dir_ + "/pages");
    std::thread ta([&] { a = devsim("demo --stable --json -q --keep " + dir_ + "/first"); });
    std::thread tb([&] { b = devsim("demo --stable --json -q --keep " + dir_ + "/second-run"); });
    std::thread tc([&] {
        c = devsim("demo --json -q --keep " + dir_ + "/plain --html " + dir_ + "/pages/page.html");
    });
    ta.join();
    tb.join();
    tc.join();
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(a.out, b.out);
    const std::string page = read_file(dir_ + "/first/report.html");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page, read_file(dir_ + "/second-run/report.html"));
    EXPECT_EQ(read_file(dir_ + "/first/report.json"), read_file(dir_ + "/second-run/report.json"));
    // The demo's flash has the timing model on: its 96 block erases of 2 ms
    // alone spread the progress messages over 0.19 s or more.
    const nlohmann::json plain = nlohmann::json::parse(c.out, nullptr, false);
    std::vector<double> times;
    for (const auto &m : plain["ui"])
        if (m["receiver_id"] == 210 && m["msg_id"] == 0x360002)
            times.push_back(m["time"].get<double>());
    ASSERT_GE(times.size(), 2u);
    EXPECT_GE(times.back() - times.front(), 0.19);
    EXPECT_EQ(plain["device"]["partitions"][0]["timing_us"]["block_erase"], 2000);
    // Only --stable counts the times from the start.
    EXPECT_NE(a.out.find("\"start_time\": 0,"), std::string::npos);
    EXPECT_EQ(c.out.find("\"start_time\": 0,"), std::string::npos);

    // Every kept file is a link relative to the page that reaches it.
    for (const std::string &page_path : {dir_ + "/first/report.html", dir_ + "/pages/page.html"}) {
        SCOPED_TRACE(page_path);
        const std::vector<std::string> hrefs = links(read_file(page_path));
        EXPECT_GE(hrefs.size(), 8u);
        for (const std::string &h : hrefs) {
            if (h[0] == '#')
                continue;
            EXPECT_NE(h[0], '/') << h;
            EXPECT_EQ(h.find(':'), std::string::npos) << h;
            EXPECT_TRUE(std::filesystem::exists(
                std::filesystem::path(page_path).parent_path() / h))
                << h;
        }
    }
    EXPECT_NE(read_file(dir_ + "/pages/page.html").find("<a href=\"../plain/ops.log\">ops.log</a>"),
              std::string::npos);
}

// The stable clock counts the pauses the program asks for, not the gaps
// between its events: a device program made slow between two of its lines
// (pause_probe_busy works 1.5 s there, as a loaded machine would make it)
// gives the stable report of the one that is not, on the simulated clock as
// on the real one, and each event is at the sum of the pauses before it.
TEST_F(DevsimReport, StableTimesAreThePausesTheProgramAskedFor)
{
    const std::string pkg = write_package();
    auto run = [&](const std::string &probe, const std::string &clock, const std::string &keep) {
        return devsim("run " + pkg + " --upgrader " + sim::build_path(probe) + clock +
                      " --stable --json -q --keep " + dir_ + "/" + keep);
    };
    Result quick, busy, real;
    std::thread tq([&] { quick = run("pause_probe", " --fast", "quick"); });
    std::thread tr([&] { real = run("pause_probe", "", "real"); });
    busy = run("pause_probe_busy", " --fast", "busy");
    tq.join();
    tr.join();
    // The probe ends with status 0 and requests no reboot.
    ASSERT_EQ(quick.status, 3) << quick.out;
    EXPECT_EQ(busy.out, quick.out);
    const nlohmann::json r = nlohmann::json::parse(quick.out, nullptr, false);
    ASSERT_TRUE(r.is_object()) << quick.out;
    std::vector<std::pair<std::string, double>> lines;
    for (const auto &l : r["log"])
        if (l["text"].get<std::string>().rfind("probe: ", 0) == 0)
            lines.emplace_back(l["text"], l["time"]);
    const std::vector<std::pair<std::string, double>> expected = {
        {"probe: start", 0},           {"probe: new child running", 0},
        {"probe: after sleep", 1},
        {"probe: after usleep", 1.25}, {"probe: after nanosleep", 1.75},
        {"probe: after clock_nanosleep", 1.875}, {"probe: after poll", 2.125},
        {"probe: after work", 2.125},  {"probe: after select", 2.375},
        {"probe: after ppoll", 2.5},   {"probe: end", 2.625}};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(r["duration_s"], 2.625);
    EXPECT_EQ(r["pauses_s"], 3);
    // The message it sent after its usleep.
    ASSERT_EQ(r["ui"].size(), 1u);
    EXPECT_EQ(r["ui"][0]["time"], 1.25);
    EXPECT_EQ(r["ui"][0]["msg_id"], 0x360002);
    EXPECT_EQ(r["ui"][0]["param1"], 50);
    // The real clock's stable report is the fast one's, but for the clock.
    nlohmann::json a = r, b = nlohmann::json::parse(real.out, nullptr, false);
    ASSERT_TRUE(b.is_object()) << real.out;
    EXPECT_EQ(b["clock"]["fast"], false);
    a.erase("clock");
    b.erase("clock");
    EXPECT_EQ(a, b);
}

TEST_F(DevsimReport, PlanShowsTheDevicesLogOnlyWithVerbose)
{
    const std::string pkg = write_package();
    const Result quiet = devsim("plan " + pkg);
    const Result verbose = devsim("plan -v " + pkg);
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(verbose.status, 0) << verbose.out;
    EXPECT_EQ(quiet.out.find("<7>"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("devsim plan -v shows them"), std::string::npos) << quiet.out;
    EXPECT_NE(verbose.out.find("the device's log of the verification:\n  <"), std::string::npos)
        << verbose.out;
    EXPECT_NE(verbose.out.find("<7>"), std::string::npos);
}

}  // namespace
