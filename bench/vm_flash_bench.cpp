// Flashing a 32 MiB partition on the kernel's nandsim, with the chip's
// program and erase times on (do_delays=1), in a VM: the partition flasher
// (burn_partitions with uimon listening) against flash_erase + nandwrite -p
// of the same data on the same partition. Each is run twice in the same VM,
// alternating; the better time of each counts. Prints both and their ratio
// (flasher / mtd-utils); and both the plain flasher and the one of a device
// that requires signatures (each block read back after its write) against
// the time nandsim's delay model gives for their chip operations: erasing
// and programming the blocks, and for the read-back reading their pages too.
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
    const std::string readback =
        bin + "/vm_flash --ui --read-back package.rom 0 1:" + std::to_string(layout.data_offset[0]) +
        ":" + std::to_string(layout.data_size[0]);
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
                  flasher + " > flash" + r + "\n" + readback + " > readback" + r + "\n";
    }
    vmtest::VmResult result = vm.boot(script, 900);
    if (!result.ok()) {
        fprintf(stderr, "%s\n", result.describe().c_str());
        return 1;
    }
    double tools = -1, ours = -1, ours_read = -1;
    for (const char *round : {"1", "2"}) {
        const std::string r = round;
        for (const char *run : {"flash", "readback"}) {
            auto keys = vmtest::parse_keys(vm.read(run + r));
            if (keys["result"] != "0") {
                fprintf(stderr, "burn_partitions failed: %s\n", vm.read(run + r).c_str());
                return 1;
            }
        }
        const double t = seconds(vm.read("erase" + r)) + seconds(vm.read("write" + r));
        const double f = seconds(vm.read("flash" + r));
        const double fr = seconds(vm.read("readback" + r));
        if (tools < 0 || t < tools)
            tools = t;
        if (ours < 0 || f < ours)
            ours = f;
        if (ours_read < 0 || fr < ours_read)
            ours_read = fr;
    }
    // nandsim's delay model with its default times (a 2 KiB page, 8-bit
    // bus): an erase 2 ms; a page program 200 us plus 40 ns per byte; a page
    // read 25 us plus 50 ns per byte.
    const double pages = static_cast<double>(kSize) / 2048;
    const double erase_s = static_cast<double>(kSize) / 0x20000 * 2e-3;
    const double program_s = pages * (200e-6 + 40e-9 * 2048);
    const double read_s = pages * (25e-6 + 50e-9 * 2048);
    const double model_write = erase_s + program_s;
    const double model_read_back = model_write + read_s;
    printf("flash_erase + nandwrite -p: %.3f s\n", tools);
    printf("burn_partitions:            %.3f s\n", ours);
    printf("ratio burn_partitions / mtd-utils: %.3f (bar: at most 1.05)\n", ours / tools);
    printf("delay model: erase and program %.3f s, and read %.3f s\n", model_write,
           model_read_back);
    printf("plain device: burn_partitions / model %.3f (bar: at most 1.05)\n", ours / model_write);
    printf("device that requires signatures: burn_partitions with read-back %.3f s, / model "
           "%.3f (bar: at most 1.05)\n",
           ours_read, ours_read / model_read_back);
    return 0;
}
