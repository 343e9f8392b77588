// The device's package verification, rom_pack_check, on a length-bounded
// image inside a throw-away device root (board files, environment dump,
// version file, MTD block devices), so that the whole walk runs, special
// partitions included. Its verdict is checked against rompack's analysis of
// the same bytes: the host check and the device never disagree.
//
// Input: a byte choosing the device (microcontroller type, a leftover
// upgrader tool, an installed ROM version), then the package.
//
// Built a second time as rom_check_signed_fuzzer, with the verification of a
// device that requires signatures (the development signing key built in):
// then a package that passes the header stage must also carry a good
// signature, or the result is UPD_MSG_PACKAGE_SIGNATURE_ERR.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_root.h"
#include "inspect.h"
#include "log/log.h"
#include "rompack/env_table.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_format.h"
#include "rompack/rom_writer.h"
#if ROM_CHECK_FUZZ_SIGNED
#include "rompack/rom_signature.h"
#include "rompack/rom_signing_keys.h"
#endif

namespace
{

constexpr const char *TOOL_FILE = "/tmp/upgrader_tool";
constexpr const char *CONFIG_FILE = "/config/config_modify";
constexpr const char *MCU_VER_TEXT[] = {"0", "65536", "16711680", "458752"};  // types 0, 1, 255, 7
constexpr int MCU_TYPE_1 = 1;
constexpr const char *INSTALLED_ROM_VERSION = "2.3.0.0";
constexpr const char *TOOL_VERSION_SAME = "1.10.0.21";

struct Device {
    int mcu_variant;
    bool tool_present;
    bool rom_version_installed;
};

void set_up_device(const Device &d)
{
    std::string version = "[Version]\nMtd1Version=1.1.0.21\nMtd3Version = 1.3.0.21\n";
    if (d.rom_version_installed)
        version += std::string("RomVersion=") + INSTALLED_ROM_VERSION + "\n";
    bool ok = device_root_write("/app/version.conf", version) &&
              device_root_write("/proc/misc_vq0/mcu_ver", MCU_VER_TEXT[d.mcu_variant]);
    (void)unlink(TOOL_FILE);  // a run may have extracted one
    (void)unlink(CONFIG_FILE);
    if (d.tool_present)
        ok = ok && device_root_write(TOOL_FILE, "old tool");
    if (!ok)
        abort();
}

std::string text_of(const uint32_t *version)
{
    char b[VERSION_TEXT_SIZE];
    return version_to_text(version, b, sizeof(b)) == 0 ? b : "";
}

// Whether the walk extracts partition k as the upgrader tool (ending the check with 11).
// A device that requires signatures extracts only a tool newer than itself.
bool extracts_tool(const PartitionHeader &p, const Device &d)
{
#if ROM_CHECK_FUZZ_SIGNED
    if (version_compare(p.partition_version, ROM_CHECK_OWN_VERSION_WORDS) < 0)
        return false;
#endif
    return p.partition_id >= SPECIAL_PARTITION_ID_MIN &&
           p.partition_type == PARTITION_TYPE_UPGRADER_TOOL &&
           text_of(p.partition_version) != TOOL_VERSION_SAME && !d.tool_present;
}

// The result the device must give, from the host's analysis and the device set-up.
int expected_result(const std::vector<uint8_t> &bytes, const PackageInfo &info, const Device &d)
{
    const int code = info.verdict.code;
    switch (code) {
    case UPD_MSG_ARG_ADDR_ERR:
    case UPD_MSG_ROM_HEADER_RROM_ERR:
    case UPD_MSG_PART_NUM_ERR:
    case UPD_MSG_ROM_HEADER_CHECKSUM_ERR:
    case UPD_MSG_ROM_CHECKSUM_ERR:
        return code;  // the header stage comes first
    default:
        break;
    }
#if ROM_CHECK_FUZZ_SIGNED
    size_t which = 0;
    const uint64_t end = signature_package_end(info.header.rom_header_size, info.header.rom_size);
    if (signature_check(bytes.data(), bytes.size(), end, PACKAGE_SIGNING_PUBLIC_KEYS,
                        PACKAGE_SIGNING_KEY_COUNT, &which) != SignatureStatus::Good)
        return UPD_MSG_PACKAGE_SIGNATURE_ERR;
    // Every partition header, and every partition's data, must lie in the
    // signed bytes.
    if (info.partitions.size() < std::min<uint32_t>(info.header.partition_num, ROM_MAX_PARTITIONS))
        return UPD_MSG_PACKAGE_SIGNATURE_ERR;
    for (const PartitionInfo &p : info.partitions) {
        const uint64_t data_end = uint64_t{p.header.partition_offset} + p.header.partition_size;
        if (p.header_offset + PARTITION_HEADER_BYTES > end || data_end > end)
            return UPD_MSG_PACKAGE_SIGNATURE_ERR;
    }
#else
    (void)bytes;
#endif
    const RomHeader &h = info.header;
    if (d.mcu_variant == MCU_TYPE_1 && (h.compat_flags & 0x20) != 0)
        return UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE;
    if (h.device_id != HW_DEVICE_ID)
        return UPD_MSG_MACHINE_ID_ERR;
    // Partitions before the failing one (all, for a good package) are walked.
    const size_t walked = code != 0 && info.verdict.partition >= 0
                              ? static_cast<size_t>(info.verdict.partition)
                              : info.partitions.size();
    for (size_t k = 0; k < walked && k < info.partitions.size(); ++k)
        if (extracts_tool(info.partitions[k].header, d))
            return UPD_RET_TOOL_EXTRACTED;
    if (code != 0)
        return code;
    if (h.process_type != 1 && d.rom_version_installed &&
        text_of(h.rom_version) == INSTALLED_ROM_VERSION)
        return UPD_MSG_ROM_VERSION_SAME;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    std::string error;
    if (!device_root_enter(*argc, *argv, &error)) {
        fprintf(stderr, "rom_check_fuzzer: no device root: %s\n", error.c_str());
        exit(1);
    }
    // Every partition 0..13 has a range that holds any partition_size.
    std::string env;
    for (int n = 0; n < 14; ++n)
        env += "mtd" + std::to_string(n) + " 0,ffffffff\n";
    env += "MID_VERSION 1.0.0.0\nMtd2Version 1.2.0.21\n";
    if (!device_root_write("/tmp/env.conf", env) ||
        !device_root_write("/proc/misc_vq0/hwid", "board version=3\n")) {
        fprintf(stderr, "rom_check_fuzzer: writing the device files failed\n");
        exit(1);
    }
    // Every log line is formatted; with no /dev/log they go nowhere.
    log_set_level(7);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const Device device{data[0] & 3, (data[0] & 4) != 0, (data[0] & 8) != 0};
    set_up_device(device);
    // The image alone in a heap block of its size, so that a read past it shows.
    const size_t len = size - 1;
    std::unique_ptr<uint8_t[]> image(new uint8_t[len]);
    memcpy(image.get(), data + 1, len);

    auto env = std::make_unique<EnvTable>();
    RomHeader rom_header;
    PartitionHeader headers[ROM_MAX_PARTITIONS];
    int32_t burn_flags[ROM_MAX_PARTITIONS];
    const int result =
        rom_pack_check(image.get(), len, env.get(), &rom_header, headers, burn_flags);

    const std::vector<uint8_t> bytes(data + 1, data + size);
    const PackageInfo info = inspect_package(bytes, &rom_built_in_keys());
    const int expected = expected_result(bytes, info, device);
    if (result != expected) {
        fprintf(stderr, "rom_pack_check gave %d, rompack's analysis %d (%s)\n", result, expected,
                verdict_line(info.verdict).c_str());
        abort();
    }
    if (result == 0 || result == UPD_MSG_ROM_VERSION_SAME) {
        if (memcmp(&rom_header, &info.header, sizeof(rom_header)) != 0)
            abort();
        for (size_t k = 0; k < info.partitions.size(); ++k)
            if (memcmp(&headers[k], &info.partitions[k].header, sizeof(PartitionHeader)) != 0)
                abort();
    }
    return 0;
}
