// An upgrade run on the kernel's MTD stack: the real upgrader (x86_64 or
// armhf) on the simulated device of sim/device.h inside a VM, whose flash is
// nandsim with bad blocks and, per scenario, worn blocks or bit flips. The
// partitions hold older contents first; after the run each is dumped with
// nanddump and compared here with the package, with the older contents, or
// (after a failure) with what the NAND simulator holds after the same run
// on the same description.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dev_signing_key.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "vm/device_run.h"
#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace vmtest {

struct UpgradePart {
    int id;            // mtdN of kPartitions
    size_t data_size;  // bytes of data in the package
};

// A worn block of partition id (block number inside it): every erase of
// it fails (nandsim's weakblocks, the simulator's erase-fail), or every
// write of its first page (weakpages, write-fail).
struct WornBlock {
    int id;
    size_t block;
    bool erase;
};

enum class Source { File, Buffer };

struct UpgradeScenario {
    const char *name;
    bool encrypted;     // heads of 1024 bytes AES-encrypted in the package
    bool same_version;  // the package carries the installed RomVersion
    std::vector<UpgradePart> parts;
    Source source = Source::File;  // buffer: shmfeed fills the shared image buffer
    bool requiring = false;        // the device program is upgrader_signed
    bool signed_package = false;   // signed with the development signing key
    std::vector<WornBlock> worn;
    // nandsim flips a bit in about one page read of 1024, which ECC
    // corrects; the run's reads of the flash must see corrections.
    bool bitflips = false;
    std::optional<int> failure_id;  // shown four times; none: the run reboots
    const char *line = nullptr;     // a log line of the run (defaults below)
};

// nandsim (kNandsim): partition size in blocks, its bad block and its first
// block on the chip.
struct KernelPartition {
    size_t blocks;
    size_t bad;
    size_t first;
};
inline const KernelPartition kPartitions[] = {{8, 3, 0}, {64, 12, 8}, {256, 28, 72}};

inline void PrintTo(const UpgradeScenario &s, std::ostream *os)
{
    *os << s.name;
}

inline std::string part_data(const UpgradePart &p)
{
    return pattern(p.data_size, static_cast<unsigned>(20 + p.id));
}

// Older contents: the first blocks of a partition (at most 40), written
// with nandwrite -p past the bad block.
inline std::string old_contents(int id)
{
    const size_t blocks = std::min<size_t>(kPartitions[id].blocks - 1, 40);
    return pattern(blocks * kEraseBlock, static_cast<unsigned>(90 + id));
}

inline std::vector<std::string> split_list(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(item);
    return out;
}

// The rows that both VMs run: buffer mode, worn blocks, a device that
// requires signatures, bit flips.
inline const UpgradeScenario kSharedScenarios[] = {
    // shmfeed inside the device fills the shared image buffer.
    {"BufferModeTwoPartitions",
     true,
     false,
     {{1, 20 * kEraseBlock + 0x8000}, {2, 3 * kEraseBlock + 0x10000}},
     Source::Buffer},
    // mtd1's block 5 (in its older contents and its data) fails its erase:
    // the run fails with ID 0, mtd2 is never reached.
    {"WornEraseBlockFailsTheRun",
     true,
     false,
     {{1, 20 * kEraseBlock + 0x8000}, {2, 3 * kEraseBlock}},
     Source::File,
     false,
     false,
     {{1, 5, true}},
     false,
     0,
     "Adding [non_region_erase-1302] nRet=-1"},
    // The first page of mtd2's block 44 (past its older contents, inside
    // the data) fails its write, in buffer mode.
    {"WornPageFailsTheRun",
     false,
     false,
     {{2, 50 * kEraseBlock}},
     Source::Buffer,
     false,
     false,
     {{2, 44, false}},
     false,
     0,
     "[write_mtd_flash_with_progress-1415] errno=5"},
    // A device that requires signatures: a signed package is installed and
    // read back, an unsigned one refused before anything is erased.
    {"SignedPackageOnRequiringDevice",
     true,
     false,
     {{1, 20 * kEraseBlock + 0x8000}, {2, 3 * kEraseBlock + 0x10000}},
     Source::File,
     true,
     true},
    {"UnsignedPackageRefusedByRequiringDevice",
     true,
     false,
     {{1, 20 * kEraseBlock + 0x8000}},
     Source::File,
     true,
     false,
     {},
     false,
     -78,
     "package signature: no signature trailer"},
    // Bit flips on reading: the read-back of 161 blocks (about ten
    // corrections expected) compares the corrected data.
    {"BitFlipsCorrectedInTheReadBack",
     false,
     false,
     {{2, 160 * kEraseBlock + 0x100}},
     Source::File,
     true,
     true,
     {},
     true},
};

