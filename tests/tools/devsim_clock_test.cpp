// devsim's simulated clock (run --fast) against the real one: the same
// runs give the same stable report (the clock member aside): they end the
// same way, leave the same flash after the same operations, the device
// program sends the same messages in the same order after the same pauses
// (its own record of what it sent, up to a power cut too), and logs the
// same lines. The stable times count the pauses the program asked for,
// which neither clock nor load changes. One test per run, its real and fast
// runs in parallel: each takes as long as its real run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device.h"
#include "test_util.h"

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
    const testutil::TempDir temp("devsim-clock");
    ASSERT_TRUE(temp.ok());
    const std::string &dir = temp.path();
    ASSERT_EQ(devsim("demo --fast --keep " + dir + "/demo").status, 0);
    const std::string pkg = dir + "/demo/demo.rom";
    std::string device;
    if (s.description[0] != '\0') {
        device = dir + "/device.toml";
        std::ofstream(device) << s.description;
        device = " --device " + device;
    }
    const std::string base =
        "run " + pkg + device + " " + s.args + " --stable --keep " + dir + "/run";
    RunResult real, fast;
    std::thread t([&] { real = devsim(base + "-real"); });
    fast = devsim(base + "-fast --fast");
    t.join();

    json a = real.report, b = fast.report;
    ASSERT_TRUE(a.is_object() && b.is_object());
    EXPECT_EQ(a["verdict"], s.verdict);
    EXPECT_EQ(fast.status, real.status);
    EXPECT_EQ(a["clock"]["fast"], false);
    EXPECT_EQ(b["clock"]["fast"], true);
    // The flash: contents, and the operations that made it.
    ASSERT_EQ(a["partitions"].size(), b["partitions"].size());
    for (const json &p : a["partitions"]) {
        const std::string image = p["image"];
        EXPECT_TRUE(read_file(dir + "/run-real/" + image) == read_file(dir + "/run-fast/" + image))
            << image;
    }
    EXPECT_EQ(read_file(dir + "/run-fast/ops.log"), read_file(dir + "/run-real/ops.log"));
    // Everything else: the outcome, failure ID, block maps, the messages
    // sent and the log, each at the same time on the pause clock.
    const size_t sent = a["ui"].size();
    EXPECT_GT(sent, 0u);
    a.erase("clock");
    b.erase("clock");
    EXPECT_EQ(b, a);
    printf("%s: %zu messages sent, %.3f s of pauses\n", s.name, sent,
           a["duration_s"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Paths, DevsimClock, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return std::string(i.param.name); });

}  // namespace
