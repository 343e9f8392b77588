/*
 * Builds packages with rom_build and reads them back with the reader functions, comparing each
 * field, checksum and data block with the RomPackageSpec that described them. A spec goes in, and
 * an image and a RomLayout of offsets come out; the tests then recompute the sums from the image
 * bytes. The parameterised suites cover well-formed packages and packages with one field replaced,
 * while single tests cover header sizes, custom keys, refusals and the hook that edits an image
 * during the build. Data comes from fixed seeds, so the packages are the same on each run.
 */
#include "rompack/rom_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "aes/aes128.h"
#include "rompack/rom_format.h"
#include "keys/rom_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Only the low 8 bits of each number are kept, and n of 0 gives an empty vector.
Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Derives the descriptive fields from the seed, so partitions with different seeds differ in their
// headers as well as in their data. Sizes, offsets and checksums are not set here, which leaves
// them for rom_build to work out.
RomPartitionSpec partition(uint32_t id, uint32_t type, size_t size, unsigned seed)
{
    RomPartitionSpec p;
    p.partition_id = id;
    p.partition_type = type;
    p.process_type = seed % 2;
    p.partition_data_type = seed;
    p.partition_version[0] = 1;
    p.partition_version[1] = seed;
    p.partition_version[2] = 0xFFFFFFFF;
    p.partition_version[3] = 21;
    p.data = random_bytes(size, seed);
    return p;
}

// Fills the package fields with mostly distinct values, so that two swapped fields show up on
// reading back. key0 becomes the scramble key byte that sets the header's rotation. device_id
// keeps its default, which the mutation tests expect to be HW_DEVICE_ID.
RomPackageSpec package(std::vector<RomPartitionSpec> parts, uint32_t encrypt, uint8_t key0)
{
    RomPackageSpec s;
    s.rom_type = 0x11;
    s.process_type = 0;
    s.oem_id = 0x0E;
    s.rom_version[0] = 2;
    s.rom_version[1] = 3;
    s.rom_version[2] = 4;
    s.rom_version[3] = 5;
    s.mid_version[0] = 9;
    s.mid_version[3] = 0xFFFFFFFE;
    s.sw_protect = 0x5A;
    s.compat_flags = 0x20;
    s.encrypt_type = encrypt;
    s.scramble_key[0] = key0;
    s.scramble_key[1] = 0xEE;
    s.partitions = std::move(parts);
    return s;
}

uint32_t stored_word(const Bytes &image, size_t offset)
{
    return le32_load(image.data() + offset);
}