// nandsim's extra faults for the scenario, in chip blocks and pages.
inline std::string nandsim_faults(const UpgradeScenario &s)
{
    std::string blocks, pages;
    for (const WornBlock &w : s.worn) {
        const size_t chip_block = kPartitions[w.id].first + w.block;
        std::string &list = w.erase ? blocks : pages;
        list += (list.empty() ? "" : ",") +
                std::to_string(w.erase ? chip_block : chip_block * (kEraseBlock / 2048)) + ":0";
    }
    std::string faults;
    if (!blocks.empty())
        faults += " weakblocks=" + blocks;
    if (!pages.empty())
        faults += " weakpages=" + pages;
    if (s.bitflips)
        faults += " bitflips=1";
    return faults;
}

inline std::vector<uint8_t> scenario_package(const UpgradeScenario &s)
{
    RomPackageSpec spec;
    spec.encrypt_type = s.encrypted ? 1 : 0;
    const uint32_t rom[4] = {1, 10, 0, s.same_version ? 20u : 22u};
    memcpy(spec.rom_version, rom, sizeof(rom));
    for (const UpgradePart &p : s.parts) {
        RomPartitionSpec ps;
        ps.partition_id = static_cast<uint32_t>(p.id);
        ps.partition_version[0] = static_cast<uint32_t>(p.id);
        ps.partition_version[3] = 1;  // newer than the installed N.0.0.0
        const std::string data = part_data(p);
        ps.data.assign(data.begin(), data.end());
        spec.partitions.push_back(ps);
    }
    std::vector<uint8_t> image;
    EXPECT_EQ(rom_build(spec, rom_built_in_keys(), &image), 0);
    if (s.signed_package) {
        uint8_t trailer[SIGNATURE_TRAILER_BYTES];
        const std::vector<uint8_t> secret = dev_signing_secret();
        EXPECT_EQ(secret.size(), SIGNING_SECRET_KEY_BYTES);
        EXPECT_EQ(signature_create(image.data(), image.size(), secret.data(), trailer), 0);
        image.insert(image.end(), trailer, trailer + sizeof(trailer));
    }
    return image;
}

// The same run on the NAND simulator: the partitions of kPartitions with
// their bad block and the worn blocks as the simulator's faults, the same
// older contents (written by vm_guest on the erased flash), the host's
// upgrader. Returns the run and each partition's flash afterwards.
inline DeviceRun run_on_simulator(const UpgradeScenario &s, const std::vector<uint8_t> &package,
                                  std::map<int, std::string> *flash)
{
    sim::DeviceSpec spec = sim::default_device();
    spec.partitions.clear();
    spec.versions = {{"RomVersion", "1.10.0.20"}};
    if (s.requiring)
        spec.upgrader = sim::build_path("upgrader_signed");
    uint32_t start = 0;
    for (const UpgradePart &p : s.parts) {
        sim::FlashPartition f;
        f.id = p.id;
        f.start = start;
        f.size = static_cast<uint32_t>(kPartitions[p.id].blocks * kEraseBlock);
        start += f.size;
        f.bad_blocks = {static_cast<int>(kPartitions[p.id].bad)};
        for (const WornBlock &w : s.worn)
            if (w.id == p.id)
                (w.erase ? f.erase_fail : f.write_fail).push_back(static_cast<int>(w.block));
        spec.partitions.push_back(f);
        spec.versions["Mtd" + std::to_string(p.id) + "Version"] = std::to_string(p.id) + ".0.0.0";
    }
    sim::Device device(spec);
    DeviceRun r = run_device(device, package, s.source == Source::Buffer, [&](sim::Device &d) {
        sim::Sandbox &sb = d.sandbox();
        if (!sb.install(sim::build_path("vm_guest"), "/bin/vm_guest"))
            return false;
        for (const UpgradePart &p : s.parts) {
            const std::string n = std::to_string(p.id);
            if (!sb.write_file("/data/old" + n, old_contents(p.id)) ||
                !sb.run({"/bin/vm_guest", "write", "/dev/mtd" + n, "/data/old" + n}).exited(0))
                return false;
        }
        return true;
    });
    for (const UpgradePart &p : s.parts)
        (*flash)[p.id] = device.flash_image(p.id);
    return r;
}

