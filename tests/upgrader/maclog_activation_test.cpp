// The start-up activation of the raw-Ethernet log transport: the debug
// file's LOGSERVER section and the device MAC from /tmp/env.conf decide
// whether frames go out, and with which addresses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "log/frame_capture.h"
#include "log/log.h"
#include "log/mac_protocol.h"
#include "sim/sandbox.h"
#include "upgrader/maclog_activation.h"

namespace {

using logtest::Frame;
using logtest::FrameCapture;

// Each case puts a debug file and an env.conf into a sandbox with a br0 network and then runs the
// activation step in a process there. Three results are compared: whether log_transport() gives an
// active transport, the one line the step writes to syslog, and the frame seen on the host's end
// of the link. The capture is opened before that process starts, so that no frame is missed. The
// last test checks the frames again with the real program.
sim::SandboxOptions with_br0()
{
    sim::SandboxOptions options;
    options.network_br0 = true;
    return options;
}

// The length test comes first because the subtraction would wrap for a text shorter than the tail.
// An empty tail matches anything.
bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr const char *kEnvWithMac = "MID_VERSION 3\nHWA_0 02:11:22:33:44:55\nSW_OEM x\n";
constexpr const char *kEnvWithoutMac = "MID_VERSION 3\nSW_OEM x\n";
// The source address expected when env.conf is absent or has no HWA_0 line.
constexpr const char *kDefaultMac = "0A:3E:91:00:00:00";
// The destination expected when the debug file names no mac.
constexpr const char *kBroadcast = "FF:FF:FF:FF:FF:FF";

// Rows that start nothing leave out dst and src, which are then null and not read.
struct ActivationCase {
    const char *name;
    const char *debug_file;  // null: no /data/debug_file
    const char *env_conf;    // null: no /tmp/env.conf
    const char *line;        // the step's line at error level, after "_cfg_maclog_init:"
    bool starts;
    const char *dst;  // frame addresses when it starts
    const char *src;
};

// The rows fix how the keys are read: a non-zero enable such as 7 counts as on, while the word
// "on" does not; "all" matches in capitals too, but "Upgrader" does not match. In a list the first
// place where upgrader appears decides, so "upgrader_tool,upgrader" is refused though its second
// entry is exact.
const ActivationCase kCases[] = {
    {"NoDebugFile", nullptr, kEnvWithMac, "debug file no exsit!!!normal quit!!!", false},
    {"EnableZero", "[LOGSERVER]\nenable = 0\nprocess = all\n", kEnvWithMac,
     "logserver no enable!!!normal quit!!!", false},
    {"EnableMissing", "[LOGSERVER]\nprocess = all\n", kEnvWithMac,
     "logserver no enable!!!normal quit!!!", false},
    {"EnableNotANumber", "[LOGSERVER]\nenable = on\nprocess = all\n", kEnvWithMac,
     "logserver no enable!!!normal quit!!!", false},
    {"NoProcessKey", "[LOGSERVER]\nenable = 1\n", kEnvWithMac,
     "pszName(upgrader) not in szProcess()!!!normal quit!!!", false},
    {"ProcessAllAnyCase", "[LOGSERVER]\nenable = 1\nprocess = ALL\n", kEnvWithoutMac,
     "szLocalMac(0A:3E:91:00:00:00) szLogServerMac(FF:FF:FF:FF:FF:FF) pszName(upgrader)", true,
     kBroadcast, kDefaultMac},
    {"ListUpgraderSecond",
     "[LOGSERVER]\nenable = 1\nmac = 12:34:56:78:9A:BC\nprocess = web,upgrader\n", kEnvWithMac,
     "szLocalMac(02:11:22:33:44:55) szLogServerMac(12:34:56:78:9A:BC) pszName(upgrader)", true,
     "12:34:56:78:9A:BC", "02:11:22:33:44:55"},
    {"ListUpgraderFirst", "[LOGSERVER]\nenable = 7\nprocess = upgrader,web\n", nullptr,
     "szLocalMac(0A:3E:91:00:00:00) szLogServerMac(FF:FF:FF:FF:FF:FF) pszName(upgrader)", true,
     kBroadcast, kDefaultMac},
    {"FirstOccurrenceIsUpgraderTool", "[LOGSERVER]\nenable = 1\nprocess = upgrader_tool,upgrader\n",
     kEnvWithMac, "pszName(upgrader) not in szProcess(upgrader_tool,upgrader)!!!normal quit!!!",
     false},
    {"CapitalU", "[LOGSERVER]\nenable = 1\nprocess = Upgrader\n", kEnvWithMac,
     "pszName(upgrader) not in szProcess(Upgrader)!!!normal quit!!!", false},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ActivationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Activation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(Activation, DebugFileDecides)
{
    const ActivationCase &c = GetParam();
    sim::Sandbox sb(with_br0());
    ASSERT_TRUE(sb.ok()) << sb.error();
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());
    // Null leaves the file absent, which is a different case from one that is present but enables
    // nothing.
    if (c.debug_file != nullptr) {
        ASSERT_TRUE(sb.write_file("/data/debug_file", c.debug_file));
    }
    if (c.env_conf != nullptr) {
        ASSERT_TRUE(sb.write_file("/tmp/env.conf", c.env_conf));
    }

    // 0: no transport, 1: an active one.
    auto out = sb.run_fn([&] {
        (void)log_open("upgrader", 7);
        _cfg_maclog_init();
        MacProtocolOps *ops = log_transport();
        if (ops == nullptr)
            return 0;
        // 2 matches neither expected status, so a transport that exists but is not active fails
        // the row.
        if (ops->state->active != 1)
            return 2;
        // Reached only with an active transport; the capture looks for this text below.
        log_info("probe line");
        return 1;
    });
    ASSERT_TRUE(out.exited(c.starts ? 1 : 0)) << out.describe();

    const std::string expected = std::string("_cfg_maclog_init:") + c.line;
    // The line may reach the syslog capture after the process has ended, hence the wait.
    ASSERT_TRUE(sb.wait_for_log(expected)) << sb.syslog_dump();
    int found = 0;
    for (const auto &line : sb.syslog()) {
        if (line.text.find("_cfg_maclog_init") == std::string::npos)
            continue;
        found++;
        EXPECT_EQ(line.level, 3);
        EXPECT_TRUE(ends_with(line.text, ",l3: " + expected)) << line.text;
    }
    // Exactly one line means that the step takes one way out and reports it once.
    EXPECT_EQ(found, 1) << sb.syslog_dump();

    if (c.starts) {
        Frame f;
        ASSERT_TRUE(cap.next(f));  // the step's own line went to syslog only
        EXPECT_NE(f.payload.find("probe line"), std::string::npos) << f.payload;
        EXPECT_EQ(f.dst, c.dst);
        EXPECT_EQ(f.src, c.src);
    }
}

// These become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, Activation, ::testing::ValuesIn(kCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The real program: with the debug file enabling "upgrader", its start-up
// banner reaches the log server as a frame. Three arguments make start-up
// run to its usage line and end with status 56.
TEST(ActivationStartup, UpgraderBannerArrivesAsFrame)
{
    sim::Sandbox sb(with_br0());
    ASSERT_TRUE(sb.ok()) << sb.error();
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());
    ASSERT_TRUE(sb.install(std::string(UPGRADER_BIN_DIR) + "/upgrader", "/app/bin/upgrader"));
    ASSERT_TRUE(sb.write_file("/data/debug_file",
                              "[LOGSERVER]\nenable = 1\nmac = 12:34:56:78:9A:BC\n"
                              "process = web,upgrader\n"));
    ASSERT_TRUE(sb.write_file("/tmp/env.conf", kEnvWithMac));

    auto out = sb.run({"/app/bin/upgrader", "a", "b", "c"});
    EXPECT_TRUE(out.exited(56)) << out.describe() << "\n" << sb.syslog_dump();

    Frame f;
    ASSERT_TRUE(cap.next_containing("Init upgrader, Version 1.10.0.21, Build at ", f))
        << sb.syslog_dump();
    EXPECT_EQ(f.dst, "12:34:56:78:9A:BC");
    EXPECT_EQ(f.src, "02:11:22:33:44:55");
    EXPECT_EQ(f.payload.substr(0, 9), "upgrader ");
    // The terminating zero byte travels in the frame as its last byte.
    EXPECT_EQ(f.payload.back(), '\0');
    ASSERT_TRUE(cap.next_containing("usage: /app/bin/upgrader  or  /app/bin/upgrader rom_file", f))
        << sb.syslog_dump();
}

}  // namespace