// Reads a package the way the verification does and checks that every field,
// checksum and (decrypted) data equals what the package description asked for.
void expect_reads_back(const Bytes &image, const RomPackageSpec &spec, const RomKeys &keys)
{
    RomHeader h;
    // The table must be the one the package was built with. The read itself does not notice a
    // wrong table; the field comparisons below do.
    ASSERT_EQ(rom_header_read(image.data(), image.size(), &h, keys.header_subst_table), 0);
    EXPECT_EQ(h.magic_num, ROM_MAGIC);
    EXPECT_EQ(h.rom_header_size, ROM_HEADER_SIZE);
    EXPECT_EQ(h.rom_type, spec.rom_type);
    EXPECT_EQ(h.process_type, spec.process_type);
    EXPECT_EQ(h.partition_num, spec.partitions.size());
    EXPECT_EQ(h.device_id, spec.device_id);
    EXPECT_EQ(h.oem_id, spec.oem_id);
    EXPECT_EQ(memcmp(h.rom_version, spec.rom_version, sizeof(h.rom_version)), 0);
    EXPECT_EQ(memcmp(h.mid_version, spec.mid_version, sizeof(h.mid_version)), 0);
    EXPECT_EQ(h.sw_protect, spec.sw_protect);
    EXPECT_EQ(h.compat_flags, spec.compat_flags);
    EXPECT_EQ(h.tail_magic, ROM_MAGIC);
    // The header carries these three values twice. The copies agree with their fields only if the
    // scrambling was undone correctly, so this tests the substitution and rotation as well as the
    // writer.
    EXPECT_EQ(h.moved_word_20, h.partition_num);
    EXPECT_EQ(h.moved_word_52, h.rom_checksum);
    EXPECT_EQ(h.moved_word_48, h.rom_size);
    EXPECT_EQ(h.encrypt_type, spec.encrypt_type);
    EXPECT_EQ(memcmp(h.scramble_key, spec.scramble_key, SCRAMBLE_KEY_SIZE), 0);

    uint32_t sum = 0;
    // The sum is taken over the image bytes as stored, still scrambled, and not over the decoded
    // fields in h.
    ASSERT_EQ(header_checksum_compute(image.data(), image.size(), 0, &sum), 0);
    EXPECT_EQ(sum, h.rom_header_checksum);
    // rom_size counts everything behind the 140 header bytes, partition headers as well as data,
    // and the ROM checksum covers that same range.
    EXPECT_EQ(h.rom_size, image.size() - ROM_HEADER_BYTES);
    ASSERT_EQ(range_checksum_compute(image.data(), image.size(), ROM_HEADER_BYTES, h.rom_size, &sum), 0);
    EXPECT_EQ(sum, h.rom_checksum);

    // Partition headers stand one behind another, so each one's own size leads to the next: 12
    // bytes plus partition_header_size. A wrong size in one header would make the magic check of
    // the next one fail.
    uint64_t at = ROM_HEADER_BYTES;
    for (size_t k = 0; k < spec.partitions.size(); ++k) {
        SCOPED_TRACE("partition " + std::to_string(k));
        const RomPartitionSpec &want = spec.partitions[k];
        PartitionHeader p;
        ASSERT_EQ(partition_header_read(image.data(), image.size(), at, &p), 0);
        EXPECT_EQ(p.magic_num, PARTITION_MAGIC);
        EXPECT_EQ(p.partition_header_size, PARTITION_HEADER_SIZE);
        ASSERT_EQ(header_checksum_compute(image.data(), image.size(), at, &sum), 0);
        EXPECT_EQ(sum, p.partition_header_checksum);
        EXPECT_EQ(p.partition_type, want.partition_type);
        EXPECT_EQ(p.process_type, want.process_type);
        EXPECT_EQ(p.partition_data_type, want.partition_data_type);
        EXPECT_EQ(p.partition_id, want.partition_id);
        EXPECT_EQ(memcmp(p.partition_version, want.partition_version, sizeof(p.partition_version)), 0);
        EXPECT_EQ(p.partition_size, want.data.size());
        EXPECT_EQ(p.partition_offset % 4, 0u);
        // The partition checksum covers the data as stored, so for an encrypted partition it must
        // be compared before the decryption below.
        ASSERT_EQ(range_checksum_compute(image.data(), image.size(), p.partition_offset, p.partition_size,
                                         &sum),
                  0);
        EXPECT_EQ(sum, p.partition_checksum);

        // A copy, so that decrypting in place leaves the image intact for the checksums of later
        // partitions.
        Bytes data(image.begin() + p.partition_offset,
                   image.begin() + p.partition_offset + p.partition_size);
        // Encryption needs encrypt_type 1, at least 1024 bytes of data, and either an id up to 254
        // or type 3. For example, id 13 with 1500 bytes is encrypted, id 256 of type 7 with 2000
        // bytes stays plain because of its id and type, and 1023 bytes stay plain whatever the id.
        const bool encrypted = spec.encrypt_type == 1 && data.size() >= 1024 &&
                               (want.partition_id <= 254 || want.partition_type == 3);
        if (encrypted) {
            EXPECT_NE(data, want.data);
            AesContext ctx;
            aes128_init_with_iv(&ctx, reinterpret_cast<const uint8_t *>(keys.partition_head_key),
                                keys.partition_head_iv);
            // Only the head is decrypted, with a new context so that each partition starts from
            // the same IV. The comparison of the whole data then also proves that the bytes behind
            // the head were stored unchanged.
            aes128_cbc_decrypt(&ctx, data.data(), PARTITION_HEAD_SIZE);
        }
        EXPECT_EQ(data, want.data);
        at += 12 + p.partition_header_size;
    }
}

