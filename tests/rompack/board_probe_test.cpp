/*
 * Checks read_hw_version and read_mcu_type against prepared files under /proc/misc_vq0 in a
 * sandbox, comparing return codes, values and logged messages. The fixture writes the input, and a
 * child process calls the reader, stores a ProbeResult as raw bytes in a file and logs a marker
 * line last. The parent waits for that marker, reads the bytes back and collects the syslog lines
 * in between. Cases share one sandbox and its growing log, so the log's length is noted before
 * each run and every marker carries its own number.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "rompack/board_probe.h"
#include "sim/sandbox.h"

namespace {

constexpr const char *kResultFile = "/tmp/probe_result";

// What a probe run inside the sandbox left behind.
struct ProbeResult {
    // The struct crosses from child to parent as raw bytes, so its members must stay plain data
    // without pointers.
    int result;
    // The MCU test uses word 0 alone, for the type.
    int value[HW_VERSION_WORDS];
};

class BoardProbeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sb_.ok()) << sb_.error(); }

    // Puts content (nullopt: no file) at device_path, runs probe in the
    // sandbox and returns its result and the messages it logged.
    ProbeResult run(const std::string &device_path, const std::optional<std::string> &content,
                    const std::function<ProbeResult()> &probe, std::vector<sim::SyslogLine> *logged)
    {
        (void)unlink(sb_.host_path(device_path).c_str());
        (void)unlink(sb_.host_path(kResultFile).c_str());
        // An empty string still creates an empty file, whereas nullopt leaves the path missing
        // after the unlink above; the readers can treat the two differently.
        if (content) {
            EXPECT_TRUE(sb_.write_file(device_path, *content));
        }
        const size_t before = sb_.syslog().size();
        // The full stop after the number keeps run 1's marker from also matching inside run 10's.
        const std::string marker = "probe test done #" + std::to_string(++runs_) + ".";
        auto out = sb_.run_fn([&] {
            log_open("probetest", 7);
            ProbeResult r = probe();
            int fd = open(kResultFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A short write counts as failure too, so exit code 3 means that no complete result
            // was stored.
            if (fd < 0 || write(fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r)))
                return 3;
            close(fd);
            // Logged last, so the probe's own messages all come before it.
            log_info("%s", marker.c_str());
            return 0;
        });
        // No case expects -100, so a result that could not be read back fails the caller's
        // comparison.
        ProbeResult r{-100, {}};
        EXPECT_TRUE(out.exited(0)) << out.describe();
        if (!out.exited(0))
            return r;
        EXPECT_TRUE(sb_.wait_for_log(marker, 10)) << sb_.syslog_dump();
        std::string raw = sb_.read_file(kResultFile);
        EXPECT_EQ(raw.size(), sizeof(r));
        if (raw.size() == sizeof(r))
            memcpy(&r, raw.data(), sizeof(r));
        // Callers reuse one vector for all their cases, so earlier messages have to go.
        logged->clear();
        const auto log = sb_.syslog();
        for (size_t i = before; i < log.size(); ++i) {
            // The bare message is stored in the text field, which is why the tests compare text
            // with messages that have no logger prefix.
            std::string m = log[i].message();
            if (m == marker)
                break;
            logged->push_back({log[i].level, m});
        }
        return r;
    }

    sim::Sandbox sb_;
    int runs_ = 0;
};

// Words 0 to 2 come out as 562, 0, 0 whatever the file holds; its numbers go in from word 3.
TEST_F(BoardProbeTest, HardwareVersion)
{
    // A line counts if it has both "version" and "=", in either order: "pcb=3 version" gives 3,
    // while "hwid=7" and "version 7" give nothing. The first such line wins, so 12 beats 9.
    // Reading is decimal, so 0x15 stops at the x and yields 0.
    const struct {
        std::optional<std::string> hwid;
        std::array<int, 8> hw;
        const char *error;  // the reader's message, or null
    } cases[] = {
        {"version=5\n", {562, 0, 0, 5, 0, 0, 0, 0}, nullptr},
        {"board_version=0x15\n", {562, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"hwid=7\n", {562, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"version 7\n", {562, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"pcb=3 version\n", {562, 0, 0, 3, 0, 0, 0, 0}, nullptr},
        {"version=12\nversion=9\n", {562, 0, 0, 12, 0, 0, 0, 0}, nullptr},
        // A dotted value shifts the later words; the text is cut at 31 characters.
        {"version=1.2.3.4.5.6.7.8.9", {562, 0, 0, 1, 2, 3, 4, 5}, nullptr},
        {std::nullopt, {562, 0, 0, 0, 0, 0, 0, 0}, "fgets cat /proc/misc_vq0/hwid failed."},
        {"", {562, 0, 0, 0, 0, 0, 0, 0}, "fgets cat /proc/misc_vq0/hwid failed."},
    };
    std::vector<sim::SyslogLine> logged;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hwid.value_or("(no file)"));
        ProbeResult r = run(
            "/proc/misc_vq0/hwid", c.hwid,
            [] {
                // Starts from zeros, so a word left alone and a word set to 0 look the same here;
                // the next test tells them apart.
                ProbeResult p{-1, {}};
                p.result = read_hw_version(p.value);
                return p;
            },
            &logged);
        // Holds for the missing and the empty file as well: the reader logs an error but still
        // returns 0.
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(std::vector<int>(r.value, r.value + 8),
                  std::vector<int>(c.hw.begin(), c.hw.end()));

        char line[96];
        snprintf(line, sizeof(line), "hw_version: %d.%d.%d.%d.%d.%d.%d.%d\n", c.hw[0], c.hw[1],
                 c.hw[2], c.hw[3], c.hw[4], c.hw[5], c.hw[6], c.hw[7]);
        std::vector<std::pair<int, std::string>> expected;
        if (c.error != nullptr)
            expected.push_back({LOG_ERR, c.error});
        expected.push_back({LOG_INFO, line});
        std::vector<std::pair<int, std::string>> got;
        for (const auto &l : logged)
            got.push_back({l.level, l.text});
        // Comparing whole lists checks order and count too, so an additional message fails the
        // case.
        EXPECT_EQ(got, expected);
    }
}

TEST_F(BoardProbeTest, WordsThatCannotBeReadKeepTheirValues)
{
    std::vector<sim::SyslogLine> logged;
    ProbeResult r = run(
        "/proc/misc_vq0/hwid", std::string("version=x\n"),
        [] {
            // The nines mark untouched words: "version=x" holds no number, so words 3 to 7 keep
            // them while the first three are still set.
            ProbeResult p{-1, {9, 9, 9, 9, 9, 9, 9, 9}};
            p.result = read_hw_version(p.value);
            return p;
        },
        &logged);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(std::vector<int>(r.value, r.value + 8), (std::vector<int>{562, 0, 0, 9, 9, 9, 9, 9}));
}

// The type is bits 16 to 23 of the number: 65536 is 0x10000 and gives 1, 131072 is 0x20000 and
// gives 2, and 65535 gives 0. Numbers beyond the int range are clamped first, so 99999999999
// becomes 0x7fffffff and gives 255.
TEST_F(BoardProbeTest, McuType)
{
    const struct {
        std::optional<std::string> mcu_ver;
        int result;
        int type;            // 77: left as the caller set it
        const char *number;  // "%d %x" as logged; null: no number logged
    } cases[] = {
        {"65536\n", 0, 1, "65536 10000"},
        {"65535\n", 0, 0, "65535 ffff"},
        {"16711680\n", 0, 255, "16711680 ff0000"},
        {"", 0, 0, "0 0"},
        {"99999999999\n", 0, 255, "2147483647 7fffffff"},
        {"-99999999999\n", 0, 0, "-2147483648 80000000"},
        {"  +131072 rest\n", 0, 2, "131072 20000"},
        {"-1\n", 0, 255, "-1 ffffffff"},
        // Only the first 23 characters count: 65536 after 20 zeros reads as 655.
        {"0000000000000000000065536\n", 0, 0, "655 28f"},
        {std::nullopt, -1, 77, nullptr},
    };
    std::vector<sim::SyslogLine> logged;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mcu_ver.value_or("(no file)"));
        ProbeResult r = run(
            "/proc/misc_vq0/mcu_ver", c.mcu_ver,
            [] {
                // -5 is never an expected result, and 77 shows whether the reader wrote to its
                // output.
                ProbeResult p{-5, {77}};
                p.result = read_mcu_type(&p.value[0]);
                return p;
            },
            &logged);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.value[0], c.type);

        std::vector<std::pair<int, std::string>> expected;
        if (c.number == nullptr) {
            expected.push_back({LOG_ERR, "open /proc/misc_vq0/mcu_ver error\n"});
        } else {
            // Both lines are logged at error level even on success. The first repeats the text as
            // read, including the newline if it lies within the first 23 characters.
            expected.push_back({LOG_ERR, "mcu_ver=" + c.mcu_ver->substr(0, 23)});
            expected.push_back({LOG_ERR, std::string("nVersion=") + c.number});
        }
        std::vector<std::pair<int, std::string>> got;
        for (const auto &l : logged)
            got.push_back({l.level, l.text});
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
