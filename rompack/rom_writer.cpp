#include "rompack/rom_writer.h"

#include <algorithm>
#include <cstring>

#include "aes/aes128.h"
#include "keys/rom_keys.h"

namespace {

// Offsets and sizes above this are written into the fields only; the layout
// keeps its regular shape so that a test can name absurd values cheaply.
constexpr uint32_t LAYOUT_SIZE_LIMIT = 1024;
constexpr uint64_t IMAGE_SIZE_LIMIT = UINT32_MAX;

size_t align4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

uint32_t rom_header_size_of(const RomPackageSpec &spec)
{
    return spec.rom_header_size.has_value() ? *spec.rom_header_size : ROM_HEADER_SIZE;
}

size_t header_slot_of(const RomPartitionSpec &part)
{
    if (part.partition_header_size.has_value() && *part.partition_header_size >= PARTITION_HEADER_SIZE &&
        *part.partition_header_size <= LAYOUT_SIZE_LIMIT)
        return ROM_HEADER_FIXED_BYTES + *part.partition_header_size;
    return PARTITION_HEADER_BYTES;
}

// XOR-32 of the part of [offset, offset + length) that lies in the image.
uint32_t clipped_checksum(const std::vector<uint8_t> &image, uint64_t offset, uint64_t length)
{
    if (offset >= image.size())
        return 0;
    const uint64_t avail = image.size() - offset;
    return xor32(image.data() + offset, static_cast<size_t>(length < avail ? length : avail));
}

// Where the reader takes the scrambled stream's words at 20, 52 and 48 from.
constexpr int MOVED_FROM[3][2] = {{20, 108}, {52, 112}, {48, 116}};
constexpr int SCRAMBLE_KEY_AT = 124;
// The scrambled range is rom_header_size - 36 bytes long.
constexpr uint32_t SCRAMBLE_SIZE_SLACK = 36;

// One candidate stored form of the plain header for a reader that rotates by
// k: the range as the reader must descramble it (d) is the plain range; the
// bytes at 108..119 that lie in it are overwritten after the reader's
// descrambling, so they are free to make the stored stream hold the same
// bytes at 20 and 108 (52 and 112, 48 and 116), which the reader takes as one
// word. Returns false when the plain bytes rule that out for this k.
bool stored_form(const uint8_t *plain, const uint8_t *inverse, int length, int k, uint8_t *stored)
{
    uint8_t d[ROM_HEADER_BYTES];
    bool free_byte[ROM_HEADER_BYTES] = {};
    memcpy(d, plain + SCRAMBLE_OFFSET, static_cast<size_t>(length));
    for (int i = 108; i < 120 && i - SCRAMBLE_OFFSET < length; ++i)
        free_byte[i - SCRAMBLE_OFFSET] = true;
    // The stream byte at range position j is inverse[d[(j - k) mod length]].
    auto source = [&](int offset) { return ((offset - SCRAMBLE_OFFSET - k) % length + length) % length; };
    for (const auto &move : MOVED_FROM) {
        for (int b = 0; b < 4; ++b) {
            if (move[1] + b - SCRAMBLE_OFFSET >= length)
                continue;
            const int x = source(move[0] + b);
            const int y = source(move[1] + b);
            if (free_byte[y]) {
                d[y] = d[x];
                free_byte[y] = false;
            } else if (free_byte[x]) {
                d[x] = d[y];
                free_byte[x] = false;
            } else if (d[x] != d[y]) {
                return false;
            }
        }
    }
    memcpy(stored, plain, ROM_HEADER_BYTES);
    uint8_t *stream = stored + SCRAMBLE_OFFSET;
    for (int j = 0; j < length; ++j)
        stream[j] = inverse[d[((j - k) % length + length) % length]];
    for (const auto &move : MOVED_FROM)
        memcpy(stored + move[1], stored + move[0], 4);
    for (const auto &move : MOVED_FROM)
        memcpy(stored + move[0], plain + move[0], 4);
    return true;
}

// Scrambling and the moved words, the inverse of the reader's descrambling
// of the rom_header_size - 36 bytes from offset 12: the stored stream is the
// plain range rotated right by the reader's rotation and substituted by the
// inverse table; its words at 20, 52 and 48 are stored at 108, 112 and 116,
// the plain words stay at 20, 48 and 52. From rom_header_size 149 the range
// holds the key byte 124, which bounds the reader's rotation while it
// rotates: every rotation is tried, and a stored form counts only when the
// reader's own descrambling turns it back into the plain header. Returns
// false (header unchanged) when no stored form does.
bool scramble_header(uint8_t *header, const uint8_t *table, uint32_t header_size)
{
    uint8_t inverse[256];
    for (int b = 0; b < 256; ++b)
        inverse[table[b]] = static_cast<uint8_t>(b);
    const int length = static_cast<int>(header_size - SCRAMBLE_SIZE_SLACK);
    const int first = header[SCRAMBLE_KEY_AT] % length;  // the rotation while 124 is outside
    uint8_t stored[ROM_HEADER_BYTES];
    uint8_t check[ROM_HEADER_BYTES];
    for (int i = 0; i < length; ++i) {
        const int k = (first + i) % length;
        if (!stored_form(header, inverse, length, k, stored))
            continue;
        memcpy(check, stored, sizeof(check));
        if (rom_header_descramble(check, table) == 0 && memcmp(check, header, sizeof(check)) == 0) {
            memcpy(header, stored, sizeof(stored));
            return true;
        }
    }
    return false;
}

}  // namespace

