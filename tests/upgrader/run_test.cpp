// The upgrade run end to end: the real upgrader as /app/bin/upgrader on a
// simulated device (sim/device.h), uimon recording the UI and the state
// broadcasts, the syslog capture and the reboot observation. One row per
// scenario; each row is its own test, so the runs' real pauses overlap
// under ctest -j.
//
// Every device gets a /bin/sh in front of busybox's that records each
// watchdog time written and refuses the time 0 while /data/refuse_watchdog_0
// exists and logs the removal of /config/etc, and a killapps.sh that fails
// on the runs listed in /data/killapps_fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "ipc/ipc.h"
#include "rompack/rom_writer.h"
#include "semctrl/semctrl.h"
#include "sim/device.h"
#include "test_util.h"
#include "upgrader/run.h"
#include "upgrader/tool_handover.h"

namespace {

constexpr const char *kRom = "/data/upgrade.rom";
constexpr const char *kToolRecord = "/tmp/tool.record";

enum class Package {
    None,          // nothing at kRom, no buffer
    TwoParts,      // mtd2 and mtd3 newer than installed, encrypted heads
    SameVersion,   // the installed RomVersion
    NewerTool,     // TwoParts with a newer tool partition last
    BadChecksum,   // ROM checksum wrong
    Truncated,     // cut in the middle of the last partition's data
    SizePastEnd,   // partition_size reaching past the image
    Empty,         // a file of no bytes (it cannot be mapped)
    Directory,     // a directory where the file should be (it cannot be opened)
};

enum class Source { File, Buffer };

enum Fault : unsigned {
    NoFault = 0,
    KillappsFirst = 1u << 0,
    KillappsSecond = 1u << 1,
    WatchdogRefusesZero = 1u << 2,
    SaveLockHeld = 1u << 3,
    SaveLockGetFails = 1u << 4,
    SecondUpgrader = 1u << 5,  // another run holds the process lock
    FlashWriteFails = 1u << 6, // writes into block 2 of mtd3 fail
};

enum class End { Reboot, Exit0, Exit255 };

struct Scenario {
    const char *name;
    std::vector<std::string> argv;  // "ROM" stands for the package path
    Package package;
    Source source;
    uint32_t buffer_state;
    unsigned faults;
    // What must be seen.
    End end;
    std::optional<int> failure_id;    // shown four times with counts 3..0
    std::vector<int> states;          // the broadcast values, as id 1 saw them
    std::vector<int> watchdog;        // times written, in order
    std::vector<std::string> log;     // "L text" lines, in this order (others between)
    bool flashed;                     // mtd2 and mtd3 hold the package's data
    bool config_removed;              // /config/etc/ gone
    bool tool_started;
};

const char *const P = "/app/bin/upgrader";

// Test names and failure messages show the row by its name.
void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

const Scenario kScenarios[] = {
    {"FileModeFlashesTwoPartitions", {P, "ROM"}, Package::TwoParts, Source::File, 0, NoFault,
     End::Reboot, std::nullopt, {2, 2}, {120, 0, 120},
     {"7 locked upgrader_process\n", "6 rom upgrader completed5!\n", "7 set_bklight level:0"},
     true, true, false},
    {"BufferModeFlashesTwoPartitions", {P}, Package::TwoParts, Source::Buffer, 0, NoFault,
     End::Reboot, std::nullopt, {2, 2}, {120, 0, 120},
     {"7 locked memory_semid", "6 rom upgrader completed5!\n"}, true, true, false},
    {"BufferStateFailed", {P}, Package::TwoParts, Source::Buffer, 0xFFFFFFFE, NoFault,
     End::Exit0, -199, {2}, {120, 0, 2},
     {"6 upgrader_state is failed\n", "7 upgrader_state:fffffffe\n"}, false, false, false},
    {"BufferStateAllOnes", {P}, Package::TwoParts, Source::Buffer, 0xFFFFFFFF, NoFault,
     End::Exit0, -199, {2}, {120, 0, 2},
     {"6 upgrader_state is failed\n", "7 upgrader_state:ffffffff\n"}, false, false, false},
    {"BufferWithoutSegment", {P}, Package::None, Source::Buffer, 0, NoFault, End::Exit0, -198,
     {2}, {120, 0, 2}, {"7 locked memory_semid", "7 upgrader_state:0\n"}, false, false, false},
    {"SameVersionCompletesWithoutFlashing", {P, "ROM"}, Package::SameVersion, Source::File, 0,
     NoFault, End::Reboot, std::nullopt, {2, 2}, {120, 0}, {"3 UPD_MSG_ROM_VERSION_SAME\n"},
     false, true, false},
    {"NewerToolTakesOverInFileMode", {P, "ROM"}, Package::NewerTool, Source::File, 0, NoFault,
     End::Exit0, std::nullopt, {2, 2}, {120, 0},
     {"7 upgrader_tool_check /tmp/upgrader_tool exist\n"}, false, false, true},
    {"NewerToolTakesOverInBufferMode", {P}, Package::NewerTool, Source::Buffer, 0, NoFault,
     End::Exit0, std::nullopt, {2, 2}, {120, 0},
     {"7 upgrader_tool_check /tmp/upgrader_tool exist\n"}, false, false, true},
    {"StartedAsToolNeverHandsOver", {"/tmp/upgrader_tool", "ROM"}, Package::NewerTool,
     Source::File, 0, NoFault, End::Reboot, std::nullopt, {2, 2}, {120, 0, 120},
     {"7 locked upgrader_tool_process\n", "6 rom upgrader completed5!\n"}, true, true, false},
    {"RelativeStartPath", {"upgrader", "ROM"}, Package::TwoParts, Source::File, 0, NoFault,
     End::Exit0, std::nullopt, {2}, {120, 0}, {"7 upgrader path error\n"}, false, false, false},
    {"MissingRomFile", {P, "/data/none.rom"}, Package::None, Source::File, 0, NoFault,
     End::Exit0, -199, {2}, {120, 2},
     {"3 /testK38.rom isnot exist !\n", "7 upgrader_state:0\n"}, false, false, false},
    {"WatchdogRefusesZero", {P, "ROM"}, Package::TwoParts, Source::File, 0, WatchdogRefusesZero,
     End::Exit0, -190, {2}, {120, 0, 0, 0, 2}, {"7 upgrader_state:0\n"}, false, false, false},
    {"VerificationFails", {P, "ROM"}, Package::BadChecksum, Source::File, 0, NoFault,
     End::Exit0, -97, {2, 1}, {120, 0, 2},
     {"3 UPD_MSG_ROM_CHECKSUM_ERR\n", "3 rom pack check failed! ID:-97\n"}, false, false, false},
    {"FlashingFails", {P, "ROM"}, Package::TwoParts, Source::File, 0, FlashWriteFails, End::Exit0,
     0, {2, 2}, {120, 0, 120, 2},
     {"3 UPD_MSG_FLASH_WRITE_ERR\n", "3 burn flash failed!\n", "7 upgrader_state:0\n"}, false,
     false, false},
    {"KillappsFailsFirst", {P, "ROM"}, Package::TwoParts, Source::File, 0, KillappsFirst,
     End::Exit0, -192, {2, 3}, {120, 2}, {"3 killapps failed!\n", "7 upgrader_state:0\n"}, false,
     false, false},
    {"KillappsFailsSecond", {P, "ROM"}, Package::TwoParts, Source::File, 0, KillappsSecond,
     End::Exit0, -192, {2, 2, 3}, {120, 0, 2},
     {"3 ############# kill all app ###############", "3 killapps failed!\n"}, false, false,
     false},
    {"SecondUpgraderWhileOneRuns", {P, "ROM"}, Package::TwoParts, Source::File, 0,
     SecondUpgrader, End::Exit0, std::nullopt, {2}, {120, 0},
     {"3 lock upgrader_process failed\n"}, false, false, false},
    {"SaveLockHeldByAnotherProcess", {P, "ROM"}, Package::SameVersion, Source::File, 0,
     SaveLockHeld, End::Reboot, std::nullopt, {2, 2}, {120, 0}, {"7 cfg_semid:1\n"}, false, true,
     false},
    {"SaveLockGetFails", {P, "ROM"}, Package::SameVersion, Source::File, 0, SaveLockGetFails,
     End::Reboot, std::nullopt, {2, 2}, {120, 0},
     {"3 SEM_KEY_SAVE_FILE get failed! Is save mode?\n", "7 cfg_semid:ffffffff\n"}, false, true,
     false},
    {"RomFileCannotBeOpened", {P, "ROM"}, Package::Directory, Source::File, 0, NoFault, End::Exit0,
     0, {2}, {120, 0, 2}, {"3 /data/upgrade.rom File open failed!\n", "7 upgrader_state:0\n"},
     false, false, false},
    {"RomFileCannotBeMapped", {P, "ROM"}, Package::Empty, Source::File, 0, NoFault, End::Exit0, 0,
     {2}, {120, 0, 2}, {"3 memory map failed!\n", "7 upgrader_state:0\n"}, false, false, false},
    {"FailingToolRunGivesItsLocksBack", {"/tmp/upgrader_tool", "ROM"}, Package::BadChecksum,
     Source::File, 0, NoFault, End::Exit0, -97, {2, 1}, {120, 0, 2},
     {"7 locked upgrader_tool_process\n", "3 rom pack check failed! ID:-97\n"}, false, false,
     false},
    {"BufferVerificationFails", {P}, Package::BadChecksum, Source::Buffer, 0, NoFault, End::Exit0,
     -97, {2, 1}, {120, 0, 2}, {"7 locked memory_semid", "3 rom pack check failed! ID:-97\n"},
     false, false, false},
    {"TwoArguments", {P, "a", "b"}, Package::None, Source::File, 0, NoFault, End::Exit255,
     std::nullopt, {}, {120}, {"7 cfg_semid:1\n", "6 arg error please check!"}, false, false,
     false},
    {"TruncatedPackage", {P, "ROM"}, Package::Truncated, Source::File, 0, NoFault, End::Exit0,
     -97, {2, 1}, {120, 0, 2}, {"3 rom pack check failed! ID:-97\n"}, false, false, false},
    {"PartitionSizePastTheEnd", {P, "ROM"}, Package::SizePastEnd, Source::File, 0, NoFault,
     End::Exit0, -91, {2, 1}, {120, 0, 2}, {"3 rom pack check failed! ID:-91\n"}, false, false,
     false},
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The package of a row, and the plain data of partitions 2 and 3.
struct Built {
    std::vector<uint8_t> image;
    std::vector<uint8_t> mtd2, mtd3;
};

Built build_package(Package kind)
{
    Built b;
    b.mtd2 = random_bytes(300000, 2);    // two full blocks and a tail
    b.mtd3 = random_bytes(0x50000, 3);   // two and a half blocks
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    const uint32_t rom[4] = {1, 10, 0, 22};
    memcpy(spec.rom_version, rom, sizeof(rom));
    if (kind == Package::SameVersion) {
        const uint32_t same[4] = {1, 10, 0, 20};
        memcpy(spec.rom_version, same, sizeof(same));
    }
    RomPartitionSpec p2;
    p2.partition_id = 2;
    p2.partition_version[0] = 2;
    p2.partition_version[3] = 1;
    p2.data = b.mtd2;
    RomPartitionSpec p3;
    p3.partition_id = 3;
    p3.partition_version[0] = 3;
    p3.partition_version[3] = 1;
    p3.data = b.mtd3;
    spec.partitions = {p2, p3};
    if (kind == Package::NewerTool) {
        RomPartitionSpec tool;
        tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
        tool.partition_id = 255;
        const uint32_t v[4] = {1, 11, 0, 0};
        memcpy(tool.partition_version, v, sizeof(v));
        std::string exe = read_host_file(sim::build_path("upgrader_tool_probe"));
        tool.data.assign(exe.begin(), exe.end());
        spec.partitions.push_back(tool);
    }
    if (kind == Package::BadChecksum)
        spec.rom_checksum = 0x12345678;
    if (kind == Package::SizePastEnd)
        spec.partitions[1].partition_size = 0x7FFFFFF0;
    EXPECT_EQ(rom_build(spec, &b.image), 0);
    if (kind == Package::Empty || kind == Package::Directory)
        b.image.clear();
    if (kind == Package::Truncated)
        b.image.resize(b.image.size() - 0x8000);
    return b;
}

// The flash a partition must hold after the run: the data in the first good
// blocks, the tail block padded with 0xFF, everything else erased. Bad blocks
// are not compared.
void expect_flash(const std::string &flash, const std::vector<uint8_t> &data,
                  const std::vector<int> &bad, const char *what)
{
    SCOPED_TRACE(what);
    const size_t eb = sim::DEVICE_ERASE_BLOCK;
    ASSERT_EQ(flash.size() % eb, 0u);
    size_t next = 0;
    for (size_t blk = 0; blk < flash.size() / eb; ++blk) {
        if (std::find(bad.begin(), bad.end(), static_cast<int>(blk)) != bad.end())
            continue;
        std::string want(eb, '\xff');
        if (next < data.size()) {
            const size_t n = std::min(eb, data.size() - next);
            memcpy(&want[0], data.data() + next, n);
            next += n;
        }
        ASSERT_TRUE(flash.compare(blk * eb, eb, want) == 0) << "block " << blk;
    }
    EXPECT_EQ(next, data.size()) << "not all data written";
}

// Messages that the program sends one second apart. They are timed as uimon
// received them, so one late arrival shortens the gap after it: each gap must
// be at least half a second and the whole row at least a second per gap less
// half a second, which a missing pause fails either way.
void expect_one_second_apart(const std::vector<sim::UiMessage> &msgs, const char *what)
{
    if (msgs.size() < 2)
        return;
    for (size_t i = 1; i < msgs.size(); ++i)
        EXPECT_GE(msgs[i].time - msgs[i - 1].time, 0.5) << what << ", gap " << i;
    EXPECT_GE(msgs.back().time - msgs.front().time, static_cast<double>(msgs.size() - 1) - 0.5)
        << what;
}

// Arrival time of the last upgrader line whose message begins with text.
std::optional<double> last_log_time(sim::Sandbox &sb, const std::string &text)
{
    std::optional<double> t;
    for (const sim::SyslogLine &l : sb.syslog())
        if (l.text.rfind("upgrader ", 0) == 0 && l.message().rfind(text, 0) == 0)
            t = l.time;
    return t;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> logged(sim::Sandbox &sb)
{
    std::vector<std::string> out;
    for (const sim::SyslogLine &l : sb.syslog())
        if (l.text.rfind("upgrader ", 0) == 0)
            out.push_back(std::to_string(l.level) + " " + l.message());
    return out;
}

class RunScenario : public ::testing::TestWithParam<Scenario> {};

constexpr const char *kShellWrapper =
    "#!/bin/busybox sh\n"
    "case \"$2\" in\n"
    "\"echo \"*\" > /proc/misc_vq0/watchdog_time\")\n"
    "  v=${2#echo }; v=${v%% *}\n"
    "  echo \"$v\" >> /data/watchdog.log\n"
    "  if [ \"$v\" = 0 ] && [ -e /data/refuse_watchdog_0 ]; then exit 1; fi ;;\n"
    "\"rm -rf /config/etc/\") /bin/busybox logger -t shell \"removing /config/etc\" ;;\n"
    "esac\n"
    "exec /bin/busybox sh \"$@\"\n";

constexpr const char *kKillapps =
    "#!/bin/sh\n"
    "n=$(( $(cat /data/killapps_runs 2>/dev/null || echo 0) + 1 ))\n"
    "echo $n > /data/killapps_runs\n"
    "grep -qx $n /data/killapps_fail 2>/dev/null && exit 1\n"
    "exit 0\n";

std::vector<int> ints_of_lines(const std::string &s)
{
    std::vector<int> v;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos)
            nl = s.size();
        if (nl > pos)
            v.push_back(atoi(s.substr(pos, nl - pos).c_str()));
        pos = nl + 1;
    }
    return v;
}

TEST_P(RunScenario, Run)
{
    const Scenario &c = GetParam();
    sim::DeviceSpec spec = sim::default_device();
    if (c.faults & FlashWriteFails)
        spec.partitions[1].write_fail = {2};
    sim::Device dev(spec);
    ASSERT_TRUE(dev.ok()) << dev.error();
    sim::Sandbox &sb = dev.sandbox();
    ASSERT_TRUE(sb.write_file("/bin/sh", kShellWrapper, 0755));
    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", kKillapps, 0755));
    if (c.faults & KillappsFirst) {
        ASSERT_TRUE(sb.write_file("/data/killapps_fail", "1\n"));
    }
    if (c.faults & KillappsSecond) {
        ASSERT_TRUE(sb.write_file("/data/killapps_fail", "2\n"));
    }
    if (c.faults & WatchdogRefusesZero) {
        ASSERT_TRUE(sb.write_file("/data/refuse_watchdog_0", ""));
    }

    Built pkg;
    if (c.package != Package::None) {
        pkg = build_package(c.package);
        if (c.package == Package::Directory) {
            ASSERT_EQ(mkdir(sb.host_path(kRom).c_str(), 0755), 0);
        } else {
            ASSERT_TRUE(dev.put_package(kRom, pkg.image));
        }
        if (c.source == Source::Buffer) {
            ASSERT_TRUE(dev.feed_buffer(kRom, c.buffer_state));
        }
    }
    const std::string flash2_before = dev.flash_image(2);

    if (c.faults & SaveLockHeld) {
        // Taken without undo: it stays held after this process has ended.
        auto held = sb.run_fn([] { return semctrl_trylock(SEM_KEY_SAVE_FILE) == 0 ? 0 : 1; });
        ASSERT_TRUE(held.exited(0)) << held.describe();
    }
    if (c.faults & SaveLockGetFails) {
        // The other sets exist; then no set may be created in this IPC
        // namespace any more (SEMMNI = 3), so only the save lock's get fails.
        auto limited = sb.run_fn([] {
            for (int key : {SEM_KEY_UPGRADER_PROCESS, SEM_KEY_UPGRADER_TOOL_PROCESS, SEM_KEY_MEMORY})
                if (semctrl_get(key) != 1)
                    return 1;
            FILE *f = fopen("/hostproc/sys/kernel/sem", "w");
            if (f == nullptr)
                return 2;
            fprintf(f, "250 32000 32 3\n");
            return fclose(f) == 0 ? 0 : 3;
        });
        ASSERT_TRUE(limited.exited(0)) << limited.describe();
    }

    if (c.source == Source::Buffer && c.package == Package::BadChecksum) {
        // A tool's process lock left held: the buffer-mode clean-up gives it
        // back whichever process lock the run took.
        auto held = sb.run_fn([] { return semctrl_trylock(SEM_KEY_UPGRADER_TOOL_PROCESS); });
        ASSERT_TRUE(held.exited(0)) << held.describe();
    }
    ASSERT_TRUE(dev.start_ui()) << sb.syslog_dump() << sb.read_file("/tmp/devsim/uimon.ready");

    // What any program started in this device holds from the start: the
    // tool must hold no more than that.
    std::string baseline_fds;
    if (c.tool_started) {
        ASSERT_TRUE(sb.install(sim::build_path("upgrader_tool_probe"), "/data/probe"));
        ASSERT_TRUE(sb.run({"/data/probe"}).exited(0));
        const std::string rec = sb.read_file(kToolRecord);
        baseline_fds = rec.substr(rec.rfind('\0') + 1);
        ASSERT_EQ(unlink(sb.host_path(kToolRecord).c_str()), 0);
    }

    int first = -1;
    if (c.faults & SecondUpgrader) {
        // The first run holds the process lock while it waits for the
        // image buffer, which a process of root holds (and goes on running:
        // a holder that has ended would not be waited for).
        auto held = sb.run_fn([] {
            int taken[2];
            if (pipe(taken) != 0)
                return 2;
            if (fork() == 0) {
                const char ok = semctrl_trylock(SEM_KEY_MEMORY) == 0 ? 'y' : 'n';
                (void)!write(taken[1], &ok, 1);
                for (;;)
                    pause();  // until the sandbox ends
            }
            char ok = 'n';
            return read(taken[0], &ok, 1) == 1 && ok == 'y' ? 0 : 1;
        });
        ASSERT_TRUE(held.exited(0));
        first = dev.start_upgrader({P});
        ASSERT_GT(first, 0);
        ASSERT_TRUE(sb.wait_for_log("wait lock memory_semid", 60)) << sb.syslog_dump();
    }

    std::vector<std::string> argv = c.argv;
    for (std::string &a : argv)
        if (a == "ROM")
            a = kRom;
    const int id = dev.start_upgrader(argv);
    ASSERT_GT(id, 0);
    if (c.failure_id && c.source == Source::File && c.package != Package::None &&
        (c.faults & (KillappsFirst | WatchdogRefusesZero)) == 0) {
        // The failure report comes after the clean-up: by then the run holds
        // neither the package file nor its mapping.
        ASSERT_TRUE(sb.wait_for_log("upgrader_state:", 120)) << sb.syslog_dump();
        const pid_t pid = sb.inner_pid(id);
        auto released = sb.run_fn([pid] {
            const std::string dir = "/hostproc/" + std::to_string(pid);
            std::ifstream maps(dir + "/maps");
            std::string line;
            bool seen = false;
            while (std::getline(maps, line))
                seen = seen || line.find(kRom) != std::string::npos;
            for (int fd = 0; fd < 1024; ++fd) {
                char target[256] = {};
                const std::string link = dir + "/fd/" + std::to_string(fd);
                if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
                    std::string(target).find(kRom) != std::string::npos)
                    seen = true;
            }
            return maps.is_open() || std::ifstream(dir + "/stat").good() ? (seen ? 1 : 0) : 2;
        });
        EXPECT_TRUE(released.exited(0)) << "the package is still open or mapped: "
                                        << released.describe();
    }
    const sim::Outcome out = sb.wait(id, 170);
    // The test waits for the end from well before it (the shortest failure
    // report lasts 14 seconds), so this is when the run ended.
    const double ended = now_s();

