// The simulated clock in a device sandbox: a pause passes at once and every
// program reads the time it ended at; two pauses at once overlap as they
// would in real time; and a pause never ends before work that another
// process of the sandbox is doing. The programs are the host's coreutils
// (dynamically linked, so the clock is loaded into them) run by busybox sh.
// The clock's record: every pause a program asks for counts, on the fast
// clock and on the host's, the same before each of its lines.
#include <gtest/gtest.h>

#include <elf.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/sandbox.h"
#include "sim/sim_clock.h"

namespace {

uint16_t elf_machine(const std::string &path)
{
    Elf64_Ehdr h{};  // e_machine sits at the same offset in both classes
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(&h), sizeof(h));
    return h.e_machine;
}

class SimClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A cross build's clock library cannot load into the host's coreutils.
        if (elf_machine(sim::clock_library_path()) != elf_machine("/usr/bin/sleep"))
            GTEST_SKIP() << "the clock library is built for another machine";
        ASSERT_TRUE(sb_.ok()) << sb_.error();
    }
    sim::Sandbox sb_{sim::SandboxOptions{.fast_clock = true}};
};

double seconds(const std::string &text) { return strtod(text.c_str(), nullptr); }

TEST_F(SimClock, APausePassesAtOnceOnTheClockOfEveryProgram)
{
    const sim::Outcome out = sb_.run(
        {"/bin/sh", "-c",
         "/usr/bin/date +%s.%N > /tmp/t0; /usr/bin/sleep 1000; /usr/bin/date +%s.%N > /tmp/t1"},
        120);
    ASSERT_TRUE(out.exited(0)) << out.describe();
    const double gap = seconds(sb_.read_file("/tmp/t1")) - seconds(sb_.read_file("/tmp/t0"));
    EXPECT_GE(gap, 1000.0);
    EXPECT_LT(gap, 1060.0);
    const sim::ClockReport c = sim::clock_report(sb_.root());
    EXPECT_TRUE(c.present);
    EXPECT_GE(c.offset_s, 990.0);
    EXPECT_EQ(c.skipped + c.waited, 1u);
}

TEST_F(SimClock, PausesAtOnceOverlap)
{
    const sim::Outcome out =
        sb_.run({"/bin/sh", "-c", "/usr/bin/sleep 100 & /usr/bin/sleep 200; wait"}, 120);
    ASSERT_TRUE(out.exited(0)) << out.describe();
    const sim::ClockReport c = sim::clock_report(sb_.root());
    EXPECT_GE(c.offset_s, 190.0);
    EXPECT_LT(c.offset_s, 260.0) << "the two pauses passed one after the other";
}

TEST_F(SimClock, APauseWaitsForWorkElsewhere)
{
    // The busy loop (busybox, on the host's clock) runs while the pause
    // begins; the pause may end only after it.
    const sim::Outcome out = sb_.run(
        {"/bin/sh", "-c",
         "(i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; echo done > /tmp/done) & "
         "/usr/bin/sleep 100; test -f /tmp/done"},
        120);
    EXPECT_TRUE(out.exited(0)) << "the pause ended before the work: " << out.describe();
    EXPECT_GE(sim::clock_report(sb_.root()).waited, 1u);
}

// pause_probe's lines and the seconds of pauses it asked for before each:
// sleep 1, usleep 0.25, nanosleep 0.5, clock_nanosleep 0.125, poll 0.25,
// select 0.25, ppoll 0.125, pselect 0.125.
const std::vector<std::pair<std::string, double>> kProbeLines = {
    {"probe: start", 0},           {"probe: new child running", 0},
        {"probe: after sleep", 1},
    {"probe: after usleep", 1.25}, {"probe: after nanosleep", 1.75},
    {"probe: after clock_nanosleep", 1.875}, {"probe: after poll", 2.125},
    {"probe: after work", 2.125},  {"probe: after select", 2.375},
    {"probe: after ppoll", 2.5},   {"probe: end", 2.625}};

// Runs pause_probe in sb; the wall time it took.
double run_probe(sim::Sandbox &sb)
{
    EXPECT_TRUE(sb.install(sim::build_path("pause_probe"), "/app/bin/probe"));
    const auto start = std::chrono::steady_clock::now();
    const sim::Outcome out = sb.run({"/app/bin/probe"}, 120);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
    std::vector<std::pair<std::string, double>> got;
    for (const sim::SyslogLine &l : sb.syslog())
        if (l.text.rfind("probe: ", 0) == 0)
            got.emplace_back(l.text, l.paused);
    EXPECT_EQ(got, kProbeLines);
    EXPECT_EQ(sb.paused_s(), 2.625);
    EXPECT_TRUE(sb.sent().empty()) << "no UI listens, nothing was sent";
    return wall;
}

TEST(SimClockRecord, EveryPauseCountsBeforeTheLinesAfterIt)
{
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast clock" : "host's clock");
        sim::SandboxOptions o;
        o.fast_clock = fast;
        o.record_clock = !fast;
        sim::Sandbox sb(o);
        ASSERT_TRUE(sb.ok()) << sb.error();
        const double wall = run_probe(sb);
        // On the host's clock the record changes no pause.
        if (!fast) {
            EXPECT_GE(wall, 2.625);
        }
    }
}

}  // namespace
