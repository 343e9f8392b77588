/*
 * Judges the fields of a ROM header and of its partition headers one at a time, against the image
 * length and the checksums. Every check ends in fail, past_end or pass, which fill the caller's
 * RomFault and supply the return value. The three checks for the ROM, partition header and
 * partition data checksums compute a sum and leave the verdict to a rom_judge_ function, so a
 * caller that already has the sum gets the same codes and texts. No state is kept: the caller
 * walks the headers with rom_first_partition_header and rom_next_partition_header, and tests each
 * offset before reading there.
 */
#include "rompack/rom_structure.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "rompack/result_codes.h"

namespace
{

// Returns code, so that a check can record the fault and leave in one statement. The attribute
// makes the compiler match the arguments from the fifth on against fmt, the fourth.
__attribute__((format(printf, 4, 5))) int fail(RomFault *fault, int code, bool range,
                                               const char *fmt, ...)
{
    fault->code = code;
    fault->range = range;
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(fault->text, sizeof(fault->text), fmt, args);  // cut when long
    va_end(args);
    return code;
}

// "<what>: <length> bytes at offset <offset> run past the end of the image (<size> bytes)"
int past_end(RomFault *fault, int code, const char *what, uint64_t offset, uint64_t length,
             size_t image_len)
{
    // Passing true marks the fault as a range fault, which sets it apart from a field that merely
    // holds a wrong value under the same code.
    return fail(fault, code, true,
                "%s: %" PRIu64 " bytes at offset %" PRIu64
                " run past the end of the image (%zu bytes)",
                what, length, offset, image_len);
}

// Resets the whole fault, so that a RomFault reused from check to check carries no text or code
// from an earlier failure.
int pass(RomFault *fault)
{
    *fault = RomFault{};
    return 0;
}

}  // namespace

int rom_check_magic(const uint8_t *image, size_t image_len, RomFault *fault)
{
    // Length comes before the pointer: a null image of length 0 is reported as a range fault, a
    // null image of 4 bytes or more as "no image".
    if (image_len < 4)
        return past_end(fault, UPD_MSG_ARG_ADDR_ERR, "magic_num", 0, 4, image_len);
    if (image == nullptr)
        return fail(fault, UPD_MSG_ARG_ADDR_ERR, false, "no image");
    const uint32_t magic = le32_load(image);
    if (magic != ROM_MAGIC)
        return fail(fault, UPD_MSG_ARG_ADDR_ERR, false, "magic_num 0x%08x is not ROM_MAGIC 0x%08x",
                    magic, ROM_MAGIC);
    return pass(fault);
}

int rom_check_header_bytes(const uint8_t *image, size_t image_len, RomFault *fault)
{
    // The first 12 bytes must be there before the size word at offset 4 can be loaded.
    if (image == nullptr || image_len < ROM_HEADER_FIXED_BYTES)
        return past_end(fault, UPD_MSG_ROM_HEADER_CHECKSUM_ERR, "the ROM header", 0,
                        ROM_HEADER_BYTES, image_len);
    const uint32_t header_size = le32_load(image + 4);
    // The cap is tested before the length, so an oversized header is refused even when the image
    // is long enough to hold it. 164 is still accepted, 165 is not.
    if (header_size > ROM_HEADER_SIZE_MAX)
        return fail(fault, UPD_MSG_ROM_HEADER_CHECKSUM_ERR, true,
                    "rom_header_size %" PRIu32 " is above %" PRIu32, header_size,
                    ROM_HEADER_SIZE_MAX);
    const uint64_t needed = rom_header_bytes_needed(header_size);
    if (!range_in_image(0, needed, image_len)) {
        char what[64];
        (void)snprintf(what, sizeof(what), "the ROM header (rom_header_size %" PRIu32 ")",
                       header_size);
        return past_end(fault, UPD_MSG_ROM_HEADER_CHECKSUM_ERR, what, 0, needed, image_len);
    }
    return pass(fault);
}

int rom_check_tail_magic(const RomHeader &header, RomFault *fault)
{
    // A header with a smaller rom_header_size passes here without its tail_magic being looked at.
    if (header.rom_header_size >= ROM_HEADER_SIZE && header.tail_magic != ROM_MAGIC)
        return fail(fault, UPD_MSG_ROM_HEADER_RROM_ERR, false,
                    "tail_magic 0x%08x is not ROM_MAGIC 0x%08x", header.tail_magic, ROM_MAGIC);
    return pass(fault);
}