    switch (c.end) {
    case End::Reboot:
        EXPECT_EQ(out.kind, sim::Outcome::Reboot) << out.describe() << "\n" << sb.syslog_dump();
        break;
    case End::Exit0:
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
        break;
    case End::Exit255:
        EXPECT_TRUE(out.exited(255)) << out.describe() << "\n" << sb.syslog_dump();
        break;
    }

    if (c.tool_started) {
        ASSERT_TRUE(sb.wait_for_file(kToolRecord, 60)) << "the tool did not start";
    }
    std::vector<sim::UiMessage> ui = dev.ui_messages();

    // State broadcasts, as the first service id received them; every one
    // also reached ids 2..10.
    std::vector<int> states;
    std::vector<double> state_times;
    int to_services = 0;
    for (const sim::UiMessage &m : ui) {
        if (m.receiver_id >= IPC_BROADCAST_FIRST && m.receiver_id <= IPC_BROADCAST_LAST) {
            EXPECT_EQ(m.msg_id, IPC_MSG_UPGRADE_STATE);
            EXPECT_EQ(m.sender_id, IPC_ID_UPGRADER);
            ++to_services;
            if (m.receiver_id == IPC_BROADCAST_FIRST) {
                states.push_back(m.param1);
                state_times.push_back(m.time);
            }
        }
    }
    if (!(c.faults & SecondUpgrader)) {
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(to_services, 10 * static_cast<int>(states.size()));
    }