const RomKeys &rom_built_in_keys()
{
    static const RomKeys keys = [] {
        RomKeys k{};
        memcpy(k.partition_head_key, PARTITION_HEAD_KEY, sizeof(k.partition_head_key));
        memcpy(k.partition_head_iv, PARTITION_HEAD_IV, sizeof(k.partition_head_iv));
        memcpy(k.header_subst_table, header_subst_table, sizeof(k.header_subst_table));
        return k;
    }();
    return keys;
}

bool rom_head_encrypted(uint32_t package_encrypt_type, uint32_t partition_id, uint32_t partition_type,
                        uint64_t data_size)
{
    if (package_encrypt_type != 1 || data_size < PARTITION_HEAD_SIZE)
        return false;
    if (partition_id < SPECIAL_PARTITION_ID_MIN)
        return true;
    return partition_type == PARTITION_TYPE_CONFIG_MODIFY;
}

int rom_build(const RomPackageSpec &spec, const RomKeys &keys, std::vector<uint8_t> *image,
              RomLayout *layout, const RomMutateHook &mutate)
{
    if (image == nullptr || spec.partitions.size() > static_cast<size_t>(ROM_MAX_PARTITIONS))
        return -1;

    // The layout: headers follow the ROM header, data the headers.
    RomLayout lay{};
    const uint32_t header_size = rom_header_size_of(spec);
    lay.partition_headers_offset =
        ROM_HEADER_FIXED_BYTES + (header_size <= LAYOUT_SIZE_LIMIT ? header_size : ROM_HEADER_SIZE);
    lay.partition_count = spec.partitions.size();
    uint64_t at = lay.partition_headers_offset;
    for (size_t k = 0; k < lay.partition_count; ++k) {
        lay.header_offset[k] = static_cast<size_t>(at);
        at += header_slot_of(spec.partitions[k]);
    }
    for (size_t k = 0; k < lay.partition_count; ++k) {
        at = align4(static_cast<size_t>(at));
        lay.data_offset[k] = static_cast<size_t>(at);
        lay.data_size[k] = spec.partitions[k].data.size();
        at += lay.data_size[k];
        if (at > IMAGE_SIZE_LIMIT)
            return -1;
    }
    size_t headers_end = lay.partition_count > 0
                             ? lay.header_offset[lay.partition_count - 1] +
                                   header_slot_of(spec.partitions[lay.partition_count - 1])
                             : lay.partition_headers_offset;
    // The readers copy 140 header bytes whatever rom_header_size says: a
    // short header with little behind it is padded with zero bytes.
    if (header_size <= ROM_HEADER_SIZE_MAX)
        headers_end = std::max(headers_end, static_cast<size_t>(rom_header_bytes_needed(header_size)));
    lay.image_size = static_cast<size_t>(at) > headers_end ? static_cast<size_t>(at) : headers_end;

    std::vector<uint8_t> out(lay.image_size, 0);

    // Data first (heads encrypted), then each header up to its data checksum.
    for (size_t k = 0; k < lay.partition_count; ++k) {
        const RomPartitionSpec &part = spec.partitions[k];
        uint8_t *data = out.data() + lay.data_offset[k];
        if (!part.data.empty())
            memcpy(data, part.data.data(), part.data.size());
        if (rom_head_encrypted(spec.encrypt_type, part.partition_id, part.partition_type,
                               part.data.size())) {
            AesContext ctx;
            aes128_init_with_iv(&ctx, reinterpret_cast<const uint8_t *>(keys.partition_head_key),
                                keys.partition_head_iv);
            aes128_cbc_encrypt(&ctx, data, PARTITION_HEAD_SIZE);
        }
        PartitionHeader h{};
        h.magic_num = part.magic_num.value_or(PARTITION_MAGIC);
        h.partition_header_size = part.partition_header_size.value_or(PARTITION_HEADER_SIZE);
        h.partition_type = part.partition_type;
        h.process_type = part.process_type;
        h.partition_data_type = part.partition_data_type;
        h.partition_id = part.partition_id;
        memcpy(h.partition_version, part.partition_version, sizeof(h.partition_version));
        h.partition_size = part.partition_size.value_or(static_cast<uint32_t>(part.data.size()));
        h.partition_offset = part.partition_offset.value_or(static_cast<uint32_t>(lay.data_offset[k]));
        h.partition_checksum = part.partition_checksum.has_value()
                                   ? *part.partition_checksum
                                   : clipped_checksum(out, h.partition_offset, h.partition_size);
        partition_header_encode(h, out.data() + lay.header_offset[k]);
    }

    if (mutate)
        mutate(out, lay);

    for (size_t k = 0; k < lay.partition_count; ++k) {
        const RomPartitionSpec &part = spec.partitions[k];
        uint8_t *header = out.data() + lay.header_offset[k];
        uint32_t checksum = 0;
        if (part.partition_header_checksum.has_value())
            checksum = *part.partition_header_checksum;
        else if (header_checksum_compute(out.data(), out.size(), lay.header_offset[k], &checksum) != 0)
            checksum = clipped_checksum(out, lay.header_offset[k] + ROM_HEADER_FIXED_BYTES,
                                        static_cast<uint64_t>(le32_load(header + 4) / 4) * 4);
        le32_store(header + 8, checksum);
    }

    // The ROM checksum over everything after the ROM header.
    RomHeader p{};
    p.rom_size = spec.rom_size.value_or(
        static_cast<uint32_t>(out.size() > lay.partition_headers_offset
                                  ? out.size() - lay.partition_headers_offset
                                  : 0));
    p.rom_checksum = spec.rom_checksum.has_value()
                         ? *spec.rom_checksum
                         : clipped_checksum(out, lay.partition_headers_offset, p.rom_size);

    // The plain header.
    p.magic_num = spec.magic_num.value_or(ROM_MAGIC);
    p.rom_header_size = header_size;
    p.rom_type = spec.rom_type;
    p.process_type = spec.process_type;
    p.partition_num = spec.partition_num.value_or(static_cast<uint32_t>(lay.partition_count));
    p.device_id = spec.device_id;
    p.oem_id = spec.oem_id;
    memcpy(p.rom_version, spec.rom_version, sizeof(p.rom_version));
    memcpy(p.mid_version, spec.mid_version, sizeof(p.mid_version));
    p.sw_protect = spec.sw_protect;
    p.compat_flags = spec.compat_flags;
    p.tail_magic = spec.tail_magic.value_or(ROM_MAGIC);
    p.moved_word_20 = p.partition_num;
    p.moved_word_52 = p.rom_checksum;
    p.moved_word_48 = p.rom_size;
    p.encrypt_type = spec.encrypt_type;
    memcpy(p.scramble_key, spec.scramble_key, sizeof(p.scramble_key));
    uint8_t header[ROM_HEADER_BYTES];
    rom_header_encode(p, header);

    // Scrambling and the moved words, then the header goes in front of the partition headers
    // (a header shorter than 140 bytes gives way to them).
    if (header_size > ROM_HEADER_SIZE_PLAIN_MAX && header_size <= ROM_HEADER_SIZE_MAX) {
        if (!scramble_header(header, keys.header_subst_table, header_size))
            return -1;
    } else if (header_size > ROM_HEADER_SIZE_MAX) {
        // A size the readers refuse: only the field is wrong, the range
        // scrambled is that of the current layout.
        le32_store(header + 4, ROM_HEADER_SIZE);
        if (!scramble_header(header, keys.header_subst_table, ROM_HEADER_SIZE))
            return -1;
        le32_store(header + 4, header_size);
    }
    const size_t header_bytes = lay.partition_headers_offset < sizeof(header)
                                    ? lay.partition_headers_offset
                                    : sizeof(header);
    memcpy(out.data(), header, header_bytes);

    // The header checksum over the stored words, last.
    uint32_t checksum = 0;
    if (spec.rom_header_checksum.has_value())
        checksum = *spec.rom_header_checksum;
    else if (header_checksum_compute(out.data(), out.size(), 0, &checksum) != 0)
        checksum = clipped_checksum(out, ROM_HEADER_FIXED_BYTES,
                                    static_cast<uint64_t>(header_size / 4) * 4);
    le32_store(out.data() + 8, checksum);

    image->swap(out);
    if (layout != nullptr)
        *layout = lay;
    return 0;
}

int rom_build(const RomPackageSpec &spec, std::vector<uint8_t> *image, RomLayout *layout,
              const RomMutateHook &mutate)
{
    return rom_build(spec, rom_built_in_keys(), image, layout, mutate);
}
