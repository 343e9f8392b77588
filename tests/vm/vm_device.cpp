// vm_device: the simulated device of sim/device.h inside the VM, its flash
// the kernel's MTD devices (nandsim): the real upgrader runs there on a
// package, with uimon as the UI process and the state listeners.
//   vm_device [--buffer] [--upgrader FILE] PACKAGE ROM_VERSION ID:VERSION...
// ROM_VERSION is the installed RomVersion; each ID:VERSION a partition of
// the device (/dev/mtdID, its size from /proc/mtd) with its installed
// MtdIDVersion. --buffer: the package goes into the shared image buffer
// (shmfeed inside the device) and the upgrader runs without an argument;
// --upgrader: FILE is the device program instead of the build's upgrader.
// Prints "outcome=..." (how the upgrader ended), "progress=P,P,..." (the
// UI's progress values in order), "failures=ID,..." (the failure IDs shown)
// and "config_etc=gone" or "=kept" (/config/etc/ afterwards); the syslog
// lines go to the file "syslog" in the current directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device.h"
#include "vm/device_run.h"

namespace {

// Sizes of the kernel's partitions by number.
std::vector<uint32_t> proc_mtd_sizes()
{
    std::vector<uint32_t> sizes;
    std::ifstream in("/proc/mtd");
    std::string line;
    while (std::getline(in, line)) {
        unsigned num = 0, size = 0, erase = 0;
        if (sscanf(line.c_str(), "mtd%u: %x %x", &num, &size, &erase) == 3) {
            if (sizes.size() <= num)
                sizes.resize(num + 1);
            sizes[num] = size;
        }
    }
    return sizes;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool buffer = false;
    std::string upgrader;
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (strcmp(argv[arg], "--buffer") == 0)
            buffer = true;
        else if (strcmp(argv[arg], "--upgrader") == 0 && arg + 1 < argc)
            upgrader = argv[++arg];
        else
            break;
    }
    if (argc - arg < 3) {
        fprintf(stderr, "usage: vm_device [--buffer] [--upgrader FILE] PACKAGE ROM_VERSION "
                        "ID:VERSION...\n");
        return 2;
    }
    std::ifstream in(argv[arg], std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const std::vector<uint32_t> sizes = proc_mtd_sizes();

    sim::DeviceSpec spec = sim::default_device();
    spec.kernel_flash = true;
    spec.upgrader = upgrader;
    spec.partitions.clear();
    spec.versions = {{"RomVersion", argv[arg + 1]}};
    uint32_t start = 0;
    for (int i = arg + 2; i < argc; ++i) {
        const char *colon = strchr(argv[i], ':');
        const unsigned id = static_cast<unsigned>(atoi(argv[i]));
        if (colon == nullptr || id >= sizes.size() || sizes[id] == 0) {
            printf("setup=no kernel partition for %s\n", argv[i]);
            return 1;
        }
        sim::FlashPartition p;
        p.id = static_cast<int>(id);
        p.start = start;
        p.size = sizes[id];
        start += p.size;
        spec.partitions.push_back(p);
        spec.versions["Mtd" + std::to_string(id) + "Version"] = colon + 1;
    }

    sim::Device device(spec);
    const vmtest::DeviceRun r =
        vmtest::run_device(device, std::vector<uint8_t>(bytes.begin(), bytes.end()), buffer,
                           [](sim::Device &) { return true; });
    if (!r.setup.empty()) {
        printf("setup=%s\n", r.setup.c_str());
        return 1;
    }
    printf("outcome=%s\n", r.outcome.c_str());
    printf("progress=%s\n", r.progress.c_str());
    printf("failures=%s\n", r.failures.c_str());
    printf("config_etc=%s\n", r.config_etc_kept ? "kept" : "gone");
    std::ofstream("syslog") << r.syslog;
    return 0;
}