    std::vector<sim::UiMessage> progress, failed;
    for (const sim::UiMessage &m : ui) {
        if (m.receiver_id != IPC_ID_UI)
            continue;
        if (m.msg_id == UI_MSG_PROGRESS)
            progress.push_back(m);
        else if (m.msg_id == UI_MSG_FAILED)
            failed.push_back(m);
    }
    if (c.failure_id) {
        ASSERT_EQ(failed.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(failed[i].param1, *c.failure_id);
            EXPECT_EQ(failed[i].param2, 3 - i);
        }
        expect_one_second_apart(failed, "failure IDs");
        // A second after the last message the watchdog time 2, then 10
        // seconds before the exit.
        const std::optional<double> watchdog_2 =
            last_log_time(sb, "CloseWatchDog 267:system_ex(echo 2 >");
        ASSERT_TRUE(watchdog_2.has_value()) << sb.syslog_dump();
        EXPECT_GE(*watchdog_2 - failed.back().time, 0.5) << "watchdog 2 before the last pause";
        EXPECT_GE(ended - *watchdog_2, 9.5) << "the end of the failure report is short";
        // A failed verification is broadcast 3 seconds before the report.
        const auto check_failed = std::find(states.begin(), states.end(), UPGRADE_STATE_CHECK_FAILED);
        if (check_failed != states.end()) {
            const double at = state_times[static_cast<size_t>(check_failed - states.begin())];
            EXPECT_GE(failed.front().time - at, 2.5) << "CHECK_FAILED too close to the report";
        }
        if (!(c.faults & FlashWriteFails)) {
            EXPECT_TRUE(progress.empty());
        }
    } else {
        EXPECT_TRUE(failed.empty());
    }

