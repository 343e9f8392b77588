// What the device program shares with the package, the kernel and the C
// library, checked on every target the suite is built for (the build
// machine's x86_64, and armhf and aarch64 under qemu-user): record layouts,
// the MTD ioctl ABI and the type settings of the build.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>  // before <mtd/mtd-user.h>, which uses _IOR/_IOW
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rompack/env_table.h"
#include "rompack/rom_format.h"

namespace {

struct Field {
    const char *name;
    size_t offset;    // in the record, on this target
    size_t expected;  // in the package or the kernel's ABI
};

void expect_fields(const std::vector<Field> &fields)
{
    for (const Field &f : fields)
        EXPECT_EQ(f.offset, f.expected) << f.name;
}

// Every field of the two header records sits at its package offset, on every
// target: the records are copied to and from the image as a whole.
TEST(RecordLayout, HeaderFieldsSitAtTheirPackageOffsets)
{
    expect_fields({
        {"magic_num", offsetof(RomHeader, magic_num), 0},
        {"rom_header_size", offsetof(RomHeader, rom_header_size), 4},
        {"rom_header_checksum", offsetof(RomHeader, rom_header_checksum), 8},
        {"rom_type", offsetof(RomHeader, rom_type), 12},
        {"process_type", offsetof(RomHeader, process_type), 16},
        {"partition_num", offsetof(RomHeader, partition_num), 20},
        {"device_id", offsetof(RomHeader, device_id), 24},
        {"oem_id", offsetof(RomHeader, oem_id), 28},
        {"rom_version", offsetof(RomHeader, rom_version), 32},
        {"rom_size", offsetof(RomHeader, rom_size), 48},
        {"rom_checksum", offsetof(RomHeader, rom_checksum), 52},
        {"mid_version", offsetof(RomHeader, mid_version), 60},
        {"sw_protect", offsetof(RomHeader, sw_protect), 76},
        {"compat_flags", offsetof(RomHeader, compat_flags), 80},
        {"tail_magic", offsetof(RomHeader, tail_magic), 104},
        {"moved_word_20", offsetof(RomHeader, moved_word_20), 108},
        {"moved_word_52", offsetof(RomHeader, moved_word_52), 112},
        {"moved_word_48", offsetof(RomHeader, moved_word_48), 116},
        {"encrypt_type", offsetof(RomHeader, encrypt_type), 120},
        {"scramble_key", offsetof(RomHeader, scramble_key), 124},
        {"sizeof RomHeader", sizeof(RomHeader), 140},
        {"magic_num", offsetof(PartitionHeader, magic_num), 0},
        {"partition_header_size", offsetof(PartitionHeader, partition_header_size), 4},
        {"partition_header_checksum", offsetof(PartitionHeader, partition_header_checksum), 8},
        {"partition_type", offsetof(PartitionHeader, partition_type), 12},
        {"process_type", offsetof(PartitionHeader, process_type), 16},
        {"partition_data_type", offsetof(PartitionHeader, partition_data_type), 20},
        {"partition_id", offsetof(PartitionHeader, partition_id), 24},
        {"partition_version", offsetof(PartitionHeader, partition_version), 28},
        {"partition_size", offsetof(PartitionHeader, partition_size), 44},
        {"partition_checksum", offsetof(PartitionHeader, partition_checksum), 48},
        {"partition_offset", offsetof(PartitionHeader, partition_offset), 52},
        {"sizeof PartitionHeader", sizeof(PartitionHeader), 56},
        // The 14 copies of the run are one array without gaps.
        {"sizeof PartitionHeader[14]", sizeof(PartitionHeader[ROM_MAX_PARTITIONS]), 14 * 56},
    });
}

// On a little-endian target the decoded records hold exactly the stored
// bytes, so no field is taken from a neighbour's place.
TEST(RecordLayout, DecodedRecordsHoldTheStoredBytes)
{
    uint8_t stored[ROM_HEADER_BYTES];
    for (int i = 0; i < ROM_HEADER_BYTES; ++i)
        stored[i] = static_cast<uint8_t>(0x80 + i);  // bytes with the top bit set too
    RomHeader rom{};
    rom_header_decode(stored, &rom);
    EXPECT_EQ(memcmp(&rom, stored, sizeof(rom)), 0);
    EXPECT_EQ(rom.rom_size, 0xB3B2B1B0u);  // bytes 48..51
    EXPECT_EQ(rom.scramble_key[0], 0x80 + 124);

    PartitionHeader part{};
    partition_header_decode(stored, &part);
    EXPECT_EQ(memcmp(&part, stored, sizeof(part)), 0);
    EXPECT_EQ(part.partition_offset, 0xB7B6B5B4u);  // bytes 52..55
}

// The environment table entry: a 52-byte name, then either a 100-byte value
// text or the two address words in the value's first eight bytes.
TEST(RecordLayout, EnvEntryOverlaysTheAddressesOnTheValue)
{
    expect_fields({
        {"name", offsetof(EnvEntry, name), 0},
        {"value", offsetof(EnvEntry, value), 52},
        {"start_addr", offsetof(EnvEntry, start_addr), 52},
        {"end_addr", offsetof(EnvEntry, end_addr), 56},
        {"sizeof EnvEntry", sizeof(EnvEntry), 152},
        {"sizeof EnvTable", sizeof(EnvTable), 50 * 152},
    });
    EnvEntry e{};
    e.start_addr = 0x00A00000;
    e.end_addr = 0x01E00000;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&e);
    EXPECT_EQ(le32_load(bytes + 52), 0x00A00000u);
    EXPECT_EQ(le32_load(bytes + 56), 0x01E00000u);
}

