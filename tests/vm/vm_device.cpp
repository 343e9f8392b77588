// vm_device: the simulated device of sim/device.h inside the VM, its flash
// the kernel's MTD devices (nandsim): the real upgrader runs there on a
// package file, with uimon as the UI process and the state listeners.
//   vm_device PACKAGE ROM_VERSION ID:VERSION...
// ROM_VERSION is the installed RomVersion; each ID:VERSION a partition of
// the device (/dev/mtdID, its size from /proc/mtd) with its installed
// MtdIDVersion. Prints "outcome=..." (how the upgrader ended),
// "progress=P,P,..." (the UI's progress values in order) and
// "config_etc=gone" or "=kept" (/config/etc/ afterwards); the syslog lines
// go to the file "syslog" in the current directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "sim/device.h"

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
    if (argc < 4) {
        fprintf(stderr, "usage: vm_device PACKAGE ROM_VERSION ID:VERSION...\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const std::vector<uint32_t> sizes = proc_mtd_sizes();

    sim::DeviceSpec spec = sim::default_device();
    spec.kernel_flash = true;
    spec.partitions.clear();
    spec.versions = {{"RomVersion", argv[2]}};
    uint32_t start = 0;
    for (int i = 3; i < argc; ++i) {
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
    if (!device.ok() || !device.start_ui() ||
        !device.put_package("/data/upgrade.rom",
                            std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
        printf("setup=%s\n", device.ok() ? "uimon or the package" : device.error().c_str());
        return 1;
    }
    const int id = device.start_upgrader({sim::DEVICE_UPGRADER, "/data/upgrade.rom"});
    const sim::Outcome outcome = id < 0 ? sim::Outcome{} : device.sandbox().wait(id, 300);
    printf("outcome=%s\n", outcome.describe().c_str());
    std::string progress;
    for (const sim::UiMessage &m : device.ui_messages())
        if (m.receiver_id == 210 && m.msg_id == UI_MSG_PROGRESS)
            progress += (progress.empty() ? "" : ",") + std::to_string(m.param1);
    printf("progress=%s\n", progress.c_str());
    printf("config_etc=%s\n", device.sandbox().exists("/config/etc") ? "kept" : "gone");
    std::ofstream("syslog") << device.sandbox().syslog_dump();
    return 0;
}