    if (c.flashed) {
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().param1, 30);
        ASSERT_GE(progress.size(), 3u);
        for (size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i].param1, progress[i - 1].param1);
        EXPECT_EQ(progress.back().param1, 100);
        expect_flash(dev.flash_image(2), pkg.mtd2, {}, "mtd2");
        expect_flash(dev.flash_image(3), pkg.mtd3, {1}, "mtd3");
        // Every block erased before it was programmed, none programmed twice.
        EXPECT_EQ(dev.flash_map(2), "WWP" + std::string(29, 'E'));
        EXPECT_EQ(dev.flash_map(3), "WBWP" + std::string(60, 'E'));
        EXPECT_EQ(dev.flash_map(4), std::string(16, '.')) << "mtd4 is not in the package";
    } else if (c.faults & FlashWriteFails) {
        // mtd2 was written; mtd3 stops at the failing block, erased and
        // then programmed only in its first page by the failing write (as
        // the kernel leaves a worn page), and nothing behind it is touched.
        // No 100 %.
        expect_flash(dev.flash_image(2), pkg.mtd2, {}, "mtd2");
        EXPECT_EQ(dev.flash_map(3), "WBW" + std::string(61, '.'));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().param1, 30);
        EXPECT_LT(progress.back().param1, 100);
    } else {
        EXPECT_EQ(dev.flash_image(2), flash2_before) << "mtd2 changed";
        for (const std::string &op : dev.flash_ops()) {
            EXPECT_EQ(op.find(" erase "), std::string::npos) << op;
            EXPECT_EQ(op.find(" write "), std::string::npos) << op;
        }
    }
    if (c.package == Package::SameVersion) {
        std::vector<int> want = {16, 26, 36, 46, 56, 66, 76, 86, 96, 100};
        std::vector<int> got;
        for (const sim::UiMessage &m : progress)
            got.push_back(m.param1);
        EXPECT_EQ(got, want);
        if (!progress.empty())
            expect_one_second_apart(
                std::vector<sim::UiMessage>(progress.begin(), progress.end() - 1),
                "same-version progress");
    }

    // The save-lock waits: about 10 seconds each while the lock is not to be
    // had (the second one always, since the first took it), none when its
    // set cannot be got. From the second broadcast to the first progress
    // there are 3 seconds of pause besides the second wait.
    if (c.package == Package::SameVersion && states.size() == 2 && !progress.empty()) {
        const double first_wait_span = state_times[1] - state_times[0];
        const double second_wait_span = progress.front().time - state_times[1];
        if (c.faults & SaveLockHeld) {
            EXPECT_GE(first_wait_span, 15.5);
        }
        if (c.faults & SaveLockGetFails) {
            // Without either wait the spans are 6 and 3 seconds of pauses;
            // the bounds leave room for a slow, loaded machine.
            EXPECT_LT(first_wait_span, 12.0);
            EXPECT_LT(second_wait_span, 11.0);
        } else {
            EXPECT_GE(second_wait_span, 12.5);
        }
    }

    if (c.end == End::Reboot) {
        // 100 %, the removal of /config/etc, 2 seconds, then the reboot
        // request (whose first step switches the backlight off).
        ASSERT_FALSE(progress.empty());
        ASSERT_EQ(progress.back().param1, 100);
        const std::optional<double> backlight_off = last_log_time(sb, "set_bklight level:0");
        ASSERT_TRUE(backlight_off.has_value()) << sb.syslog_dump();
        EXPECT_GE(*backlight_off - progress.back().time, 1.5) << "no pause before the reboot";
        // The order of the removal and the flashing is read from the log
        // alone (the UI's arrival times come from another process, late
        // under emulation): after the last write.
        std::optional<double> removal;
        size_t removal_at = 0, last_write_at = 0;
        const std::vector<sim::SyslogLine> lines = sb.syslog();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find("removing /config/etc") != std::string::npos) {
                removal = lines[i].time;
                removal_at = i;
            }
            if (lines[i].text.find("write done") != std::string::npos)
                last_write_at = i;
        }
        ASSERT_TRUE(removal.has_value()) << sb.syslog_dump();
        EXPECT_GT(removal_at, last_write_at) << "/config/etc removed before the flashing ended";
        EXPECT_GE(*backlight_off - *removal, 1.5) << "no pause after the removal of /config/etc";
    }

    EXPECT_EQ(!sb.exists("/config/etc"), c.config_removed);
    if (!c.tool_started) {
        EXPECT_FALSE(sb.exists(kToolRecord)) << "a tool was started";
    }
    if (c.package != Package::None && c.package != Package::Directory &&
        c.source == Source::File) {
        EXPECT_TRUE(read_host_file(sb.host_path(kRom)) ==
                    std::string(pkg.image.begin(), pkg.image.end()))
            << "the package file changed";
    }
    if (!(c.faults & SecondUpgrader)) {
        EXPECT_EQ(ints_of_lines(sb.read_file("/data/watchdog.log")), c.watchdog);
    }

    const std::vector<std::string> lines = logged(sb);
    size_t at = 0;
    for (const std::string &want : c.log) {
        auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), want);
        EXPECT_NE(it, lines.end()) << "missing, or out of order: " << want << "\n"
                                   << sb.syslog_dump();
        if (it != lines.end())
            at = static_cast<size_t>(it - lines.begin()) + 1;
    }

    if (c.tool_started) {
        // The handover passed upgrader_process to the tool's very process.
        EXPECT_EQ(sb.read_file("/tmp/tool.lock"), "held\n");
        const std::string rec = sb.read_file(kToolRecord);
        std::vector<std::string> parts = testutil::split_nul(rec);
        std::vector<std::string> want = {UPGRADER_TOOL_PATH};
        if (c.source == Source::File)
            want.push_back(kRom);
        EXPECT_EQ(parts, want);
        // What the tool holds: what every program here starts with (stdin,
        // stdout, stderr and what the test harness passes on), nothing of
        // the run.
        const std::string fds = rec.substr(rec.rfind('\0') + 1);
#ifndef UPGRADER_UNDER_QEMU
        // (Under qemu-user the emulator's own descriptors vary between starts.)
        // Compared by what they are open on: the NAND simulator opens its
        // own files in every program, at whatever numbers are free.
        auto targets = [](const std::string &list) {
            std::vector<std::string> t;
            for (size_t pos = 0, end; (end = list.find('\n', pos)) != std::string::npos;
                 pos = end + 1) {
                const std::string line = list.substr(pos, end - pos);
                const size_t sp = line.find(' ', 3);
                if (sp != std::string::npos && line.find("/nandsim/") == std::string::npos)
                    t.push_back(line.substr(sp + 1));
            }
            return t;
        };
        const std::vector<std::string> baseline = targets(baseline_fds);
        for (const std::string &t : targets(fds)) {
            EXPECT_NE(std::find(baseline.begin(), baseline.end(), t), baseline.end())
                << "the tool holds " << t << "\nbaseline:\n" << baseline_fds;
        }
#endif
        EXPECT_EQ(fds.find(".rom"), std::string::npos) << fds;
        EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
        if (c.source == Source::Buffer) {
            // The image-buffer lock was given back for the tool.
            auto free_lock = sb.run_fn([] { return semctrl_trylock(SEM_KEY_MEMORY) == 0 ? 0 : 1; });
            EXPECT_TRUE(free_lock.exited(0)) << "the image-buffer lock is still held";
        }
    }
    // Every failure after the process lock was taken gives the process locks
    // back (and the kernel would, as they are taken with undo); the failures
    // before it have none to give.
    const bool lock_taken = c.failure_id && c.end == End::Exit0 &&
                            (c.faults & (KillappsFirst | WatchdogRefusesZero)) == 0 &&
                            !(c.source == Source::File && c.package == Package::None);
    if (lock_taken) {
        auto free_locks = sb.run_fn([] {
            for (int key : {SEM_KEY_UPGRADER_PROCESS, SEM_KEY_UPGRADER_TOOL_PROCESS}) {
                if (semctrl_trylock(key) != 0)
                    return key == SEM_KEY_UPGRADER_PROCESS ? 1 : 2;
                (void)semctrl_unlock(key);
            }
            return 0;
        });
        EXPECT_TRUE(free_locks.exited(0)) << "a process lock is still held (1: the upgrader's, "
                                             "2: the tool's): "
                                          << free_locks.describe();
    }
    if (c.failure_id && c.source == Source::Buffer && c.package == Package::BadChecksum) {
        // The clean-up gives both process locks back, not the image buffer's.
        auto locks = sb.run_fn([] {
            if (semctrl_trylock(SEM_KEY_UPGRADER_PROCESS) != 0)
                return 1;
            if (semctrl_trylock(SEM_KEY_UPGRADER_TOOL_PROCESS) != 0)
                return 2;
            return semctrl_trylock(SEM_KEY_MEMORY) == -1 ? 0 : 3;
        });
        EXPECT_TRUE(locks.exited(0)) << locks.describe();
    }
    if (c.faults & SecondUpgrader) {
        EXPECT_TRUE(sb.running(first, 0)) << "the first run should still wait for the buffer";
        // The refused program left the first run's lock alone.
        auto held =
            sb.run_fn([] { return semctrl_trylock(SEM_KEY_UPGRADER_PROCESS) == -1 ? 0 : 1; });
        EXPECT_TRUE(held.exited(0)) << "the refused program gave the process lock back";
    }
}

