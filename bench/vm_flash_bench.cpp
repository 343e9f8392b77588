// Flashing a 32 MiB partition on the kernel's nandsim, with the chip's
// program and erase times on (do_delays=1), in a VM: the partition flasher
// (burn_partitions with uimon listening) against flash_erase + nandwrite -p
// of the same data on the same partition, and against a program in the
// same VM that does only what reaches the chip (vm_flash --no-checks: the
// same erases, the data written from memory; for the flasher of a device
// that requires signatures, each block read back too), which is the limit
// the flasher can reach. Each is run twice in the same VM, alternating;
// the better time of each counts. Prints each time, each ratio with its
// bar and verdict, and, for reference, the time that nandsim's delay model
// gives for the chip operations the flasher makes (the kernel's delays in
// whole microseconds): under emulation the kernel's own work costs time
// that the model does not count, so the model is no bar.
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
    const std::string args =
        " package.rom 0 1:" + std::to_string(layout.data_offset[0]) + ":" + std::to_string(layout.data_size[0]);
    const std::string readback = bin + "/vm_flash --ui --read-back" + args;
    const std::string raw = bin + "/vm_flash --no-checks" + args;
    const std::string raw_read = bin + "/vm_flash --read-back --no-checks" + args;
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
                  flasher + " > flash" + r + "\n" + readback + " > readback" + r + "\n" + raw +
                  " > raw" + r + "\n" + raw_read + " > rawread" + r + "\n";
    }
    vmtest::VmResult result = vm.boot(script, 900);
    if (!result.ok()) {
        fprintf(stderr, "%s\n", result.describe().c_str());
        return 1;
    }
    double tools = -1, ours = -1, ours_read = -1, bare = -1, bare_read = -1;
    auto best = [](double *so_far, double t) {
        if (*so_far < 0 || t < *so_far)
            *so_far = t;
    };
    for (const char *round : {"1", "2"}) {
        const std::string r = round;
        for (const char *run : {"flash", "readback", "raw", "rawread"}) {
            auto keys = vmtest::parse_keys(vm.read(run + r));
            if (keys["result"] != "0") {
                fprintf(stderr, "%s failed: %s\n", run, vm.read(run + r).c_str());
                return 1;
            }
        }
        best(&tools, seconds(vm.read("erase" + r)) + seconds(vm.read("write" + r)));
        best(&ours, seconds(vm.read("flash" + r)));
        best(&ours_read, seconds(vm.read("readback" + r)));
        best(&bare, seconds(vm.read("raw" + r)));
        best(&bare_read, seconds(vm.read("rawread" + r)));
    }
    // nandsim's delay model with its default times (a 2 KiB page, 8-bit
    // bus), as the kernel applies them in whole microseconds: an erase 2 ms;
    // a page program 200 us and 40 ns per byte (81 us); a page read 25 us
    // and 50 ns per byte (102 us). The flasher erases every block of the
    // 36 MiB partition (288) and programs the pages of the data (32 MiB).
    constexpr unsigned kPage = 2048;
    const double erases = (36u << 20) / 0x20000;
    const double pages = static_cast<double>(kSize) / kPage;
    const double program_us = 200 + 40 * kPage / 1000;
    const double read_us = 25 + 50 * kPage / 1000;
    const double model_write = erases * 2e-3 + pages * program_us * 1e-6;
    const double model_read_back = model_write + pages * read_us * 1e-6;
    auto verdict = [](double ratio, double bar) { return ratio <= bar ? "ok" : "ABOVE"; };
    printf("flash_erase + nandwrite -p:            %.3f s\n", tools);
    printf("no-checks program (erase, write):      %.3f s\n", bare);
    printf("no-checks program with the read-back:  %.3f s\n", bare_read);
    printf("burn_partitions:                       %.3f s\n", ours);
    printf("burn_partitions with the read-back:    %.3f s\n", ours_read);
    printf("burn_partitions / mtd-utils: %.3f (bar: at most 1.05) %s\n", ours / tools,
           verdict(ours / tools, 1.05));
    printf("burn_partitions / no-checks program: %.3f (bar: at most 1.05; goal 1.02) %s\n",
           ours / bare, verdict(ours / bare, 1.05));
    printf("device that requires signatures: burn_partitions with read-back / no-checks program "
           "with read-back: %.3f (bar: at most 1.05; goal 1.02) %s\n",
           ours_read / bare_read, verdict(ours_read / bare_read, 1.05));
    printf("for reference, nandsim's delay model (%.0f erases, %.0f pages at %.0f us, read at %.0f "
           "us): %.3f s, read-back %.3f s; burn_partitions / model %.3f, the no-checks program / "
           "model %.3f (no bar)\n",
           erases, pages, program_us, read_us, model_write, model_read_back, ours / model_write,
           bare / model_write);
    return 0;
}
