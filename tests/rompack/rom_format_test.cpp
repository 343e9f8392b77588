/*
 * Checks the ROM image format code from single words up to whole header reads: little-endian
 * access, xor checksums, range tests, header descrambling, bounded header copies and version text.
 * Input is either fixed-seed random bytes or a header built by hand, so a failure repeats on the
 * next run. Expected values are worked out in the tests with the substitution table and index
 * arithmetic. Outputs are often preset to a marker such as 0xDEAD or 0x5A, because a refused call
 * must return -1 and leave them as they were. Version text that does not fit is the exception:
 * there the buffer is cleared.
 */
#include "rompack/rom_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_image.h"
#include "keys/rom_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The C++ standard fixes the output sequence of mt19937, so a given seed yields the same bytes on
// every platform. Only the low 8 bits of each draw are kept.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Turns the table around: inv[T[b]] = b, so a test can choose the substituted bytes first and
// derive the scrambled input from them. This needs T to be a permutation; with a duplicate value
// one entry would be overwritten and another would stay 0.
Bytes inverse_table() {
    Bytes inv(256);
    for (int b = 0; b < 256; ++b) inv[header_subst_table[b]] = static_cast<uint8_t>(b);
    return inv;
}

TEST(RomFormat, BuiltInTableIsAPermutation) {
    std::vector<int> seen(256, 0);
    for (int b = 0; b < 256; ++b) ++seen[header_subst_table[b]];
    // 256 increments spread over 256 counters: if each counter is exactly 1, no value is repeated
    // and none is missing.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256);
}

TEST(RomFormat, Le32AtAnyAlignment) {
    for (size_t at = 0; at < 4; ++at) {
        Bytes buf(8, 0xEE);
        le32_store(buf.data() + at, 0x52504154);
        // The low byte comes first: 0x52504154 is stored as 54 41 50 52, which reads "TAPR".
        EXPECT_EQ(std::string(buf.begin() + static_cast<long>(at),
                              buf.begin() + static_cast<long>(at) + 4),
                  "TAPR");
        EXPECT_EQ(le32_load(buf.data() + at), 0x52504154u);
        // The byte right after the word keeps its filler, so the store writes no more than four
        // bytes. With at = 3 this is buf[7], the last one.
        EXPECT_EQ(buf[at + 4], 0xEE);
    }
    const uint8_t magic[] = {0x4D, 0x4F, 0x52, 0x52};
    EXPECT_EQ(le32_load(magic), ROM_MAGIC);
}