int rom_check_partition_num(const RomHeader &header, RomFault *fault)
{
    // The limit itself is allowed: 14 passes and 15 fails. A count of 0 passes too. The cast keeps
    // the comparison unsigned, so a huge count cannot turn negative and slip through.
    if (header.partition_num > static_cast<uint32_t>(ROM_MAX_PARTITIONS))
        return fail(fault, UPD_MSG_PART_NUM_ERR, false, "partition_num %" PRIu32 " is above %d",
                    header.partition_num, ROM_MAX_PARTITIONS);
    return pass(fault);
}

int rom_check_header_checksum(const uint8_t *image, size_t image_len, const RomHeader &header,
                              uint32_t *computed, RomFault *fault)
{
    uint32_t sum = 0;
    // A nonzero return means that no sum could be taken, so it is reported as a range fault and
    // *computed keeps its old value.
    if (header_checksum_compute(image, image_len, 0, &sum) != 0)
        return past_end(fault, UPD_MSG_ROM_HEADER_CHECKSUM_ERR, "the ROM header", 0,
                        ROM_HEADER_FIXED_BYTES + uint64_t{header.rom_header_size}, image_len);
    *computed = sum;
    // *computed is already set at this point, so the caller has the computed sum on a mismatch as
    // well.
    if (sum != header.rom_header_checksum)
        return fail(fault, UPD_MSG_ROM_HEADER_CHECKSUM_ERR, false,
                    "rom_header_checksum 0x%08x, computed 0x%08x", header.rom_header_checksum, sum);
    return pass(fault);
}

uint64_t rom_first_partition_header(const RomHeader &header)
{
    // A rom_header_size of 128 puts the first partition header at 12 + 128 = 140.
    return ROM_HEADER_FIXED_BYTES + uint64_t{header.rom_header_size};
}

uint64_t rom_next_partition_header(uint64_t offset, const PartitionHeader &partition)
{
    // The step uses the size stored in the header: from offset 140, a partition_header_size of 44
    // leads to 140 + 12 + 44 = 196. The result is not compared with the image here, so it has to
    // go through rom_check_partition_header_bytes before anything is read at it.
    return offset + ROM_HEADER_FIXED_BYTES + uint64_t{partition.partition_header_size};
}

int rom_check_rom_checksum(const uint8_t *image, size_t image_len, const RomHeader &header,
                           uint32_t *computed, RomFault *fault)
{
    // Stays 0 when the range leaves the image; the judge then ignores it and reports the range
    // instead.
    uint32_t sum = 0;
    const bool in_image = range_checksum_compute(image, image_len, rom_first_partition_header(header),
                                                 header.rom_size, &sum) == 0;
    if (in_image)
        *computed = sum;
    return rom_judge_rom_checksum(header, image_len, in_image, sum, fault);
}

int rom_judge_rom_checksum(const RomHeader &header, size_t image_len, bool in_image, uint32_t sum,
                           RomFault *fault)
{
    const uint64_t first = rom_first_partition_header(header);
    // The range is judged first, since a sum means nothing when the bytes it should cover are not
    // all there.
    if (!in_image) {
        char what[32];
        (void)snprintf(what, sizeof(what), "rom_size %" PRIu32, header.rom_size);
        return past_end(fault, UPD_MSG_ROM_CHECKSUM_ERR, what, first, header.rom_size, image_len);
    }
    if (sum != header.rom_checksum)
        return fail(fault, UPD_MSG_ROM_CHECKSUM_ERR, false, "rom_checksum 0x%08x, computed 0x%08x",
                    header.rom_checksum, sum);
    return pass(fault);
}

int rom_check_partition_header_bytes(size_t image_len, uint64_t offset, int index, RomFault *fault)
{
    // Covers just the fixed 56 bytes, because partition_header_size is not known until they have
    // been read. The length it gives is tested later, with the header checksum.
    if (!range_in_image(offset, PARTITION_HEADER_BYTES, image_len)) {
        char what[32];
        (void)snprintf(what, sizeof(what), "partition %d header", index);
        return past_end(fault, UPD_MSG_PART_HEADER_CHECKSUM_ERR, what, offset,
                        PARTITION_HEADER_BYTES, image_len);
    }
    return pass(fault);
}