// The name becomes part of the test's name, so it must be unique within the list and hold only
// letters, digits and underscores. key0 goes into the first scramble key byte.
struct AgreementCase {
    const char *name;
    std::vector<RomPartitionSpec> parts;
    uint32_t encrypt;
    uint8_t key0;
};

std::vector<AgreementCase> agreement_cases()
{
    std::vector<RomPartitionSpec> fourteen;
    // The lengths lie around the two limits that matter: the 4-byte alignment of data offsets, and
    // the 1024 bytes from which a head is encrypted.
    const size_t sizes[14] = {0, 1, 2, 3, 4, 5, 7, 1023, 1024, 1025, 1027, 4096, 3, 2049};
    for (uint32_t k = 0; k < 12; ++k)
        fourteen.push_back(partition(k, PARTITION_TYPE_FLASH, sizes[k], 100 + k));
    // These two ids lie above 254 and both partitions are over 1024 bytes long, so the type alone
    // decides whether their heads are encrypted. They also bring the count to fourteen, the most a
    // package may hold.
    fourteen.push_back(partition(255, PARTITION_TYPE_UPGRADER_TOOL, 2048, 200));
    fourteen.push_back(partition(0xFFFFFFFF, PARTITION_TYPE_CONFIG_MODIFY, sizes[13], 201));
    // The normal header has 92 scrambled bytes, offsets 12 to 103, and the key byte rotates them
    // modulo 92. So 0, 92 and 184 give no rotation, 91 stops one byte short of a full turn, and
    // 255 rotates by 71.
    return {
        {"Empty", {}, 0, 17},
        {"OneFlashPlain", {partition(3, PARTITION_TYPE_FLASH, 1000, 1)}, 0, 1},
        {"OneFlashEncrypted", {partition(13, PARTITION_TYPE_FLASH, 1500, 2)}, 1, 91},
        {"FourteenEncrypted", fourteen, 1, 0},
        {"FourteenPlain", fourteen, 0, 255},
        {"KeyByte92", {partition(0, 0, 64, 3)}, 1, 92},
        {"KeyByte184", {partition(0, 0, 64, 3)}, 1, 184},
        {"SpecialOnly",
         {partition(300, PARTITION_TYPE_CONFIG_MODIFY, 1023, 4), partition(256, 7, 2000, 5),
          partition(256, PARTITION_TYPE_UPGRADER_TOOL, 5000, 6)},
         1,
         50},
    };
}

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const AgreementCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriterReaderAgreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(WriterReaderAgreement, EveryChecksumPassesAndHeaderDescramblesToPlain)
{
    const RomPackageSpec spec = package(GetParam().parts, GetParam().encrypt, GetParam().key0);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    EXPECT_EQ(layout.image_size, image.size());
    EXPECT_EQ(layout.partition_count, spec.partitions.size());
    expect_reads_back(image, spec, rom_built_in_keys());

    // A second build must give identical bytes. Padding left unset, or state kept between calls,
    // could make the two images differ.
    Bytes again;
    ASSERT_EQ(rom_build(spec, &again), 0);
    EXPECT_EQ(again, image);
}

INSTANTIATE_TEST_SUITE_P(Packages, WriterReaderAgreement, ::testing::ValuesIn(agreement_cases()),
                         [](const ::testing::TestParamInfo<AgreementCase> &p) { return std::string(p.param.name); });

