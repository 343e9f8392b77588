// Structure checks of a ROM package against its length: magic numbers, the
// header sizes, the checksums and every range that the checks read. The
// device's verification and the host tool both judge a package with these,
// so that they agree on it.
//
// Each check returns 0 when it passes, else the result code of the failing
// check (a UPD_MSG_ code), and then fills *fault: the code, whether the
// failure is a range that leaves the image, and a line (no newline) that
// names the field and its values. The checks log nothing. Every range is
// computed in 64 bits, so no size or offset can wrap around 2^32; nothing is
// read outside the image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/rom_format.h"

constexpr int ROM_FAULT_TEXT_SIZE = 192;

struct RomFault {
    int code = 0;        // 0 while nothing failed
    bool range = false;  // a field points past the end of the image or the header copy
    char text[ROM_FAULT_TEXT_SIZE] = {};
};

// -100 when the image is shorter than one word (range), null, or its first
// word is not ROM_MAGIC.
[[nodiscard]] int rom_check_magic(const uint8_t *image, size_t image_len, RomFault *fault);

// -98 (range) unless the image holds the ROM header: the 140-byte copy and
// 12 + rom_header_size bytes (rom_header_bytes_needed); -98 (range) when
// rom_header_size is above 164, whose descrambled range would leave the
// copy. After 0, rom_header_read cannot fail.
[[nodiscard]] int rom_check_header_bytes(const uint8_t *image, size_t image_len, RomFault *fault);

// -99 when rom_header_size >= 128 and tail_magic is not ROM_MAGIC.
[[nodiscard]] int rom_check_tail_magic(const RomHeader &header, RomFault *fault);

// -79 when partition_num is above 14.
[[nodiscard]] int rom_check_partition_num(const RomHeader &header, RomFault *fault);

// -98 when rom_header_checksum is not the XOR-32 of the stored header words.
// *computed receives the computed value (the image must hold the header, as
// rom_check_header_bytes tests).
[[nodiscard]] int rom_check_header_checksum(const uint8_t *image, size_t image_len,
                                            const RomHeader &header, uint32_t *computed,
                                            RomFault *fault);

// -97 when the rom_size bytes from offset 12 + rom_header_size leave the
// image (range; *computed untouched) or their XOR-32 (*computed) is not
// rom_checksum.
[[nodiscard]] int rom_check_rom_checksum(const uint8_t *image, size_t image_len,
                                         const RomHeader &header, uint32_t *computed,
                                         RomFault *fault);

// The same judgements from sums taken elsewhere (the device's pass):
// in_image says whether the covered range lies in the image, sum is its
// XOR-32. Same codes and texts as the checks above.
[[nodiscard]] int rom_judge_rom_checksum(const RomHeader &header, size_t image_len, bool in_image,
                                         uint32_t sum, RomFault *fault);
[[nodiscard]] int rom_judge_partition_header_checksum(size_t image_len, uint64_t offset,
                                                      const PartitionHeader &partition, int index,
                                                      bool in_image, uint32_t sum,
                                                      RomFault *fault);
[[nodiscard]] int rom_judge_partition_checksum(size_t image_len, const PartitionHeader &partition,
                                               int index, bool in_image, uint32_t sum,
                                               RomFault *fault);

// Offset of the first partition header, and of the header after one at offset.
uint64_t rom_first_partition_header(const RomHeader &header);
uint64_t rom_next_partition_header(uint64_t offset, const PartitionHeader &partition);

// -92 (range) when the 56 bytes of partition header `index` at offset leave
// the image. After 0, partition_header_read cannot fail.
[[nodiscard]] int rom_check_partition_header_bytes(size_t image_len, uint64_t offset, int index,
                                                   RomFault *fault);

// -93 when the header's magic is not PARTITION_MAGIC.
[[nodiscard]] int rom_check_partition_magic(const PartitionHeader &partition, int index,
                                            RomFault *fault);

// -92 when the 12 + partition_header_size bytes of the header at offset leave
// the image (range; *computed untouched), or partition_header_checksum is not
// the XOR-32 (*computed) of the stored header words.
[[nodiscard]] int rom_check_partition_header_checksum(const uint8_t *image, size_t image_len,
                                                      uint64_t offset,
                                                      const PartitionHeader &partition, int index,
                                                      uint32_t *computed, RomFault *fault);

// -91 when the partition_size bytes at partition_offset leave the image
// (range; *computed untouched) or their XOR-32 (*computed) is not
// partition_checksum.
[[nodiscard]] int rom_check_partition_checksum(const uint8_t *image, size_t image_len,
                                               const PartitionHeader &partition, int index,
                                               uint32_t *computed, RomFault *fault);

// For a flash partition (partition_id <= 254): -90 when partition_id is above
// 13, -89 when partition_type is not 0. 0 for special partitions.
[[nodiscard]] int rom_check_partition_kind(const PartitionHeader &partition, int index,
                                           RomFault *fault);