int rom_check_partition_magic(const PartitionHeader &partition, int index, RomFault *fault)
{
    // Works on the header already read, so rom_check_partition_header_bytes has to pass first.
    if (partition.magic_num != PARTITION_MAGIC)
        return fail(fault, UPD_MSG_PART_HEADER_RPAT_ERR, false,
                    "partition %d: magic_num 0x%08x is not PARTITION_MAGIC 0x%08x", index,
                    partition.magic_num, PARTITION_MAGIC);
    return pass(fault);
}

int rom_check_partition_header_checksum(const uint8_t *image, size_t image_len, uint64_t offset,
                                        const PartitionHeader &partition, int index,
                                        uint32_t *computed, RomFault *fault)
{
    uint32_t sum = 0;
    // The range summed here follows the header's own size field, so it can leave the image even
    // though the fixed 56 bytes lie inside.
    const bool in_image = header_checksum_compute(image, image_len, offset, &sum) == 0;
    if (in_image)
        *computed = sum;
    return rom_judge_partition_header_checksum(image_len, offset, partition, index, in_image, sum,
                                               fault);
}

int rom_judge_partition_header_checksum(size_t image_len, uint64_t offset,
                                        const PartitionHeader &partition, int index, bool in_image,
                                        uint32_t sum, RomFault *fault)
{
    if (!in_image) {
        // Just large enough: an 11-character index and a 10-digit size make 63 characters and the
        // NUL. Longer wording would be cut.
        char what[64];
        (void)snprintf(what, sizeof(what),
                       "partition %d header (partition_header_size %" PRIu32 ")", index,
                       partition.partition_header_size);
        return past_end(fault, UPD_MSG_PART_HEADER_CHECKSUM_ERR, what, offset,
                        ROM_HEADER_FIXED_BYTES + uint64_t{partition.partition_header_size},
                        image_len);
    }
    if (sum != partition.partition_header_checksum)
        return fail(fault, UPD_MSG_PART_HEADER_CHECKSUM_ERR, false,
                    "partition %d: partition_header_checksum 0x%08x, computed 0x%08x", index,
                    partition.partition_header_checksum, sum);
    return pass(fault);
}

int rom_check_partition_checksum(const uint8_t *image, size_t image_len,
                                 const PartitionHeader &partition, int index, uint32_t *computed,
                                 RomFault *fault)
{
    uint32_t sum = 0;
    // partition_offset counts from the start of the image, not from the partition's header.
    const bool in_image = range_checksum_compute(image, image_len, partition.partition_offset,
                                                 partition.partition_size, &sum) == 0;
    if (in_image)
        *computed = sum;
    return rom_judge_partition_checksum(image_len, partition, index, in_image, sum, fault);
}

int rom_judge_partition_checksum(size_t image_len, const PartitionHeader &partition, int index,
                                 bool in_image, uint32_t sum, RomFault *fault)
{
    if (!in_image) {
        // The longest text, with an 11-character index and two 10-digit numbers, takes 83
        // characters and the NUL.
        char what[96];
        (void)snprintf(what, sizeof(what),
                       "partition %d data (partition_offset %" PRIu32 ", partition_size %" PRIu32
                       ")",
                       index, partition.partition_offset, partition.partition_size);
        return past_end(fault, UPD_MSG_PART_CHECKSUM_ERR, what, partition.partition_offset,
                        partition.partition_size, image_len);
    }
    if (sum != partition.partition_checksum)
        return fail(fault, UPD_MSG_PART_CHECKSUM_ERR, false,
                    "partition %d: partition_checksum 0x%08x, computed 0x%08x", index,
                    partition.partition_checksum, sum);
    return pass(fault);
}

int rom_check_partition_kind(const PartitionHeader &partition, int index, RomFault *fault)
{
    // Special partitions leave first, whatever their partition_type. Of the rest, ids 14 to 254
    // fail on the id even if the type is wrong too, so the type is judged for ids 0 to 13 alone:
    // id 300 with type 7 passes, id 20 gives the id error, and id 3 with type 7 gives the type
    // error.
    if (partition.partition_id >= SPECIAL_PARTITION_ID_MIN)
        return pass(fault);
    if (partition.partition_id > FLASH_PARTITION_ID_MAX)
        return fail(fault, UPD_MSG_PARTITION_ID_ERROR, false,
                    "partition %d: partition_id %" PRIu32 " is neither 0..13 nor 255 and above",
                    index, partition.partition_id);
    if (partition.partition_type != PARTITION_TYPE_FLASH)
        return fail(fault, UPD_MSG_PARTITION_TYPE_ERROR, false,
                    "partition %d: flash partition with partition_type %" PRIu32, index,
                    partition.partition_type);
    return pass(fault);
}