TEST(RomFormat, Xor32CoversWholeWordsOnly) {
    const Bytes data = random_bytes(300, 7);
    for (size_t start = 0; start < 8; ++start) {
        for (size_t len = 0; len + start <= data.size(); ++len) {
            uint32_t expect = 0;
            // The tail of len % 4 bytes is left out of the expected value, and start moves the
            // words through each alignment.
            for (size_t w = 0; w < len / 4; ++w) expect ^= le32_load(data.data() + start + 4 * w);
            ASSERT_EQ(xor32(data.data() + start, len), expect)
                << "start " << start << " len " << len;
        }
    }
    const uint8_t word[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(xor32(word, 3), 0u);
    // Seven bytes hold one whole word; the three 0xFF bytes behind it must not change the result.
    EXPECT_EQ(xor32(word, 7), 0x04030201u);
}

TEST(RomFormat, RangeInImageWithoutOverflow) {
    EXPECT_TRUE(range_in_image(0, 0, 0));
    // An empty range may begin exactly at the end of the image, but not one byte past it (11 of 10
    // below).
    EXPECT_TRUE(range_in_image(10, 0, 10));
    EXPECT_TRUE(range_in_image(6, 4, 10));
    EXPECT_FALSE(range_in_image(7, 4, 10));
    EXPECT_FALSE(range_in_image(11, 0, 10));
    // A plain offset + size would wrap here: 4 + UINT64_MAX gives 3, which looks as if it fitted
    // into 10. The next line wraps to 1 in the same way.
    EXPECT_FALSE(range_in_image(4, UINT64_MAX, 10));
    EXPECT_FALSE(range_in_image(UINT64_MAX, 2, 10));
}

TEST(RomFormat, HeaderChecksumStaysInsideTheImage) {
    Bytes hdr(56, 0);
    // The size field at offset 4 counts the checksummed bytes from offset 12, so 44 covers 12..55.
    // The two words set below are the first and the last of that range, and their xor is
    // 0x33333333.
    le32_store(hdr.data() + 4, 44);
    le32_store(hdr.data() + 12, 0x11111111);
    le32_store(hdr.data() + 52, 0x22222222);
    uint32_t sum = 0xDEAD;
    ASSERT_EQ(header_checksum_compute(hdr.data(), hdr.size(), 0, &sum), 0);
    EXPECT_EQ(sum, 0x33333333u);
    // 44 bytes of checksummed words need the full 56 bytes.
    sum = 0xDEAD;
    EXPECT_EQ(header_checksum_compute(hdr.data(), 55, 0, &sum), -1);
    // From offset 50 only 6 bytes remain, so even the size field at 54..57 crosses the end of the
    // image.
    EXPECT_EQ(header_checksum_compute(hdr.data(), hdr.size(), 50, &sum), -1);
    // In 32-bit arithmetic 12 + 0xFFFFFFFF would wrap to 11 and pass a length check.
    le32_store(hdr.data() + 4, 0xFFFFFFFF);
    EXPECT_EQ(header_checksum_compute(hdr.data(), hdr.size(), 0, &sum), -1);
    EXPECT_EQ(sum, 0xDEADu);
    // Size 0..3 covers no word: the checksum must be 0.
    le32_store(hdr.data() + 4, 3);
    // The image may end at offset 12 although the size field says 3, because the limit applies to
    // the whole words that are read.
    ASSERT_EQ(header_checksum_compute(hdr.data(), 12, 0, &sum), 0);
    EXPECT_EQ(sum, 0u);

    sum = 0xBEEF;
    // 12 + 45 is 57, one byte more than the image has. The next call starts so high that adding 4
    // would wrap to 2.
    EXPECT_EQ(range_checksum_compute(hdr.data(), hdr.size(), 12, 45, &sum), -1);
    EXPECT_EQ(range_checksum_compute(hdr.data(), hdr.size(), UINT64_MAX - 1, 4, &sum), -1);
    EXPECT_EQ(sum, 0xBEEFu);
    ASSERT_EQ(range_checksum_compute(hdr.data(), hdr.size(), 12, 44, &sum), 0);
    EXPECT_EQ(sum, 0x33333333u);
}

// A key byte and the left rotation it must cause. The pairs sit around multiples of the length 92:
// 92 and 184 give 0, 93 gives 1, and 255 - 184 = 71.
struct RotationCase {
    uint8_t key;
    int rotation;
};

TEST(HeaderDescramble, SubstitutesThenRotatesByKeyModLength) {
    const Bytes in = random_bytes(SCRAMBLE_LENGTH, 3);
    for (const RotationCase c : {RotationCase{0, 0}, RotationCase{92, 0}, RotationCase{184, 0},
                                 RotationCase{1, 1}, RotationCase{93, 1}, RotationCase{255, 71}}) {
        const uint8_t key[1] = {c.key};
        Bytes out(in.size());
        ASSERT_EQ(header_descramble(key, out.data(), SCRAMBLE_LENGTH, in.data()), 0);
        for (int i = 0; i < SCRAMBLE_LENGTH; ++i)
            ASSERT_EQ(out[i], header_subst_table[in[(i + c.rotation) % SCRAMBLE_LENGTH]])
                << "key " << int(c.key) << " position " << i;
    }
}

TEST(HeaderDescramble, InPlaceAndBadArguments) {
    Bytes buf = random_bytes(5, 4);
    const Bytes orig = buf;
    const uint8_t key[1] = {2};
    ASSERT_EQ(header_descramble(key, buf.data(), 5, buf.data()), 0);
    // Source and destination are the same buffer, so the expected bytes come from the saved copy.
    // With key 2 and length 5, out[0] comes from orig[2] and out[4] wraps round to orig[1].
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], header_subst_table[orig[(i + 2) % 5]]);
    buf = orig;
    EXPECT_EQ(header_descramble(key, buf.data(), 0, buf.data()), -1);
    EXPECT_EQ(header_descramble(nullptr, buf.data(), 5, buf.data()), -1);
    EXPECT_EQ(buf, orig);
    // With length 1 each rotation is 0, so only the substitution is left.
    ASSERT_EQ(header_descramble(key, buf.data(), 1, buf.data()), 0);
    EXPECT_EQ(buf[0], header_subst_table[orig[0]]);
}