// Every rom_header_size the readers take, 0..164, with and without
// partitions and for key bytes of every kind: the writer either refuses the package
// or builds one of at least the 140 bytes the readers copy, in which every
// field that lies inside the header's 12 + rom_header_size bytes reads back
// as described (a shorter header gives way to the partition headers behind
// it), with good header and ROM checksums. Above 127 the reader descrambles
// rom_header_size - 36 bytes. Up to 132 every key byte has a stored form;
// from 133 the range holds the words that the reader takes from 108..119,
// and from 149 the key byte that bounds its rotation, so only some key
// bytes have one, always those that give no rotation.
TEST(RomWriter, EveryHeaderSizeTheReadersTakeReadsBackOrIsRefused)
{
    int built = 0, refused = 0;
    for (uint32_t size = 0; size <= ROM_HEADER_SIZE_MAX; ++size) {
        std::vector<int> keys = {0, 1, 7, 33, 91, 92, 97, 127, 200, 255};
        // At size 133 this adds 97, and at 164 it adds 128, which still fits in a byte. These
        // sizes thus have at least one key byte besides 0 for which the writer may not refuse.
        if (size > ROM_HEADER_SIZE_PLAIN_MAX)
            keys.push_back(static_cast<int>(size - 36));  // a whole turn: no rotation
        for (int key0 : keys) {
            for (bool with_partitions : {false, true}) {
                SCOPED_TRACE("rom_header_size " + std::to_string(size) + ", key byte " +
                             std::to_string(key0) + (with_partitions ? ", two partitions" : ""));
                std::vector<RomPartitionSpec> parts;
                if (with_partitions)
                    parts = {partition(2, PARTITION_TYPE_FLASH, 3, 7),
                             partition(3, PARTITION_TYPE_FLASH, 1100, 8)};
                RomPackageSpec spec = package(parts, 1, static_cast<uint8_t>(key0));
                spec.rom_header_size = size;
                Bytes image;
                RomLayout lay;
                const int rc = rom_build(spec, &image, &lay);
                // The size test must come first: it keeps size - 36 from being a zero divisor at
                // size 36 and from wrapping below that. At size 133 the range is 97 bytes, so key
                // byte 200 rotates by 6 and key byte 97 does not rotate.
                const bool rotates = size > ROM_HEADER_SIZE_PLAIN_MAX && key0 % (size - 36) != 0;
                // A refusal is accepted only for a rotated header of size 133 or more. A rotated
                // header that does get built goes through all the checks below, and any other
                // refusal fails at the ASSERT_EQ on rc.
                if (rc == -1 && size >= 133 && rotates) {
                    EXPECT_TRUE(image.empty());
                    ++refused;
                    continue;
                }
                ASSERT_EQ(rc, 0);
                ++built;
                ASSERT_GE(image.size(), static_cast<size_t>(ROM_HEADER_BYTES));
                EXPECT_EQ(lay.partition_headers_offset, 12 + size);

                RomHeader got;
                ASSERT_EQ(rom_header_read(image.data(), image.size(), &got), 0);
                // Starting from a copy of what was read makes the fields not set below equal by
                // definition. Those are the sizes and checksums, which are tested against the
                // image further down. The moved words are set from got, so they test that each
                // copy agrees with its field.
                RomHeader want = got;
                want.magic_num = ROM_MAGIC;
                want.rom_header_size = size;
                want.rom_type = spec.rom_type;
                want.process_type = spec.process_type;
                want.partition_num = static_cast<uint32_t>(parts.size());
                want.device_id = spec.device_id;
                want.oem_id = spec.oem_id;
                memcpy(want.rom_version, spec.rom_version, sizeof(want.rom_version));
                memcpy(want.mid_version, spec.mid_version, sizeof(want.mid_version));
                want.sw_protect = spec.sw_protect;
                want.compat_flags = spec.compat_flags;
                want.tail_magic = ROM_MAGIC;
                want.moved_word_20 = want.partition_num;
                want.moved_word_52 = got.rom_checksum;
                want.moved_word_48 = got.rom_size;
                want.encrypt_type = spec.encrypt_type;
                memcpy(want.scramble_key, spec.scramble_key, sizeof(want.scramble_key));
                uint8_t got_bytes[ROM_HEADER_BYTES], want_bytes[ROM_HEADER_BYTES];
                // Encoding both headers back to bytes lets the comparison stop at any word, which
                // a comparison field by field could not do for a header cut short.
                rom_header_encode(got, got_bytes);
                rom_header_encode(want, want_bytes);
                // Rounds down to whole words that lie inside the header. Size 3 gives 15 bytes and
                // so compares 12; size 128 gives 140; size 164 is capped at 140 as well.
                const size_t inside = std::min<size_t>(ROM_HEADER_BYTES, 12 + size) / 4 * 4;
                for (size_t at = 0; at < inside; at += 4)
                    ASSERT_EQ(le32_load(got_bytes + at), le32_load(want_bytes + at))
                        << "the header word at offset " << at;

                uint32_t sum = 0;
                ASSERT_EQ(header_checksum_compute(image.data(), image.size(), 0, &sum), 0);
                EXPECT_EQ(sum, got.rom_header_checksum);
                // The two fields end at offset 56, so they belong to the header from size 44 on.
                // In a shorter header those bytes are already partition headers or filler, and
                // got.rom_size would mean nothing. At size 44 without partitions, rom_size is at
                // least 84, since the image is never under 140 bytes.
                if (12 + size >= 56) {
                    // rom_size and rom_checksum are the header's own.
                    EXPECT_EQ(got.rom_size, image.size() - (12 + size));
                    ASSERT_EQ(range_checksum_compute(image.data(), image.size(), 12 + size,
                                                     got.rom_size, &sum),
                              0);
                    EXPECT_EQ(sum, got.rom_checksum);
                }
                for (size_t k = 0; k < parts.size(); ++k) {
                    PartitionHeader ph;
                    // The offsets come from the layout. With odd header sizes they are not
                    // multiples of 4, so the partition readers must cope with any alignment.
                    ASSERT_EQ(partition_header_read(image.data(), image.size(),
                                                    lay.header_offset[k], &ph),
                              0);
                    EXPECT_EQ(ph.magic_num, PARTITION_MAGIC);
                    EXPECT_EQ(ph.partition_id, parts[k].partition_id);
                    ASSERT_EQ(header_checksum_compute(image.data(), image.size(),
                                                      lay.header_offset[k], &sum),
                              0);
                    EXPECT_EQ(sum, ph.partition_header_checksum);
                }
            }
        }
    }
    // Guards against a writer that passes by refusing too much: more combinations must be built
    // than refused.
    EXPECT_LT(refused, built);
}

