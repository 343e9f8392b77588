// devsim's simulated clock (run --fast) against the real one: the same
// runs end the same way, leave the same flash, and uimon receives the same
// messages in the same order at the same device times (the times from the
// upgrader's start, with room for a loaded machine on the real side), while
// the fast runs take a fraction of the wall time. One test per run, its
// real and fast runs in parallel: each takes as long as its real run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device.h"

namespace
{

using json = nlohmann::json;

struct RunResult {
    int status = -1;
    json report;
};

RunResult devsim(const std::string &args)
{
    RunResult r;
    FILE *p = popen((sim::build_path("devsim") + " " + args + " --json -q 2>/dev/null").c_str(), "r");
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

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Scenario {
    const char *name;
    const char *description;  // TOML, "" for the default device
    const char *args;         // after "run PACKAGE"
    const char *verdict;
};

// The device program's paths that pause: the whole upgrade, a failure with
// its countdown, the same version, a refusal before flashing, a power cut,
// the shared image buffer.
const Scenario kScenarios[] = {
    {"upgrade", "", "", "succeeded"},
    {"write_fault", "[[partition]]\nid = 2\nstart = 0x400000\nsize = 0x400000\nwrite_fail = [1]\n"
                    "[[partition]]\nid = 3\nstart = 0x800000\nsize = 0x800000\n"
                    "[[partition]]\nid = 4\nstart = 0x1000000\nsize = 0x200000\n",
     "", "failed"},
    {"same_version", "[versions]\nRomVersion = \"1.10.0.22\"\n", "", "same_version"},
    {"refused", "[board]\nmcu_ver = \"65536\"\n", "", "failed"},
    {"power_cut", "", "--power-cut 39 --seed 3", "power_cut"},
    {"buffer", "", "--buffer", "succeeded"},
};

std::vector<json> ui_of(const json &r)
{
    std::vector<json> out;
    for (const json &m : r["ui"])
        out.push_back({m["receiver_id"], m["msg_id"], m["sender_id"], m["param1"], m["param2"]});
    return out;
}

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class DevsimClock : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(DevsimClock, FastRunMatchesTheRealOne)
{
    const Scenario &s = GetParam();
    char tmpl[] = "/tmp/devsim-clock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(devsim("demo --fast --keep " + dir + "/demo").status, 0);
    const std::string pkg = dir + "/demo/demo.rom";
    std::string device;
    if (s.description[0] != '\0') {
        device = dir + "/device.toml";
        std::ofstream(device) << s.description;
        device = " --device " + device;
    }
    const std::string base = "run " + pkg + device + " " + s.args + " --keep " + dir + "/run";
    RunResult real, fast;
    std::thread t([&] { real = devsim(base + "-real"); });
    fast = devsim(base + "-fast --fast");
    t.join();

    const json &a = real.report, &b = fast.report;
    ASSERT_TRUE(a.is_object() && b.is_object());
    EXPECT_EQ(a["verdict"], s.verdict);
    EXPECT_EQ(b["verdict"], a["verdict"]);
    EXPECT_EQ(fast.status, real.status);
    EXPECT_EQ(b["failure_id"], a["failure_id"]);
    EXPECT_EQ(b["end"], a["end"]);
    EXPECT_EQ(a["clock"]["fast"], false);
    EXPECT_EQ(b["clock"]["fast"], true);
    // The flash: block maps and contents.
    ASSERT_EQ(a["partitions"].size(), b["partitions"].size());
    for (size_t p = 0; p < a["partitions"].size(); ++p) {
        EXPECT_EQ(b["partitions"][p]["block_map"], a["partitions"][p]["block_map"]);
        EXPECT_TRUE(read_file(a["partitions"][p]["image"]) == read_file(b["partitions"][p]["image"]))
            << "mtd" << a["partitions"][p]["id"];
    }
    // The messages, in order, and when they came on the device's clock.
    EXPECT_EQ(ui_of(b), ui_of(a));
    ASSERT_EQ(a["ui"].size(), b["ui"].size());
    const double ta = a["start_time"], tb = b["start_time"];
    double worst = 0;
    for (size_t m = 0; m < a["ui"].size(); ++m) {
        const double da = a["ui"][m]["time"].get<double>() - ta;
        const double db = b["ui"][m]["time"].get<double>() - tb;
        worst = std::max(worst, std::fabs(da - db));
    }
    EXPECT_LT(worst, 1.5) << "the fast run's times stray from the real run's";
    EXPECT_NEAR(b["duration_s"].get<double>(), a["duration_s"].get<double>(), 1.5);
    // Most of the device's time passed at once.
    EXPECT_GT(b["clock"]["skipped_s"].get<double>(), 0.8 * b["duration_s"].get<double>());
    printf("%s: %zu messages, times within %.3f s, %.1f s device time in %.1f s wall\n", s.name,
           a["ui"].size(), worst, b["duration_s"].get<double>(), b["clock"]["wall_s"].get<double>());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Paths, DevsimClock, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

}  // namespace
