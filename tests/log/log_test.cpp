/*
 * Checks the logger by running each test body inside a sandbox and then reading the syslog lines
 * the sandbox captured. Bodies log a last line holding END, and the parent waits for that line
 * before judging what came before it. Where a transport matters, a fake send function records the
 * forwarded bytes in a global that the body itself checks. Allocator wrappers count heap calls for
 * the test that expects logging to make none.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/mac_protocol.h"
#include "sim/sandbox.h"

// Heap allocations of this process, counted by wrappers around the C
// library's allocator (not under the sanitizers, which own malloc).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNT_ALLOCATIONS 1
// glibc's underlying allocator entry points. The wrappers below must forward to these, because
// calling malloc from within malloc would recurse without end.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// Constant-initialized, so allocations made before main, during other static initialization, can
// already be counted.
static std::atomic<long> g_allocations{0};
extern "C" void *malloc(size_t n)
{
    // Relaxed order is enough: only the number matters, and no other data is published through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace {

// What a fake transport received, shared with the forked test body.
struct Sent {
    int calls = 0;
    int len = 0;
    std::string data;
};
// A forked body changes its own copy, so expectations on this must run inside the body; the parent
// would still see zero calls.
Sent g_sent;

int fake_send(MacProtocolOps *, const void *data, int len)
{
    ++g_sent.calls;
    g_sent.len = len;
    // Copies by length rather than as a C string, so the terminating NUL stays in data and can be
    // checked.
    g_sent.data.assign(static_cast<const char *>(data), static_cast<size_t>(len));
    return len;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Runs body inside the sandbox; its gtest failures fail the test.
    void in_sandbox(const std::function<void()> &body)
    {
        // Failures recorded in the child do not reach the parent's gtest state, so the exit code
        // carries them. A fatal ASSERT in the body only returns from the body, and HasFailure then
        // still turns it into exit code 1.
        auto out = sb.run_fn([&] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(out.exited(0)) << out.describe();
    }

    // The captured lines once the marker has arrived (logged last by the body).
    std::vector<sim::SyslogLine> lines_until(const std::string &marker)
    {
        // Not an ASSERT, since fatal assertions need a function returning void. On a timeout the
        // loop below finds no marker and returns whatever was captured.
        EXPECT_TRUE(sb.wait_for_log(marker, 10)) << sb.syslog_dump();
        std::vector<sim::SyslogLine> out;
        for (const auto &l : sb.syslog()) {
            // Matches the marker anywhere in the text, so no earlier line may contain it or the
            // result is cut short. The marker line itself is left out.
            if (l.text.find(marker) != std::string::npos)
                break;
            out.push_back(l);
        }
        return out;
    }

    sim::Sandbox sb;
};

TEST_F(LoggerTest, PrefixAndLevelFiltering)
{
    in_sandbox([] {
        (void)log_open("upgrader", 3);
        log_error("value %d and %s", 42, "text");
        log_warning("not written");
        log_debug("not written");
        log_emerg("emergency");
        log_set_level(7);
        log_emerg("END");
    });
    auto lines = lines_until("END");
    // At level 3 the error (3) and the emergency (0) pass, while the warning (4) and the debug
    // line (7) are dropped.
    ASSERT_EQ(lines.size(), 2u) << sb.syslog_dump();
    // Holds iterators into lines[0].text, so lines must stay unchanged while m is used.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0].text, m,
                                 std::regex(R"(upgrader pid(\d+),tid(\d+),l3: value 42 and text)")))
        << lines[0].text;
    EXPECT_EQ(m[1], m[2]);  // the main thread's tid is the pid
    EXPECT_EQ(lines[0].level, LOG_ERR);
    EXPECT_TRUE(std::regex_match(lines[1].text, std::regex(R"(upgrader pid\d+,tid\d+,l0: emergency)")));
    EXPECT_EQ(lines[1].level, LOG_EMERG);
}

TEST_F(LoggerTest, BeforeOpenOnlyEmergWithEmptyNameAndPidZero)
{
    in_sandbox([] {
        log_error("not written");
        log_debug("not written");
        log_emerg("early %d", 1);
        (void)log_open("upgrader", 7);
        log_info("END");
    });
    auto lines = lines_until("END");
    ASSERT_EQ(lines.size(), 1u) << sb.syslog_dump();
    // The leading space is what remains of the prefix when the name is empty.
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"( pid0,tid\d+,l0: early 1)")))
        << lines[0].text;
}

TEST_F(LoggerTest, SecondOpenChangesNothingAndLongNamesAreCut)
{
    in_sandbox([] {
        EXPECT_EQ(log_open("abcdefghijklmnopqrst", 7), 0);
        EXPECT_EQ(log_open("other", 3), 0);
        // Arrives only if the level is still 7; had the second open applied its 3, this debug line
        // would be dropped and the wait would time out.
        log_debug("END");
    });
    ASSERT_TRUE(sb.wait_for_log("END", 10));
    auto all = sb.syslog();
    ASSERT_FALSE(all.empty());
    // The 20-letter name is cut to its first 15 characters, a to o.
    EXPECT_TRUE(std::regex_match(all.back().text, std::regex(R"(abcdefghijklmno pid\d+,tid\d+,l7: END)")))
        << all.back().text;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
TEST_F(LoggerTest, EmptyAndNullFormatsWriteNothing)
{
    in_sandbox([] {
        (void)log_open("upgrader", 7);
        const char *null_format = nullptr;
        log_emerg("");
        log_error("");
        log_emerg(null_format);
        log_debug(null_format);
        log_info("END");
    });
    EXPECT_TRUE(lines_until("END").empty()) << sb.syslog_dump();
}
#pragma GCC diagnostic pop

TEST_F(LoggerTest, LongTextReachesTransportCutAt4095)
{
    in_sandbox([] {
        (void)log_open("upgrader", 7);
        MacProtocolOps *ops = mac_protocol_new();
        ASSERT_NE(ops, nullptr);
        // Replaced before the transport is installed, so forwarded lines land in g_sent.
        ops->send = fake_send;
        log_set_transport(ops);

        log_error("%s", "short");
        EXPECT_EQ(g_sent.calls, 1);
        const std::string expect_short = "upgrader pid" + std::to_string(getpid()) + ",tid" +
                                         std::to_string(getpid()) + ",l3: short";
        EXPECT_EQ(g_sent.data, expect_short + '\0');

        // Formatted texts (prefix included) of 4095 characters and more all
        // reach the transport as at most 4095 characters and their NUL.
        int calls = 1;
        for (const size_t total : {4094u, 4095u, 4096u, 5000u}) {
            SCOPED_TRACE(total);
            // Subtracting expect_short and adding back the 5 letters of "short" leaves room for
            // the prefix alone. With pid 1234 the prefix is 29 characters, so a total of 4096
            // needs 4067 x's.
            const std::string big(total - expect_short.size() + 5, 'x');
            log_error("%s", big.c_str());
            const size_t kept = std::min<size_t>(total, 4095);
            EXPECT_EQ(g_sent.calls, ++calls);
            // The length counts the NUL: 4094 gives 4095, while 4095, 4096 and 5000 all give 4096.
            EXPECT_EQ(g_sent.len, static_cast<int>(kept + 1));
            EXPECT_EQ(g_sent.data.size(), kept + 1);
            EXPECT_EQ(g_sent.data.back(), '\0');
            // Shows that no NUL stands earlier in the text.
            EXPECT_EQ(strlen(g_sent.data.c_str()), kept);
        }

        // Below the level: not forwarded either.
        log_set_level(2);
        log_error("filtered");
        EXPECT_EQ(g_sent.calls, calls);
        log_set_level(7);

        // After close the slot is released: syslog only.
        log_close();
        EXPECT_EQ(log_transport(), nullptr);
        log_error("after close");
        EXPECT_EQ(g_sent.calls, calls);
        log_info("END");
    });
    ASSERT_TRUE(sb.wait_for_log("END", 10));
    // Logged before END, so a short wait is enough here.
    EXPECT_TRUE(sb.wait_for_log("after close", 1));
}

#ifdef COUNT_ALLOCATIONS
TEST_F(LoggerTest, WritingAllocatesNoHeapMemory)
{
    in_sandbox([] {
        (void)log_open("upgrader", 7);
        // The first line loads the time zone; count from the second one.
        log_info("warm up %d", 0);
        // Both readings are taken in the child, around the loop only, so allocations by gtest or
        // the sandbox do not count.
        long before = g_allocations.load();
        for (int i = 0; i < 50; ++i) {
            log_error("line %d of %s", i, "the counted run");
            log_debug("%s", "another");
        }
        long after = g_allocations.load();
        EXPECT_EQ(after - before, 0);
        log_info("END");
    });
    EXPECT_TRUE(sb.wait_for_log("END", 10));
}
#endif

TEST_F(LoggerTest, SignalSafeWriterUsesTheSameLine)
{
    in_sandbox([] {
        (void)log_open("upgrader", 7);
        log_write_signal_safe(3, "Catch a signal 1, thread id 5.");
        log_set_level(2);
        log_write_signal_safe(3, "filtered");
        // Raised again so that the info line END (6) gets through; at level 2 the parent would
        // wait in vain.
        log_set_level(7);
        log_info("END");
    });
    auto lines = lines_until("END");
    ASSERT_EQ(lines.size(), 1u) << sb.syslog_dump();
    EXPECT_EQ(lines[0].level, LOG_ERR);
    EXPECT_TRUE(std::regex_match(lines[0].text,
                                 std::regex(R"(upgrader pid\d+,tid\d+,l3: Catch a signal 1, thread id 5\.)")))
        << lines[0].text;
}

}  // namespace
