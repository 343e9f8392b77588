// An upgrade run on the kernel's MTD stack: the real upgrader (x86_64 or
// armhf) on the simulated device of sim/device.h inside a VM, whose flash is
// nandsim with bad blocks. The partitions hold older contents first; after
// the run each is dumped with nanddump and compared here with the package.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "rompack/rom_writer.h"
#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace vmtest {

struct UpgradePart {
    int id;            // mtdN of kPartitions
    size_t data_size;  // bytes of data in the package
};

struct UpgradeScenario {
    const char *name;
    bool encrypted;     // heads of 1024 bytes AES-encrypted in the package
    bool same_version;  // the package carries the installed RomVersion
    std::vector<UpgradePart> parts;
};

// nandsim (kNandsim): partition size in blocks and its bad block.
struct KernelPartition {
    size_t blocks;
    size_t bad;
};
inline const KernelPartition kPartitions[] = {{8, 3}, {64, 12}, {256, 28}};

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

inline void run_upgrade_scenario(const UpgradeScenario &s, const std::string &arch)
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
    ASSERT_EQ(rom_build(spec, rom_built_in_keys(), &image), 0);

    Vm vm(arch);
    ASSERT_TRUE(vm.ok()) << vm.error();
    const std::string bin = program_dir(arch);
    ASSERT_FALSE(bin.empty()) << "no programs built for " << arch;
    ASSERT_TRUE(vm.write("package.rom", std::string(image.begin(), image.end())));
    // mtd-utils come with the host's /usr into the x86_64 VM; the armhf VM
    // has vm_guest's equivalents.
    const bool x86 = arch == "x86_64";
    std::string script = std::string("set -e\n") + kNandsim;
    std::string device_args;
    for (const UpgradePart &p : s.parts) {
        const std::string n = std::to_string(p.id);
        ASSERT_TRUE(vm.write("old" + n, old_contents(p.id)));
        script += x86 ? "flash_erase -q /dev/mtd" + n + " 0 0\nnandwrite -q -p /dev/mtd" + n +
                            " old" + n + "\n"
                      : bin + "/vm_guest erase-all /dev/mtd" + n + "\n" + bin +
                            "/vm_guest write /dev/mtd" + n + " old" + n + "\n";
        device_args += " " + n + ":" + n + ".0.0.0";
    }
    script += bin + "/vm_device package.rom 1.10.0.20" + device_args + " > run\n";
    for (const UpgradePart &p : s.parts) {
        const std::string n = std::to_string(p.id);
        script += (x86 ? "nanddump -q --bb=dumpbad -f dump" + n + " /dev/mtd" + n
                       : bin + "/vm_guest dump /dev/mtd" + n + " dump" + n) +
                  "\n" + bin + "/vm_guest mtd --read /dev/mtd" + n + " > mtd" + n + "\n" + bin +
                  "/vm_guest erase /dev/mtd" + n + " " + std::to_string(kPartitions[p.id].bad) +
                  " > erasebad" + n + "\n";
    }
    VmResult r = vm.boot(script, 360);
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << vm.read("run");

    auto run = parse_keys(vm.read("run"));
    EXPECT_EQ(run["outcome"], "reboot requested") << vm.read("run") << vm.read("syslog");
    // The UI: 30 before flashing (for the same version 16, 26, ... instead),
    // never going back. uimon runs in the device's PID namespace, which the
    // reboot ends: on the VM's one CPU the last messages can still be in
    // its socket then, so the final 100 is seen in the log line that
    // follows it instead.
    const std::string progress = run["progress"];
    EXPECT_EQ(progress.substr(0, s.same_version ? 6 : 3), s.same_version ? "16,26," : "30,")
        << progress;
    int last = 0;
    for (const std::string &value : split_list(progress)) {
        EXPECT_GE(atoi(value.c_str()), last) << progress;
        last = atoi(value.c_str());
    }
    EXPECT_EQ(run["config_etc"], "gone");
    // A same-version run completes without flashing.
    const char *line = s.same_version ? "UPD_MSG_ROM_VERSION_SAME" : "rom upgrader completed5!";
    EXPECT_NE(vm.read("syslog").find(line), std::string::npos) << vm.read("syslog");
    for (const UpgradePart &p : s.parts) {
        const std::string n = std::to_string(p.id);
        SCOPED_TRACE("mtd" + n);
        const KernelPartition &k = kPartitions[p.id];
        const std::string want = s.same_version
                                     ? expected_flash(old_contents(p.id), k.blocks, {k.bad})
                                     : expected_flash(part_data(p), k.blocks, {k.bad});
        EXPECT_EQ(first_difference(vm.read("dump" + n), want), "");
        auto mtd = parse_keys(vm.read("mtd" + n));
        EXPECT_EQ(mtd["bad"], std::to_string(k.bad));
        EXPECT_EQ(mtd["ecc_failed"], "0") << "a page was programmed twice";
        EXPECT_EQ(vm.read("erasebad" + n), "EIO\n") << "the bad block no longer refuses an erase";
    }
}

}  // namespace vmtest