INSTANTIATE_TEST_SUITE_P(, RunScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &row) {
                             return std::string(row.param.name);
                         });

// A buffer-mode run that fails before it has an image, then a good run in
// the same boot: the first gave its process lock back, so the second is not
// turned away ("lock upgrader_process failed", exit 0) but flashes. The
// second run uses a file: the failed run keeps the image-buffer lock.
TEST(RunAfterFailedRun, FlashesAfterABufferRunWithoutSegment)
{
    sim::Device dev(sim::default_device());
    ASSERT_TRUE(dev.ok()) << dev.error();
    sim::Sandbox &sb = dev.sandbox();
    ASSERT_TRUE(dev.start_ui()) << sb.syslog_dump();

    const int failing = dev.start_upgrader({P});
    ASSERT_GT(failing, 0);
    const sim::Outcome first = sb.wait(failing, 170);
    ASSERT_TRUE(first.exited(0)) << first.describe() << "\n" << sb.syslog_dump();
    ASSERT_TRUE(sb.wait_for_log("upgrader_state:0", 1)) << sb.syslog_dump();

    const Built pkg = build_package(Package::TwoParts);
    ASSERT_TRUE(dev.put_package(kRom, pkg.image));
    const int good = dev.start_upgrader({P, kRom});
    ASSERT_GT(good, 0);
    const sim::Outcome second = sb.wait(good, 170);
    EXPECT_EQ(second.kind, sim::Outcome::Reboot) << second.describe() << "\n" << sb.syslog_dump();
    const std::vector<std::string> lines = logged(sb);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "7 locked upgrader_process\n"), 2)
        << sb.syslog_dump();
    expect_flash(dev.flash_image(2), pkg.mtd2, {}, "mtd2");
    expect_flash(dev.flash_image(3), pkg.mtd3, {1}, "mtd3");
}

}  // namespace
