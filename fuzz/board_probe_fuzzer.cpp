// The board probes on any contents of the board-support driver's files, in a
// throw-away device root: /proc/misc_vq0/hwid (its first line, through the
// shell) and /proc/misc_vq0/mcu_ver. Checks the words the hardware version
// always has and the microcontroller type's range.
//
// Input: the hwid file's bytes up to the first NUL, then the mcu_ver file's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_root.h"
#include "log/log.h"
#include "rompack/board_probe.h"
#include "rompack/rom_format.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    std::string error;
    if (!device_root_enter(*argc, *argv, &error)) {
        fprintf(stderr, "board_probe_fuzzer: no device root: %s\n", error.c_str());
        exit(1);
    }
    log_set_level(7);  // the probes log what they read; with no /dev/log it goes nowhere
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string hwid = input.substr(0, nul);
    const std::string mcu_ver = nul == std::string::npos ? "" : input.substr(nul + 1);
    if (!device_root_write("/proc/misc_vq0/hwid", hwid) ||
        !device_root_write(MCU_VER_FILE, mcu_ver))
        abort();

    int hw[HW_VERSION_WORDS] = {};
    if (read_hw_version(hw) != 0 || hw[0] != static_cast<int>(HW_DEVICE_ID) || hw[1] != 0 ||
        hw[2] != 0)
        abort();
    int type = -1;
    if (read_mcu_type(&type) != 0 || type < 0 || type > 255)
        abort();
    return 0;
}