// run_on_simulator in a child process, so that the simulator's run (which
// waits through the run's pauses) goes on while the VM runs: its results
// land as files "sim-*" in dir. Returns the child's pid.
inline pid_t start_on_simulator(const UpgradeScenario &s, const std::vector<uint8_t> &package,
                                const std::string &dir)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::map<int, std::string> flash;
    const DeviceRun r = run_on_simulator(s, package, &flash);
    auto put = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir + "/sim-" + name, std::ios::binary) << text;
    };
    put("setup", r.setup);
    put("outcome", r.outcome);
    put("progress", r.progress);
    put("failures", r.failures);
    put("syslog", r.syslog);
    for (const auto &[id, image] : flash)
        put("flash" + std::to_string(id), image);
    _exit(0);
}

inline void run_upgrade_scenario(const UpgradeScenario &s, const std::string &arch)
{
    const std::vector<uint8_t> image = scenario_package(s);
    ASSERT_FALSE(image.empty());
    const bool installs = !s.failure_id && !s.same_version;

    Vm vm(arch);
    ASSERT_TRUE(vm.ok()) << vm.error();
    const std::string bin = program_dir(arch);
    ASSERT_FALSE(bin.empty()) << "no programs built for " << arch;
    // After a failure the flash is compared with the simulator's after the
    // same run: that run goes on beside the VM's.
    const pid_t simulator = s.worn.empty() ? -1 : start_on_simulator(s, image, vm.share());
    ASSERT_NE(simulator, 0);
    ASSERT_TRUE(vm.write("package.rom", std::string(image.begin(), image.end())));
    // mtd-utils come with the host's /usr into the x86_64 VM; the armhf VM
    // has vm_guest's equivalents.
    const bool x86 = arch == "x86_64";
    std::string script = "set -e\n";
    if (s.bitflips) {
        // A flip in a bad-block marker while nandsim's bad blocks are
        // scanned at its start would add a bad block: load it again then.
        script += "for try in 1 2 3 4 5; do\n  " + nandsim_with(nandsim_faults(s)) +
                  "  [ \"$(cat /sys/class/mtd/mtd[0-3]/bad_blocks | tr -d '\\n')\" = 1111 ] && "
                  "break\n  rmmod mtdblock nandsim\ndone\n";
    } else {
        script += nandsim_with(nandsim_faults(s));
    }
    std::string device_args;
    for (const UpgradePart &p : s.parts) {
        const std::string n = std::to_string(p.id);
        ASSERT_TRUE(vm.write("old" + n, old_contents(p.id)));
        // A worn erase block fails every erase: the older contents go onto
        // the chip as it comes, erased.
        if (s.worn.empty())
            script += x86 ? "flash_erase -q /dev/mtd" + n + " 0 0\n"
                          : bin + "/vm_guest erase-all /dev/mtd" + n + "\n";
        script += x86 ? "nandwrite -q -p /dev/mtd" + n + " old" + n + "\n"
                      : bin + "/vm_guest write /dev/mtd" + n + " old" + n + "\n";
        script += bin + "/vm_guest mtd /dev/mtd" + n + " > before" + n + "\n";
        device_args += " " + n + ":" + n + ".0.0.0";
    }
    script += bin + "/vm_device" + (s.source == Source::Buffer ? " --buffer" : "") +
              (s.requiring ? " --upgrader " + bin + "/upgrader_signed" : "") +
              " package.rom 1.10.0.20" + device_args + " > run\n";
    for (const UpgradePart &p : s.parts) {
        const std::string n = std::to_string(p.id);
        script += bin + "/vm_guest mtd /dev/mtd" + n + " > after" + n + "\n" +
                  (x86 ? "nanddump -q --bb=dumpbad -f dump" + n + " /dev/mtd" + n
                       : bin + "/vm_guest dump /dev/mtd" + n + " dump" + n) +
                  "\n" + bin + "/vm_guest mtd --read /dev/mtd" + n + " > mtd" + n + "\n" + bin +
                  "/vm_guest erase /dev/mtd" + n + " " + std::to_string(kPartitions[p.id].bad) +
                  " > erasebad" + n + "\n";
    }
    VmResult r = vm.boot(script, 360);
    int simulator_status = 0;
    while (simulator > 0 && waitpid(simulator, &simulator_status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("run");

    auto run = parse_keys(vm.read("run"));
    const std::string syslog = vm.read("syslog");
    EXPECT_EQ(run["outcome"],
              installs || s.same_version ? "reboot requested" : "exited with status 0")
        << vm.read("run") << syslog;
    // The UI: 30 before flashing (for the same version 16, 26, ... instead),
    // never going back. uimon runs in the device's PID namespace, which the
    // reboot ends: on the VM's one CPU the last messages can still be in
    // its socket then, so the final 100 is seen in the log line that
    // follows it instead.
    const std::string progress = run["progress"];
    if (s.same_version) {
        EXPECT_EQ(progress.substr(0, 6), "16,26,") << progress;
    } else if (!progress.empty() || installs) {
        EXPECT_EQ(progress.substr(0, 3), "30,") << progress;
    }
    int last = 0;
    for (const std::string &value : split_list(progress)) {
        EXPECT_GE(atoi(value.c_str()), last) << progress;
        last = atoi(value.c_str());
    }
    std::string want_failures;
    for (int i = 0; s.failure_id && i < 4; ++i)
        want_failures += (i ? "," : "") + std::to_string(*s.failure_id);
    EXPECT_EQ(run["failures"], want_failures);
    EXPECT_EQ(run["config_etc"], s.failure_id ? "kept" : "gone");
    // A same-version run completes without flashing.
    const char *line = s.line != nullptr ? s.line
                       : s.same_version  ? "UPD_MSG_ROM_VERSION_SAME"
                                         : "rom upgrader completed5!";
    EXPECT_NE(syslog.find(line), std::string::npos) << syslog;
    // Only buffer mode takes the image buffer's lock.
    EXPECT_EQ(syslog.find("locked memory_semid") != std::string::npos, s.source == Source::Buffer)
        << syslog;

    // The simulator's run must have failed as the kernel's did.
    if (simulator > 0) {
        SCOPED_TRACE("the NAND simulator");
        ASSERT_TRUE(WIFEXITED(simulator_status) && WEXITSTATUS(simulator_status) == 0);
        ASSERT_EQ(vm.read("sim-setup"), "");
        EXPECT_EQ(vm.read("sim-outcome"), run["outcome"]);
        EXPECT_EQ(vm.read("sim-failures"), run["failures"]);
        EXPECT_EQ(vm.read("sim-progress"), progress);
        EXPECT_NE(vm.read("sim-syslog").find(line), std::string::npos) << vm.read("sim-syslog");
    }
    for (const UpgradePart &p : s.parts) {
        const std::string n = std::to_string(p.id);
        SCOPED_TRACE("mtd" + n);
        const KernelPartition &k = kPartitions[p.id];
        const std::string dump = vm.read("dump" + n);
        if (!s.worn.empty()) {
            EXPECT_EQ(first_difference(dump, vm.read("sim-flash" + n)), "")
                << "nanddump against the simulator";
        } else {
            const std::string &data = installs ? part_data(p) : old_contents(p.id);
            EXPECT_EQ(first_difference(dump, expected_flash(data, k.blocks, {k.bad})), "");
        }
        auto mtd = parse_keys(vm.read("mtd" + n));
        EXPECT_EQ(mtd["bad"], std::to_string(k.bad));
        EXPECT_EQ(mtd["ecc_failed"], "0") << "a page was programmed twice";
        EXPECT_EQ(vm.read("erasebad" + n), "EIO\n") << "the bad block no longer refuses an erase";
        if (s.bitflips && s.requiring) {
            // Only the read-back of the written partition read it during
            // the run: ECC corrected what it read.
            auto before = parse_keys(vm.read("before" + n));
            auto after = parse_keys(vm.read("after" + n));
            EXPECT_GT(atoi(after["ecc_corrected"].c_str()), atoi(before["ecc_corrected"].c_str()))
                << "no corrected bit flip during the run";
            EXPECT_EQ(after["ecc_failed"], "0");
        }
    }
}

}  // namespace vmtest
