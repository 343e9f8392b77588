// The process lock across a handover, end to end: the installed upgrader
// hands over to a newer tool (the build's upgrader itself, carried in the
// package) and ends still holding its process lock; the tool's run fails
// while flashing and gives that lock back with its own, so that a later run
// of the same boot is not shut out. The tool is held at its first stop of
// the applications after its verification (killapps.sh waits on a FIFO)
// while the test looks at the locks; the device runs on the simulated clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rompack/rom_writer.h"
#include "semctrl/semctrl.h"
#include "sim/device.h"

namespace
{

constexpr const char *kRom = "/data/upgrade.rom";
constexpr const char *kHeld = "/data/tool_waits";
constexpr const char *kGo = "/data/go";

// The fourth stop of the applications is the tool's second, after its
// verification (each run stops them twice): it says so and waits until the
// test writes kGo.
constexpr const char *kKillapps =
    "#!/bin/sh\n"
    "n=$(( $(cat /data/killapps_runs 2>/dev/null || echo 0) + 1 ))\n"
    "echo $n > /data/killapps_runs\n"
    "if [ $n = 4 ]; then echo $n > /data/tool_waits; read go < /data/go; fi\n"
    "exit 0\n";

std::vector<uint8_t> read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// mtd2 and mtd3 newer than installed, then the build's upgrader as a newer
// upgrader tool.
std::vector<uint8_t> package_with_tool()
{
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    const uint32_t rom[4] = {1, 10, 0, 22};
    std::copy(rom, rom + 4, spec.rom_version);
    for (uint32_t id : {2u, 3u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.partition_version[0] = id;
        p.partition_version[3] = 1;
        p.data = random_bytes(0x50000, id);
        spec.partitions.push_back(p);
    }
    RomPartitionSpec tool;
    tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
    tool.partition_id = 255;
    const uint32_t v[4] = {1, 11, 0, 0};
    std::copy(v, v + 4, tool.partition_version);
    tool.data = read_host_file(sim::build_path("upgrader"));
    spec.partitions.push_back(tool);
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    return image;
}

// The process id in the sandbox of the first upgrader line with this
// message, 0 when there is none.
pid_t pid_of_line(sim::Sandbox &sb, const std::string &message)
{
    for (const sim::SyslogLine &l : sb.syslog()) {
        int pid = 0;
        if (l.message() == message && sscanf(l.text.c_str(), "upgrader pid%d,", &pid) == 1)
            return pid;
    }
    return 0;
}

TEST(HandoverLock, AFailingToolRunGivesBackTheLockOfTheRunThatHandedOver)
{
#ifdef UPGRADER_UNDER_QEMU
    GTEST_SKIP() << "fexecve of a program of another architecture: the build's upgrader does not "
                    "start as the tool under qemu-user";
#endif
    sim::DeviceSpec spec = sim::default_device();
    spec.partitions[1].write_fail = {2};  // mtd3, block 2: the tool's run fails there
    sim::Device dev(spec, sim::SandboxOptions{.fast_clock = true});
    ASSERT_TRUE(dev.ok()) << dev.error();
    sim::Sandbox &sb = dev.sandbox();
    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", kKillapps, 0755));
    ASSERT_EQ(mkfifo(sb.host_path(kGo).c_str(), 0600), 0);
    const std::vector<uint8_t> image = package_with_tool();
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(dev.put_package(kRom, image));
    ASSERT_TRUE(dev.start_ui()) << sb.syslog_dump();

    const int id = dev.start_upgrader({sim::DEVICE_UPGRADER, kRom});
    ASSERT_GT(id, 0);
    const sim::Outcome handed = sb.wait(id, 170);
    ASSERT_TRUE(handed.exited(0)) << handed.describe() << "\n" << sb.syslog_dump();
    ASSERT_TRUE(sb.wait_for_log("upgrader_tool_check /tmp/upgrader_tool exist", 1))
        << sb.syslog_dump();

    // The tool runs, holding its own lock; the run that handed over has
    // ended and still holds the process lock.
    ASSERT_TRUE(sb.wait_for_file(kHeld, 170)) << sb.syslog_dump();
    const pid_t tool = pid_of_line(sb, "locked upgrader_tool_process\n");
    ASSERT_GT(tool, 0) << sb.syslog_dump();
    const sim::Outcome held = sb.run_fn([] {
        for (int key : {SEM_KEY_UPGRADER_PROCESS, SEM_KEY_UPGRADER_TOOL_PROCESS})
            if (semctrl_trylock(key) == 0 || errno != EAGAIN)
                return key == SEM_KEY_UPGRADER_PROCESS ? 1 : 2;
        return 0;
    });
    ASSERT_TRUE(held.exited(0)) << "a lock is not held (1: the process lock of the run that "
                                   "handed over, 2: the tool's) "
                                << held.describe();

    // The tool goes on, fails at mtd3 and ends.
    const int go = open(sb.host_path(kGo).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(go, 0);
    ASSERT_EQ(write(go, "go\n", 3), 3);
    (void)close(go);
    const sim::Outcome ended = sb.run_fn(
        [tool] {
            const int fd = static_cast<int>(syscall(SYS_pidfd_open, tool, 0));
            if (fd < 0)
                return errno == ESRCH ? 0 : 1;
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 150000) == 1 ? 0 : 2;
        },
        170);
    ASSERT_TRUE(ended.exited(0)) << ended.describe() << "\n" << sb.syslog_dump();
    EXPECT_EQ(pid_of_line(sb, "burn flash failed!\n"), tool) << sb.syslog_dump();

    // Both process locks are free again.
    const sim::Outcome free_locks = sb.run_fn([] {
        if (semctrl_trylock(SEM_KEY_UPGRADER_PROCESS) != 0)
            return 1;
        return semctrl_trylock(SEM_KEY_UPGRADER_TOOL_PROCESS) != 0 ? 2 : 0;
    });
    EXPECT_TRUE(free_locks.exited(0))
        << "a process lock is still held (1: the upgrader's, 2: the tool's): "
        << free_locks.describe();
}

}  // namespace
