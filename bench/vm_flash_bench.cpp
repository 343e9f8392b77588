// Flashing a 32 MiB partition on the kernel's nandsim, with the chip's
// program and erase times on (do_delays=1), in a VM: the partition flasher
// (burn_partitions with uimon listening) against flash_erase + nandwrite -p
// of the same data on the same partition. Each is run twice in the same VM,
// alternating; the better time of each counts. Prints both and their ratio
// (flasher / mtd-utils).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rompack/rom_writer.h"
#include "vm/vm_runner.h"
#include "vm/vm_util.h"

namespace {

double seconds(const std::string &text)
{
    auto keys = vmtest::parse_keys(text);
    return keys.count("seconds") ? atof(keys["seconds"].c_str()) : -1;
}

}  // namespace

int main()
{
    constexpr size_t kSize = 32u << 20;
    const std::string data = vmtest::pattern(kSize, 7);
    RomPackageSpec spec;
    RomPartitionSpec part;
    part.partition_id = 1;
    part.data.assign(data.begin(), data.end());
    spec.partitions.push_back(part);
    std::vector<uint8_t> image;
    RomLayout layout{};
    if (rom_build(spec, rom_built_in_keys(), &image, &layout) != 0) {
        fprintf(stderr, "cannot build the package\n");
        return 1;
    }
    vmtest::Vm vm;
    if (!vm.ok() || !vm.write("data.bin", data) ||
        !vm.write("package.rom", std::string(image.begin(), image.end()))) {
        fprintf(stderr, "cannot prepare the VM: %s\n", vm.error().c_str());
        return 1;
    }
    const std::string bin = vmtest::program_dir("x86_64");
    const std::string flasher =
        bin + "/vm_flash --ui package.rom 0 1:" + std::to_string(layout.data_offset[0]) + ":" +
        std::to_string(layout.data_size[0]);
    // mtd1: 36 MiB, no bad blocks.
    std::string script =
        "set -e\n"
        "modprobe nandsim id_bytes=0xec,0xf1,0x00,0x15 parts=8,288 do_delays=1\n"
        // nandwrite reads its input as it writes: from memory, as the
        // flasher's image is.
        "cp data.bin /tmp/data.bin\n";
    for (const char *round : {"1", "2"}) {
        const std::string r = round;
        script += bin + "/vm_guest time flash_erase -q /dev/mtd1 0 0 > erase" + r + "\n" + bin +
                  "/vm_guest time nandwrite -q -p /dev/mtd1 /tmp/data.bin > write" + r + "\n" +
                  flasher + " > flash" + r + "\n";
    }
    vmtest::VmResult result = vm.boot(script, 900);
    if (!result.ok()) {
        fprintf(stderr, "%s\n", result.describe().c_str());
        return 1;
    }
    double tools = -1, ours = -1;
    for (const char *round : {"1", "2"}) {
        const std::string r = round;
        auto flash = vmtest::parse_keys(vm.read("flash" + r));
        if (flash["result"] != "0") {
            fprintf(stderr, "burn_partitions failed: %s\n", vm.read("flash" + r).c_str());
            return 1;
        }
        const double t = seconds(vm.read("erase" + r)) + seconds(vm.read("write" + r));
        const double f = seconds(vm.read("flash" + r));
        if (tools < 0 || t < tools)
            tools = t;
        if (ours < 0 || f < ours)
            ours = f;
    }
    printf("flash_erase + nandwrite -p: %.3f s\n", tools);
    printf("burn_partitions:            %.3f s\n", ours);
    printf("ratio burn_partitions / mtd-utils: %.3f (bar: at most 1.05)\n", ours / tools);
    return 0;
}
