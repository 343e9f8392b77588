// The package writer against the reader: a package built from fuzzed fields
// (and any rom_header_size that the readers take) reads back with every
// field of its header, checksum and (decrypted) data unchanged, and
// rompack's analysis finds it good.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aes/aes128.h"
#include "inspect.h"
#include "rompack/rom_format.h"
#include "rompack/rom_writer.h"

namespace
{

constexpr size_t PARTITION_DATA_MAX = 2100;  // past the 1024-byte encrypted head
// Length that check_reads_back decrypts at the start of an encrypted partition; the bytes behind
// it are compared as they are stored.
constexpr size_t HEAD_SIZE = 1024;

void fill_version(FuzzedDataProvider &in, uint32_t *version)
{
    for (int i = 0; i < VERSION_WORDS; ++i)
        version[i] = in.ConsumeIntegral<uint32_t>();
}

// The order of the Consume calls is the input format, so moving one gives existing inputs another
// meaning. process_type, partition_data_type and the version may take any value: the package must
// still be found good.
RomPartitionSpec fuzzed_partition(FuzzedDataProvider &in)
{
    RomPartitionSpec p;
    // A valid kind: a flash partition 0..13 of type 0, or a special one from 255 of any type.
    if (in.ConsumeBool()) {
        p.partition_id = in.ConsumeIntegralInRange<uint32_t>(0, FLASH_PARTITION_ID_MAX);
        p.partition_type = PARTITION_TYPE_FLASH;
    } else {
        p.partition_id = in.ConsumeIntegralInRange<uint32_t>(SPECIAL_PARTITION_ID_MIN, 0xFFFFFFFF);
        p.partition_type = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    }
    p.process_type = in.ConsumeIntegral<uint32_t>();
    p.partition_data_type = in.ConsumeIntegral<uint32_t>();
    fill_version(in, p.partition_version);
    // Left unset in the other case, which makes the writer use its default; check_reads_back then
    // expects PARTITION_HEADER_SIZE.
    if (in.ConsumeBool())
        p.partition_header_size = in.ConsumeIntegralInRange<uint32_t>(PARTITION_HEADER_SIZE, 128);
    const size_t size = in.ConsumeIntegralInRange<size_t>(0, PARTITION_DATA_MAX);
    // Near the end of the input this returns fewer bytes than asked for, so later checks go by
    // data.size(), not by the size drawn here.
    p.data = in.ConsumeBytes<uint8_t>(size);
    return p;
}

// Whether the header word at offset lies inside the header's own bytes (12 +
// rom_header_size); a shorter header than 140 bytes gives way to the
// partition headers behind it, whose bytes the readers then see there.
bool inside_header(uint32_t header_size, uint64_t offset)
{
    // The whole word must fit: tail_magic at 104 counts from rom_header_size 96, since 104 + 4 =
    // 12 + 96. The sum is 64-bit, so a large size cannot wrap.
    return offset + 4 <= ROM_HEADER_FIXED_BYTES + static_cast<uint64_t>(header_size);
}

// Reads the image back in the order of a reader: the header, its two checksums, then each
// partition's header, checksums and data. Any difference from spec or layout aborts, which the
// fuzzer reports as a crash.
void check_reads_back(const std::vector<uint8_t> &image, const RomLayout &layout,
                      const RomPackageSpec &spec, const RomKeys &keys)
{
    RomHeader h;
    if (rom_header_read(image.data(), image.size(), &h, keys.header_subst_table) != 0)
        abort();
    const uint32_t size = spec.rom_header_size.value_or(ROM_HEADER_SIZE);
    auto same_word = [&](uint64_t offset, uint32_t got, uint32_t want) {
        return !inside_header(size, offset) || got == want;
    };
    // Each word is judged by itself, so a header that ends inside a version still has its first
    // words compared. With rom_header_size 28 the header ends at 40, and of rom_version only the
    // words at 32 and 36 count.
    auto same_version = [&](uint64_t offset, const uint32_t *got, const uint32_t *want) {
        for (int i = 0; i < VERSION_WORDS; ++i)
            if (!same_word(offset + 4 * static_cast<uint64_t>(i), got[i], want[i]))
                return false;
        return true;
    };
    bool key_same = true;
    // The key is compared byte by byte for the same reason: with rom_header_size 120 the header
    // ends at 132, so key bytes 0 to 7 count and the later ones are passed over.
    for (int i = 0; i < SCRAMBLE_KEY_SIZE; ++i)
        key_same = key_same && (124 + static_cast<uint64_t>(i) >= ROM_HEADER_FIXED_BYTES + size ||
                                h.scramble_key[i] == spec.scramble_key[i]);
    // The magic and the size are compared without a range test because they lie in the fixed bytes
    // that even rom_header_size 0 leaves. The moved words are compared with the fields read from
    // 20, 52 and 48; these lie in front of their copies, so a copy inside the header implies that
    // its original is too.
    const bool header_same =
        h.magic_num == ROM_MAGIC && h.rom_header_size == size &&
        same_word(12, h.rom_type, spec.rom_type) && same_word(16, h.process_type, spec.process_type) &&
        same_word(20, h.partition_num, static_cast<uint32_t>(spec.partitions.size())) &&
        same_word(24, h.device_id, spec.device_id) && same_word(28, h.oem_id, spec.oem_id) &&
        same_version(32, h.rom_version, spec.rom_version) &&
        same_version(60, h.mid_version, spec.mid_version) &&
        same_word(76, h.sw_protect, spec.sw_protect) &&
        same_word(80, h.compat_flags, spec.compat_flags) &&
        same_word(104, h.tail_magic, ROM_MAGIC) &&
        same_word(108, h.moved_word_20, h.partition_num) &&
        same_word(112, h.moved_word_52, h.rom_checksum) &&
        same_word(116, h.moved_word_48, h.rom_size) &&
        same_word(120, h.encrypt_type, spec.encrypt_type) && key_same;
    if (!header_same)
        abort();
    uint32_t sum = 0;
    if (header_checksum_compute(image.data(), image.size(), 0, &sum) != 0 ||
        sum != h.rom_header_checksum)
        abort();
    // rom_size and rom_checksum are the header's own from rom_header_size 44.
    if (inside_header(size, 52) &&
        (range_checksum_compute(image.data(), image.size(), layout.partition_headers_offset,
                                h.rom_size, &sum) != 0 ||
         sum != h.rom_checksum))
        abort();

    for (size_t k = 0; k < spec.partitions.size(); ++k) {
        const RomPartitionSpec &want = spec.partitions[k];
        PartitionHeader p;
        if (partition_header_read(image.data(), image.size(), layout.header_offset[k], &p) != 0)
            abort();
        const bool same =
            p.magic_num == PARTITION_MAGIC &&
            p.partition_header_size == want.partition_header_size.value_or(PARTITION_HEADER_SIZE) &&
            p.partition_type == want.partition_type && p.process_type == want.process_type &&
            p.partition_data_type == want.partition_data_type &&
            p.partition_id == want.partition_id &&
            memcmp(p.partition_version, want.partition_version, sizeof(p.partition_version)) == 0 &&
            p.partition_size == want.data.size() && p.partition_offset == layout.data_offset[k];
        if (!same)
            abort();
        // The same function serves both header kinds; only the start offset differs, 0 for the
        // package header and header_offset[k] here.
        if (header_checksum_compute(image.data(), image.size(), layout.header_offset[k], &sum) !=
                0 ||
            sum != p.partition_header_checksum)
            abort();
        // Taken over the stored bytes, so for an encrypted partition it covers the ciphertext and
        // must come before the decryption. Its success also shows that the range lies inside the
        // image, which the iterators below rely on.
        if (range_checksum_compute(image.data(), image.size(), p.partition_offset, p.partition_size,
                                   &sum) != 0 ||
            sum != p.partition_checksum)
            abort();
        // A copy, because the decryption works in place and the caller still has the untouched
        // image analysed afterwards.
        std::vector<uint8_t> data(image.begin() + p.partition_offset,
                                  image.begin() + p.partition_offset + p.partition_size);
        if (rom_head_encrypted(spec.encrypt_type, p.partition_id, p.partition_type,
                               p.partition_size)) {
            // Set up anew for each partition, since every encrypted head starts its CBC chain from
            // the same IV.
            AesContext ctx;
            aes128_init_with_iv(&ctx, reinterpret_cast<const uint8_t *>(keys.partition_head_key),
                                keys.partition_head_iv);
            aes128_cbc_decrypt(&ctx, data.data(), HEAD_SIZE);
        }
        if (data != want.data)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    RomPackageSpec spec;
    spec.rom_type = in.ConsumeIntegral<uint32_t>();
    spec.process_type = in.ConsumeIntegral<uint32_t>();
    // A random word would hardly ever hit HW_DEVICE_ID. A foreign id is no fault here: the
    // analysis must find the package good with either.
    spec.device_id = in.ConsumeBool() ? HW_DEVICE_ID : in.ConsumeIntegral<uint32_t>();
    spec.oem_id = in.ConsumeIntegral<uint32_t>();
    fill_version(in, spec.rom_version);
    fill_version(in, spec.mid_version);
    spec.sw_protect = in.ConsumeIntegral<uint32_t>();
    spec.compat_flags = in.ConsumeIntegral<uint32_t>();
    spec.encrypt_type = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint32_t>();
    for (uint8_t &b : spec.scramble_key)
        b = in.ConsumeIntegral<uint8_t>();
    const int count = in.ConsumeIntegralInRange<int>(0, ROM_MAX_PARTITIONS);
    // Stops once the input is used up; otherwise the rest would be filled with identical empty
    // partitions of id SPECIAL_PARTITION_ID_MIN and type 0, as an exhausted provider returns the
    // lowest value.
    for (int k = 0; k < count && in.remaining_bytes() > 0; ++k)
        spec.partitions.push_back(fuzzed_partition(in));

    // Last, so that the seeds of the current layout keep their meaning: any
    // size that the readers take.
    if (in.ConsumeBool())
        spec.rom_header_size = in.ConsumeIntegralInRange<uint32_t>(0, ROM_HEADER_SIZE_MAX);
    const uint32_t header_size = spec.rom_header_size.value_or(ROM_HEADER_SIZE);

    const RomKeys &keys = rom_built_in_keys();
    std::vector<uint8_t> image;
    RomLayout layout;
    if (rom_build(spec, keys, &image, &layout) != 0) {
        // Refused only where a rotating key byte leaves no stored form.
        const bool may_refuse = header_size >= 133 && spec.scramble_key[0] % (header_size - 36) != 0;
        if (!may_refuse || !image.empty())
            abort();
        return 0;
    }
    // Even with rom_header_size 0 the image must hold ROM_HEADER_BYTES.
    if (layout.image_size != image.size() || layout.partition_count != spec.partitions.size() ||
        image.size() < static_cast<size_t>(ROM_HEADER_BYTES))
        abort();
    check_reads_back(image, layout, spec, keys);
    // From 112 the header holds every field that the verification reads;
    // the keys are looked at in a scrambled header only.
    if (header_size >= 112) {
        // encrypt_type, at 120, ends at 124 = 12 + 112, hence the limit. Shorter headers are
        // covered by check_reads_back alone.
        const PackageInfo info = inspect_package(image, &keys);
        if (info.verdict.code != 0 || (header_size > ROM_HEADER_SIZE_PLAIN_MAX && !info.keys_match))
            abort();
    }
    return 0;
}
