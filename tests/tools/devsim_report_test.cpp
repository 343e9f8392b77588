// devsim's reports that compare and read: --stable gives byte-equal JSON and
// pages for two runs of one package (the demo's), the page links the kept
// files relative to itself, and devsim plan keeps the device's log for -v.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

TEST_F(DevsimReport, PlanShowsTheDevicesLogOnlyWithVerbose)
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
    ASSERT_EQ(rom_build(spec, &image), 0);
    const std::string pkg = dir_ + "/fw.rom";
    std::ofstream(pkg, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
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
