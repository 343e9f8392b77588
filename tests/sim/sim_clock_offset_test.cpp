// The simulated clock's shared offset: it only grows, whatever the pauses
// of a sandbox do at once, and a pause of a process that died in it (the
// power cut's SIGKILL) holds no later pause back.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sim/sandbox.h"
#include "sim/sim_clock.h"
#include "test_util.h"

namespace
{

uint16_t elf_machine(const std::string &path)
{
    Elf64_Ehdr h{};  // e_machine sits at the same offset in both classes
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(&h), sizeof(h));
    return h.e_machine;
}

class SimClockOffset : public ::testing::Test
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

// Whether thread tid (of the sandbox's PID namespace) is in a pause of the
// clock at root.
bool in_pause(const std::string &root, pid_t tid)
{
    const int fd = open((root + simclock::CLOCK_DIR + "/clock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    void *p = mmap(nullptr, sizeof(simclock::ClockState), PROT_READ, MAP_SHARED, fd, 0);
    (void)close(fd);
    if (p == MAP_FAILED)
        return false;
    const auto *s = static_cast<const simclock::ClockState *>(p);
    bool found = false;
    for (const simclock::ClockSlot &slot : s->slot)
        found = found || slot.tid.load() == tid;
    (void)munmap(p, sizeof(simclock::ClockState));
    return found;
}

TEST_F(SimClockOffset, APauseOfAKilledProcessHoldsNoLaterPauseBack)
{
    // While the busy loop (busybox, on the host's clock) runs, the pause
    // waits in real time; it is killed in it.
    const int busy = sb_.start({"/bin/sh", "-c", "while :; do :; done"});
    ASSERT_GT(busy, 0);
    const int killed = sb_.start({"/usr/bin/sleep", "1000"});
    ASSERT_GT(killed, 0);
    const pid_t tid = sb_.inner_pid(killed);
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(testutil::wait_until([&] { return in_pause(sb_.root(), tid); }, 60000))
        << "sleep 1000 did not begin its pause";
    ASSERT_TRUE(sb_.signal(killed, SIGKILL));
    EXPECT_EQ(sb_.wait(killed, 60).kind, sim::Outcome::Signaled);
    ASSERT_TRUE(sb_.signal(busy, SIGKILL));
    EXPECT_EQ(sb_.wait(busy, 60).kind, sim::Outcome::Signaled);
    const sim::ClockReport before = sim::clock_report(sb_.root());

    // A pause that ends after the killed one would have ended passes at
    // once on an idle sandbox: held back, it would take 1100 real seconds.
    const sim::Outcome later = sb_.run({"/usr/bin/sleep", "1100"}, 60);
    EXPECT_TRUE(later.exited(0)) << "the later pause was held back: " << later.describe();
    const sim::ClockReport after = sim::clock_report(sb_.root());
    EXPECT_GE(after.offset_s - before.offset_s, 1000.0);
    // Whether it passed at its first look or after a few real steps (the
    // sandbox's init still busy with the killed processes) is scheduling:
    // the counters of skipped and waited pauses are not asserted.
}

TEST_F(SimClockOffset, ManyPausesAtOnceNeverSeeTheClockGoBack)
{
    // Three processes of 16 threads, each pausing 1500 times.
    const std::string probe = "/data/clock_probe";
    ASSERT_TRUE(sb_.install(sim::build_path("clock_probe"), probe));
    const std::string run = probe + " 16 1500 >> /tmp/probe.out";
    const sim::Outcome out =
        sb_.run({"/bin/sh", "-c",
                 run + " & a=$!; " + run + " & b=$!; " + run + "; s=$?; wait $a && wait $b && exit $s"},
                120);
    EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb_.read_file("/tmp/probe.out");
    EXPECT_EQ(sb_.read_file("/tmp/probe.out"),
              "backward 0 worst 0\nbackward 0 worst 0\nbackward 0 worst 0\n");
    EXPECT_GT(sim::clock_report(sb_.root()).skipped, 0u) << "no pause passed at once";
}

}  // namespace
