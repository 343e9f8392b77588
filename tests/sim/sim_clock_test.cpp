// The simulated clock in a device sandbox: a pause passes at once and every
// program reads the time it ended at; two pauses at once overlap as they
// would in real time; and a pause never ends before work that another
// process of the sandbox is doing. The programs are the host's coreutils
// (dynamically linked, so the clock is loaded into them) run by busybox sh.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace
