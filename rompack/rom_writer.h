// ROM package format, writer side: builds a package from a description of
// its ROM header and partitions, following the reader's rules in reverse
// (data with encrypted heads first, then the partition headers, the ROM
// checksum, the scrambled ROM header, and the ROM header checksum last).
//
// Used by the rompack tool, the tests and the benchmarks. Deliberately wrong
// packages are built by overriding single fields (every checksum computed
// after an override covers the overridden value, so exactly one thing is
// wrong) or by changing bytes in the mutate hook or in the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "rompack/rom_format.h"

// The build-time settings shared by the device program and the packager.
struct RomKeys {
    char partition_head_key[17];  // 16 printable characters and a NUL
    uint8_t partition_head_iv[16];
    uint8_t header_subst_table[256];  // a permutation of 0..255
};

// The keys built into this program from the configure-time key file.
const RomKeys &rom_built_in_keys();

struct RomPartitionSpec {
    uint32_t partition_type = PARTITION_TYPE_FLASH;
    uint32_t process_type = 0;
    uint32_t partition_data_type = 0;
    uint32_t partition_id = 0;
    uint32_t partition_version[VERSION_WORDS] = {0, 0, 0, 0};
    std::vector<uint8_t> data;  // plain data; the head is encrypted as the package says

    // Values written in place of the computed ones.
    std::optional<uint32_t> magic_num;
    // A value of 44..1024 also sets the header's slot (12 + value bytes, the
    // bytes after the 56 written being zero); other values only the field.
    std::optional<uint32_t> partition_header_size;
    std::optional<uint32_t> partition_header_checksum;
    std::optional<uint32_t> partition_size;
    std::optional<uint32_t> partition_checksum;
    std::optional<uint32_t> partition_offset;
};

struct RomPackageSpec {
    uint32_t rom_type = 0;
    uint32_t process_type = 0;
    uint32_t device_id = HW_DEVICE_ID;
    uint32_t oem_id = 0;
    uint32_t rom_version[VERSION_WORDS] = {0, 0, 0, 0};
    uint32_t mid_version[VERSION_WORDS] = {0, 0, 0, 0};
    uint32_t sw_protect = 0;
    uint32_t compat_flags = 0;
    uint32_t encrypt_type = 0;  // 1: heads of 1024 bytes encrypted
    uint8_t scramble_key[SCRAMBLE_KEY_SIZE] = {};  // byte 0 sets the rotation
    std::vector<RomPartitionSpec> partitions;  // at most 14

    // Values written in place of the computed ones.
    std::optional<uint32_t> magic_num;
    // The sizes the readers take, 0..164, also move the partition headers to
    // 12 + value and give a package that the readers accept: a header of
    // 0..127 is stored plain (of the 140 bytes that the readers copy, those
    // after 12 + value give way to the partition headers, and zero bytes pad
    // a package shorter than 140); from 128 the value - 36 bytes from offset
    // 12 are scrambled so that the reader's descrambling gives the plain
    // header back (rom_build fails where no stored form does). 165..1024
    // are a fault of the field alone: the partition headers move, the range
    // of 128 is scrambled. Other values only set the field.
    std::optional<uint32_t> rom_header_size;
    std::optional<uint32_t> rom_header_checksum;
    std::optional<uint32_t> partition_num;
    std::optional<uint32_t> rom_size;  // default: from the first partition header to the end
    std::optional<uint32_t> rom_checksum;
    std::optional<uint32_t> tail_magic;
};

// Where rom_build put things; offsets from the start of the image.
struct RomLayout {
    size_t partition_headers_offset;  // 12 + rom_header_size
    size_t partition_count;
    size_t header_offset[ROM_MAX_PARTITIONS];
    size_t data_offset[ROM_MAX_PARTITIONS];  // each 4-byte aligned
    size_t data_size[ROM_MAX_PARTITIONS];
    size_t image_size;
};

// Called once the partition data (heads encrypted) and the partition headers
// up to partition_checksum are in place, before the partition header
// checksums, the ROM checksum and the ROM header are computed. It may change
// any byte but not the image's size.
using RomMutateHook = std::function<void(std::vector<uint8_t> &image, const RomLayout &layout)>;

// Builds the package described by spec with keys. The heads (first 1024
// bytes) of partitions with partition_id <= 254 or of type 3 are stored
// AES-128-CBC encrypted when encrypt_type is 1 and the data is at least 1024
// bytes long; upgrader-tool data is stored plain. Checksums cover the
// fields as written and only the bytes inside the image. The same spec
// always gives the same bytes.
// Returns 0 and writes *image (and *layout when not null); -1 (nothing
// written) for a null image, more than 14 partitions, an image that would
// not fit 32-bit offsets, or a rom_header_size of 133..164 with a key byte
// for which no stored header descrambles back to the plain one: from 133 the
// scrambled range holds the bytes at 108.., which the reader also takes as
// the stream's words at 20, 52 and 48, and from 149 the key byte, which
// bounds the reader's rotation while it rotates. A key byte that is a
// multiple of rom_header_size - 36 (0 always) gives no rotation and always
// has a stored form.
[[nodiscard]] int rom_build(const RomPackageSpec &spec, const RomKeys &keys,
                            std::vector<uint8_t> *image, RomLayout *layout = nullptr,
                            const RomMutateHook &mutate = nullptr);

// rom_build with the built-in keys.
[[nodiscard]] int rom_build(const RomPackageSpec &spec, std::vector<uint8_t> *image,
                            RomLayout *layout = nullptr, const RomMutateHook &mutate = nullptr);

// Whether the writer stores the head of partition (id, type) encrypted in a
// package with this encrypt_type, given the data's length.
bool rom_head_encrypted(uint32_t package_encrypt_type, uint32_t partition_id, uint32_t partition_type,
                        uint64_t data_size);