// With 1030 bytes, id 4 and encrypt_type 1 the head is encrypted. The decryption routine used here
// is given the key but no IV, so the test fails if the writer's built-in IV differs from the one
// this routine works with.
TEST(RomWriter, DeviceDecryptionRestoresTheWrittenHead)
{
    const RomPackageSpec spec = package({partition(4, 0, 1030, 9)}, 1, 5);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    uint8_t *data = image.data() + layout.data_offset[0];
    decrypt_partition_head(PARTITION_HEAD_KEY, data, PARTITION_HEAD_SIZE);
    EXPECT_EQ(Bytes(data, data + 1030), spec.partitions[0].data);
}

TEST(RomWriter, OneChangedByteInTheScrambledHeaderFailsItsChecksum)
{
    Bytes image;
    ASSERT_EQ(rom_build(package({partition(1, 0, 40, 1)}, 0, 33), &image), 0);
    // Bytes 8 to 11 hold the stored sum itself. The flips begin behind them at offset 12, so this
    // value stays valid for every damaged copy.
    const uint32_t stored = stored_word(image, 8);
    // The scrambled range 12..103 and every other byte the checksum covers.
    for (size_t at = 12; at < ROM_HEADER_BYTES; ++at) {
        Bytes bad = image;
        bad[at] ^= 0x01;
        uint32_t sum = 0;
        ASSERT_EQ(header_checksum_compute(bad.data(), bad.size(), 0, &sum), 0);
        EXPECT_NE(sum, stored) << "offset " << at;
    }
}