// rom_header_size 152: the 116-byte range 12..127 holds the key byte 124 at
// range position 112. The substituted range is S; S[112] = 100 and
// S[113] = 100 let the loop go on, S[114] = 2 stops it after two steps (the
// key byte then is S[114] = 2 and 2 steps are done). A plain rotation by
// S[112] mod 116 would have taken 100 steps.
TEST(RomHeaderDescramble, LoopBoundChangesWhileRotatingAbove148) {
    constexpr int kSize = 152, kLen = kSize - 36, kKeyPos = 124 - 12;
    Bytes s(kLen);
    for (int p = 0; p < kLen; ++p) s[p] = static_cast<uint8_t>(p * 7 + 3);
    s[kKeyPos] = 100;
    s[kKeyPos + 1] = 100;
    s[kKeyPos + 2] = 2;
    // Range positions 96..107 are offsets 108..119, from where the stream's
    // words at 20, 52 and 48 (positions 8, 40, 36) are taken.
    for (int j = 0; j < 4; ++j) {
        // Positions 96..107 repeat the three stream words because the plain words written at 20,
        // 48 and 52 further down hide the originals. Without these copies the expected stream s
        // would not match the input.
        s[96 + j] = s[8 + j];
        s[100 + j] = s[40 + j];
        s[104 + j] = s[36 + j];
    }
    const Bytes inv = inverse_table();
    Bytes copy(ROM_HEADER_BYTES);
    le32_store(copy.data(), ROM_MAGIC);
    le32_store(copy.data() + 4, kSize);
    // Going through the inverse table makes the substitution inside the function produce exactly
    // s.
    for (int p = 0; p < kLen; ++p) copy[12 + p] = inv[s[p]];
    const uint8_t plain20[4] = {0xA0, 0xA1, 0xA2, 0xA3}, plain48[4] = {0xB0, 0xB1, 0xB2, 0xB3},
                  plain52[4] = {0xC0, 0xC1, 0xC2, 0xC3};
    memcpy(copy.data() + 20, plain20, 4);
    memcpy(copy.data() + 48, plain48, 4);
    memcpy(copy.data() + 52, plain52, 4);
    // Bytes from 128 on lie outside the range and must come out unchanged.
    for (int i = 128; i < ROM_HEADER_BYTES; ++i) copy[i] = static_cast<uint8_t>(i);

    Bytes expect = copy;
    // Two single steps in total: 0 < 100 and 1 < 100 rotate, then 2 < 2 is false.
    for (int i = 0; i < kLen; ++i) expect[12 + i] = s[(i + 2) % kLen];
    for (int j = 0; j < 4; ++j) {
        // The rotated words at 20, 52 and 48 move to 108..119 before the plain words are put back
        // over them. In the opposite order the plain bytes would be copied to 108..119.
        expect[108 + j] = expect[20 + j];
        expect[112 + j] = expect[52 + j];
        expect[116 + j] = expect[48 + j];
    }
    memcpy(expect.data() + 20, plain20, 4);
    memcpy(expect.data() + 48, plain48, 4);
    memcpy(expect.data() + 52, plain52, 4);

    ASSERT_EQ(rom_header_descramble(copy.data(), header_subst_table), 0);
    EXPECT_EQ(copy, expect);
    EXPECT_EQ(copy[124], s[kKeyPos + 2]);
}

TEST(RomHeaderDescramble, PlainUpTo127AndRejectedAbove164) {
    // 127 is the last size left as plain text and 165 the first one refused; in both cases the
    // copy must stay byte for byte the same.
    for (uint32_t size : {0u, 44u, 127u, 165u, 0x80000000u, 0xFFFFFFFFu}) {
        Bytes copy = random_bytes(ROM_HEADER_BYTES, size);
        le32_store(copy.data() + 4, size);
        const Bytes orig = copy;
        EXPECT_EQ(rom_header_descramble(copy.data(), header_subst_table), size <= 127 ? 0 : -1)
            << size;
        EXPECT_EQ(copy, orig) << size;
    }
    Bytes copy = random_bytes(ROM_HEADER_BYTES, 1);
    // 164 is the largest accepted size: with the length size - 36 used above, the range is 128
    // bytes and ends at offset 139.
    le32_store(copy.data() + 4, 164);
    EXPECT_EQ(rom_header_descramble(copy.data(), header_subst_table), 0);
}