// The MTD requests as the kernel and the NAND simulator know them: the
// request numbers encode the argument sizes, so a layout that differs on one
// target would reach neither.
TEST(MtdAbi, RequestArgumentsHaveTheKernelsLayout)
{
    expect_fields({
        {"type", offsetof(mtd_info_user, type), 0},
        {"flags", offsetof(mtd_info_user, flags), 4},
        {"size", offsetof(mtd_info_user, size), 8},
        {"erasesize", offsetof(mtd_info_user, erasesize), 12},
        {"writesize", offsetof(mtd_info_user, writesize), 16},
        {"oobsize", offsetof(mtd_info_user, oobsize), 20},
        {"padding", offsetof(mtd_info_user, padding), 24},
        {"sizeof mtd_info_user", sizeof(mtd_info_user), 32},
        {"start", offsetof(erase_info_user, start), 0},
        {"length", offsetof(erase_info_user, length), 4},
        {"sizeof erase_info_user", sizeof(erase_info_user), 8},
        {"sizeof MEMGETBADBLOCK's argument", sizeof(loff_t), 8},
    });
    EXPECT_EQ(static_cast<unsigned long>(MEMGETINFO), 0x80204D01ul);
    EXPECT_EQ(static_cast<unsigned long>(MEMERASE), 0x40084D02ul);
    EXPECT_EQ(static_cast<unsigned long>(MEMGETBADBLOCK), 0x40084D0Bul);
}

// _FILE_OFFSET_BITS=64 and _TIME_BITS=64 reach every target: on armhf both
// default to 32 bits, which cuts file offsets at 2 GiB and times at 2038.
TEST(TargetTypes, FileOffsetsAndTimesAre64Bit)
{
    EXPECT_EQ(sizeof(off_t), 8u);
    EXPECT_EQ(sizeof(time_t), 8u);

    // 2038-01-19 03:14:08 UTC, one second past the 32-bit range.
    const time_t past_2038 = static_cast<time_t>(INT32_MAX) + 1;
    struct tm tm{};
    ASSERT_NE(gmtime_r(&past_2038, &tm), nullptr);
    EXPECT_EQ(tm.tm_year + 1900, 2038);
    EXPECT_EQ(tm.tm_sec, 8);

    char path[] = "/tmp/arch_offsets.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const off_t five_gib = off_t{5} << 30;
    EXPECT_EQ(ftruncate(fd, five_gib), 0);  // sparse: no blocks are written
    EXPECT_EQ(lseek(fd, five_gib - 1, SEEK_SET), five_gib - 1);
    EXPECT_EQ(write(fd, "x", 1), 1);
    struct stat st{};
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, five_gib);
    char back = 0;
    EXPECT_EQ(pread(fd, &back, 1, five_gib - 1), 1);
    EXPECT_EQ(back, 'x');
    close(fd);
    unlink(path);
}

// Plain char is what the target's ABI says: unsigned on ARM, signed on
// x86. The ARM suites run with the device's char, so a byte of the package or
// of a frame held in a plain char (and widened with sign extension on x86)
// shows a different value there.
TEST(TargetTypes, PlainCharIsTheTargetsOwn)
{
#if defined(__arm__) || defined(__aarch64__)
    const bool signed_char = false;
#else
    const bool signed_char = true;
#endif
    EXPECT_EQ(CHAR_MIN < 0, signed_char);
    const char byte = static_cast<char>(0xE9);
    EXPECT_EQ(static_cast<int>(byte), signed_char ? -23 : 0xE9);
    // How the code must widen such a byte on every target.
    EXPECT_EQ(static_cast<unsigned char>(byte), 0xE9);
}

// 32-bit ARM has 4-byte pointers and long; the other targets 8-byte ones.
TEST(TargetTypes, PointerAndLongWidths)
{
#if defined(__arm__)
    const size_t width = 4;
#else
    const size_t width = 8;
#endif
    EXPECT_EQ(sizeof(void *), width);
    EXPECT_EQ(sizeof(long), width);
    EXPECT_EQ(sizeof(size_t), width);
}

}  // namespace