TEST(RomWriter, CustomKeysScrambleAndEncryptWithThoseKeys)
{
    RomKeys keys{};
    // The 17 bytes are the 16 key characters and the terminating zero.
    memcpy(keys.partition_head_key, "0123456789abcdef", 17);
    for (int b = 0; b < 256; ++b)
        keys.header_subst_table[b] = static_cast<uint8_t>(255 - b);
    keys.partition_head_iv[3] = 0x42;
    const RomPackageSpec spec = package({partition(2, 0, 2000, 8)}, 1, 77);
    Bytes image;
    ASSERT_EQ(rom_build(spec, keys, &image), 0);
    expect_reads_back(image, spec, keys);
    RomHeader h;
    ASSERT_EQ(rom_header_read(image.data(), image.size(), &h), 0);  // built-in table: garbage
    // Reading with the wrong table succeeds but gives a moved copy that no longer matches
    // rom_size. Agreement of the two is therefore a usable sign that the right table was used.
    EXPECT_NE(h.moved_word_48, h.rom_size);
}

TEST(RomWriter, RefusesMoreThanFourteenPartitions)
{
    std::vector<RomPartitionSpec> parts(15, partition(0, 0, 4, 1));
    Bytes image = {1, 2, 3};
    EXPECT_EQ(rom_build(package(parts, 0, 0), &image), -1);
    // A refused build leaves the caller's old image as it was, rather than clearing it or leaving
    // half a package.
    EXPECT_EQ(image, (Bytes{1, 2, 3}));
    EXPECT_EQ(rom_build(package({}, 0, 0), nullptr), -1);
}

// Deliberately wrong packages: one field replaced, everything computed after
// it still consistent.
struct MutationCase {
    const char *name;
    // Runs on the spec before the build. The check then gets the finished image and the layout,
    // because some mutations move the partition headers.
    std::function<void(RomPackageSpec &)> mutate;
    std::function<void(const Bytes &image, const RomLayout &layout)> check;
};

// Works for the package header at offset 0 and for a partition header at its own offset, since
// both keep their checksum 8 bytes in. If the computation fails, the expectation is recorded and
// the test goes on.
uint32_t header_sum(const Bytes &image, size_t offset)
{
    uint32_t sum = 0;
    EXPECT_EQ(header_checksum_compute(image.data(), image.size(), offset, &sum), 0);
    return sum;
}