// Every length short of what a header needs is refused without reading past
// the image, which ends right before a page without access.
TEST(RomHeaderRead, ShortImagesBeforeAGuardPage) {
    for (uint32_t size : {0u, 100u, 128u, 130u, 164u}) {
        Bytes image = random_bytes(200, size);
        le32_store(image.data(), ROM_MAGIC);
        le32_store(image.data() + 4, size);
        const size_t needed = static_cast<size_t>(rom_header_bytes_needed(size));
        // The two limits meet at size 128, where 12 + 128 = 140. Size 130 needs 142 bytes and size
        // 164 needs 176, which still fits the 200-byte source.
        EXPECT_EQ(needed, std::max<size_t>(140, 12 + size));
        // Of the lengths tried, only the last one, needed itself, may succeed.
        for (size_t len = 0; len <= needed; ++len) {
            GuardedImage guarded(image, len);
            ASSERT_TRUE(guarded.ok());
            RomHeader h;
            memset(&h, 0x5A, sizeof(h));
            const int rc = rom_header_read(guarded.data(), len, &h);
            if (len < needed) {
                ASSERT_EQ(rc, -1) << "size " << size << " length " << len;
                ASSERT_EQ(h.magic_num, 0x5A5A5A5Au);
            } else {
                ASSERT_EQ(rc, 0) << "size " << size;
                EXPECT_EQ(h.rom_header_size, size);
                // Every byte of the copy comes from the image (byte 139 lies
                // outside the scrambled range up to size 148).
                if (size <= 148) {
                    EXPECT_EQ(h.scramble_key[15], image[139]);
                }
            }
        }
    }
}

TEST(RomHeaderRead, BadArgumentsAndSizesAbove164) {
    Bytes image(200, 0);
    le32_store(image.data(), ROM_MAGIC);
    le32_store(image.data() + 4, 165);
    RomHeader h;
    memset(&h, 0x5A, sizeof(h));
    const RomHeader before = h;
    // 200 bytes would be enough for 12 + 165, so the refusal comes from the size limit and not
    // from the image length. Size 100 is set next so that the null pointers are the only reason
    // left to fail.
    EXPECT_EQ(rom_header_read(image.data(), image.size(), &h), -1);
    le32_store(image.data() + 4, 100);
    EXPECT_EQ(rom_header_read(nullptr, 200, &h), -1);
    EXPECT_EQ(rom_header_read(image.data(), image.size(), nullptr), -1);
    EXPECT_EQ(memcmp(&h, &before, sizeof(h)), 0);

    PartitionHeader p;
    memset(&p, 0x5A, sizeof(p));
    EXPECT_EQ(partition_header_read(image.data(), image.size(), 145, &p), -1);
    EXPECT_EQ(p.magic_num, 0x5A5A5A5Au);
    // Offset 144 leaves exactly 56 bytes, which is what a partition header needs; 145 leaves 55.
    // The bytes there are all zero, so the read depends on the length and not on a magic number.
    ASSERT_EQ(partition_header_read(image.data(), image.size(), 144, &p), 0);
}

TEST(VersionToText, SignedWordsAndBufferLimits) {
    const uint32_t v[4] = {1, 10, 0, 21};
    char out[16];
    ASSERT_EQ(version_to_text(v, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "1.10.0.21");

    // Words are printed as signed 32-bit numbers, so 0xFFFFFFFF becomes -1.
    const uint32_t neg[4] = {0xFFFFFFFF, 0x80000000, 2, 3};
    char wide[VERSION_TEXT_SIZE];
    ASSERT_EQ(version_to_text(neg, wide, sizeof(wide)), 0);
    EXPECT_STREQ(wide, "-1.-2147483648.2.3");
    // The longest text possible: four numbers of 11 characters, three dots and the NUL make 48
    // bytes, which VERSION_TEXT_SIZE has to hold.
    const uint32_t longest[4] = {0x80000000, 0x80000000, 0x80000000, 0x80000000};
    EXPECT_EQ(version_to_text(longest, wide, sizeof(wide)), 0);

    // "1.10.0.21" needs 10 bytes with its NUL.
    char exact[10];
    EXPECT_EQ(version_to_text(v, exact, sizeof(exact)), 0);
    EXPECT_STREQ(exact, "1.10.0.21");
    char small[9];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(version_to_text(v, small, sizeof(small)), -1);
    // Text that does not fit leaves the whole buffer zeroed, not a cut-off version that could pass
    // for a real one.
    EXPECT_EQ(std::string(small, sizeof(small)), std::string(sizeof(small), '\0'));

    // Bad arguments, unlike a short buffer, leave the output alone.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(version_to_text(nullptr, untouched, 4), -1);
    EXPECT_EQ(version_to_text(v, untouched, 0), -1);
    EXPECT_EQ(version_to_text(v, nullptr, 4), -1);
    EXPECT_EQ(std::string(untouched, 4), "abcd");
}

}  // namespace