// Each case replaces one value and checks two things: that the value reached the image, and that
// the checksums covering it were computed afterwards and still match. Where the replaced value is
// itself a checksum, that one must disagree with the data while the header sum around it holds.
std::vector<MutationCase> mutation_cases()
{
    return {
        {"RomMagic", [](RomPackageSpec &s) { s.magic_num = 0x12345678; },
         [](const Bytes &img, const RomLayout &) {
             EXPECT_EQ(stored_word(img, 0), 0x12345678u);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"RomHeaderChecksum", [](RomPackageSpec &s) { s.rom_header_checksum = 7; },
         [](const Bytes &img, const RomLayout &) {
             EXPECT_EQ(stored_word(img, 8), 7u);
             EXPECT_NE(header_sum(img, 0), 7u);
         }},
        {"TailMagic", [](RomPackageSpec &s) { s.tail_magic = 0; },
         [](const Bytes &img, const RomLayout &) {
             RomHeader h;
             ASSERT_EQ(rom_header_read(img.data(), img.size(), &h), 0);
             EXPECT_EQ(h.tail_magic, 0u);
             EXPECT_EQ(h.device_id, HW_DEVICE_ID);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"PartitionNum15", [](RomPackageSpec &s) { s.partition_num = 15; },
         [](const Bytes &img, const RomLayout &) {
             RomHeader h;
             ASSERT_EQ(rom_header_read(img.data(), img.size(), &h), 0);
             EXPECT_EQ(h.partition_num, 15u);
             // The spec still has two partitions; only the count written in the header changes, in
             // both places. This differs from a spec with fifteen real partitions, which rom_build
             // refuses.
             EXPECT_EQ(h.moved_word_20, 15u);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"RomChecksum", [](RomPackageSpec &s) { s.rom_checksum = 0xABCD; },
         [](const Bytes &img, const RomLayout &) {
             RomHeader h;
             ASSERT_EQ(rom_header_read(img.data(), img.size(), &h), 0);
             EXPECT_EQ(h.rom_checksum, 0xABCDu);
             uint32_t sum = 0;
             ASSERT_EQ(range_checksum_compute(img.data(), img.size(), 140, h.rom_size, &sum), 0);
             EXPECT_NE(sum, 0xABCDu);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"RomSizePastTheEnd", [](RomPackageSpec &s) { s.rom_size = 0x7FFFFFFF; },
         [](const Bytes &img, const RomLayout &) {
             uint32_t sum = 0;
             // A range that runs past the image is refused with -1 instead of being summed as far
             // as the bytes go.
             EXPECT_EQ(range_checksum_compute(img.data(), img.size(), 140, stored_word(img, 48), &sum), -1);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"DeviceId", [](RomPackageSpec &s) { s.device_id = 0x233; },
         [](const Bytes &img, const RomLayout &) {
             RomHeader h;
             ASSERT_EQ(rom_header_read(img.data(), img.size(), &h), 0);
             EXPECT_EQ(h.device_id, 0x233u);
         }},
        {"HeaderSize127IsPlain", [](RomPackageSpec &s) { s.rom_header_size = 127; s.tail_magic = 0; },
         [](const Bytes &img, const RomLayout &lay) {
             // Size 127 is the largest that is stored unscrambled, so rom_type can be read
             // straight from offset 12. The partition headers then begin at 12 + 127 = 139, and
             // the ROM checksum range starts there too instead of at 140.
             EXPECT_EQ(lay.partition_headers_offset, 139u);
             EXPECT_EQ(stored_word(img, 12), 0x11u);  // rom_type stored as it is
             RomHeader h;
             ASSERT_EQ(rom_header_read(img.data(), img.size(), &h), 0);
             EXPECT_EQ(h.rom_type, 0x11u);
             EXPECT_EQ(h.device_id, HW_DEVICE_ID);
             EXPECT_EQ(h.scramble_key[0], 33);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
             uint32_t sum = 0;
             ASSERT_EQ(range_checksum_compute(img.data(), img.size(), 139, h.rom_size, &sum), 0);
             EXPECT_EQ(sum, h.rom_checksum);
             EXPECT_EQ(stored_word(img, 139), PARTITION_MAGIC);
             EXPECT_EQ(header_sum(img, 139), stored_word(img, 139 + 8));
         }},
        {"HeaderSize165", [](RomPackageSpec &s) { s.rom_header_size = 165; },
         [](const Bytes &img, const RomLayout &lay) {
             // The reader's limit is 164, so this is one too many: the writer still builds it,
             // with partition headers at 12 + 165 = 177, but rom_header_read refuses it. The
             // header checksum can still be computed and matches.
             EXPECT_EQ(lay.partition_headers_offset, 177u);
             RomHeader h;
             EXPECT_EQ(rom_header_read(img.data(), img.size(), &h), -1);
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"PartitionMagic", [](RomPackageSpec &s) { s.partitions[0].magic_num = 0; },
         [](const Bytes &img, const RomLayout &lay) {
             EXPECT_EQ(stored_word(img, lay.header_offset[0]), 0u);
             EXPECT_EQ(header_sum(img, lay.header_offset[0]), stored_word(img, lay.header_offset[0] + 8));
         }},
        {"PartitionHeaderChecksum", [](RomPackageSpec &s) { s.partitions[1].partition_header_checksum = 1; },
         [](const Bytes &img, const RomLayout &lay) {
             EXPECT_EQ(stored_word(img, lay.header_offset[1] + 8), 1u);
             EXPECT_NE(header_sum(img, lay.header_offset[1]), 1u);
             // Partition headers lie outside the range of the package header's own checksum, so
             // the bad sum does not disturb it.
             EXPECT_EQ(header_sum(img, 0), stored_word(img, 8));
         }},
        {"PartitionChecksum", [](RomPackageSpec &s) { s.partitions[0].partition_checksum = 0x99; },
         [](const Bytes &img, const RomLayout &lay) {
             PartitionHeader p;
             ASSERT_EQ(partition_header_read(img.data(), img.size(), lay.header_offset[0], &p), 0);
             EXPECT_EQ(p.partition_checksum, 0x99u);
             EXPECT_EQ(header_sum(img, lay.header_offset[0]), p.partition_header_checksum);
             uint32_t sum = 0;
             ASSERT_EQ(range_checksum_compute(img.data(), img.size(), p.partition_offset, p.partition_size, &sum), 0);
             EXPECT_NE(sum, 0x99u);
         }},
        {"PartitionSizePastTheEnd", [](RomPackageSpec &s) { s.partitions[1].partition_size = 0xFFFFFF00; },
         [](const Bytes &img, const RomLayout &lay) {
             PartitionHeader p;
             ASSERT_EQ(partition_header_read(img.data(), img.size(), lay.header_offset[1], &p), 0);
             // The replaced size is only a number in the header; the partition's real data is
             // still 33 bytes.
             EXPECT_EQ(p.partition_size, 0xFFFFFF00u);
             EXPECT_EQ(header_sum(img, lay.header_offset[1]), p.partition_header_checksum);
         }},
        {"PartitionOffset", [](RomPackageSpec &s) { s.partitions[0].partition_offset = 3; },
         [](const Bytes &img, const RomLayout &lay) {
             PartitionHeader p;
             ASSERT_EQ(partition_header_read(img.data(), img.size(), lay.header_offset[0], &p), 0);
             EXPECT_EQ(p.partition_offset, 3u);
             EXPECT_EQ(header_sum(img, lay.header_offset[0]), p.partition_header_checksum);
         }},
        {"PartitionHeaderSize48", [](RomPackageSpec &s) { s.partitions[0].partition_header_size = 48; },
         [](const Bytes &img, const RomLayout &lay) {
             // The next header follows after 12 + 48 = 60 bytes, so a reader that steps by the
             // stored size still finds the second partition's magic.
             EXPECT_EQ(lay.header_offset[1], lay.header_offset[0] + 60);
             EXPECT_EQ(header_sum(img, lay.header_offset[0]), stored_word(img, lay.header_offset[0] + 8));
             EXPECT_EQ(stored_word(img, lay.header_offset[1]), PARTITION_MAGIC);
         }},
    };
}

void PrintTo(const MutationCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriterMutation : public ::testing::TestWithParam<MutationCase> {};

TEST_P(WriterMutation, ChangesOnlyTheNamedField)
{
    // The cases rely on this package: several change partitions[1], so there must be two
    // partitions, and the plain header case expects key byte 33.
    RomPackageSpec spec = package({partition(1, 0, 100, 1), partition(2, 0, 33, 2)}, 0, 33);
    GetParam().mutate(spec);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    GetParam().check(image, layout);
}

INSTANTIATE_TEST_SUITE_P(Fields, WriterMutation, ::testing::ValuesIn(mutation_cases()),
                         [](const ::testing::TestParamInfo<MutationCase> &p) { return std::string(p.param.name); });

// The hook changes a data byte after the partition checksum was taken but before the ROM checksum.
// The partition's data therefore no longer matches its sum, while the partition header sum and the
// ROM checksum, which covers the changed byte, still pass.
TEST(RomWriter, MutateHookRunsBeforeTheLaterChecksums)
{
    const RomPackageSpec spec = package({partition(5, 0, 64, 3)}, 0, 10);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout,
                        [](Bytes &img, const RomLayout &lay) { img[lay.data_offset[0] + 10] ^= 0xFF; }),
              0);
    PartitionHeader p;
    ASSERT_EQ(partition_header_read(image.data(), image.size(), layout.header_offset[0], &p), 0);
    uint32_t sum = 0;
    ASSERT_EQ(range_checksum_compute(image.data(), image.size(), p.partition_offset, p.partition_size, &sum), 0);
    EXPECT_NE(sum, p.partition_checksum);
    EXPECT_EQ(header_sum(image, layout.header_offset[0]), p.partition_header_checksum);
    RomHeader h;
    ASSERT_EQ(rom_header_read(image.data(), image.size(), &h), 0);
    ASSERT_EQ(range_checksum_compute(image.data(), image.size(), 140, h.rom_size, &sum), 0);
    EXPECT_EQ(sum, h.rom_checksum);
}

}  // namespace
