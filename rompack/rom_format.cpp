#include "rompack/rom_format.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "keys/rom_keys.h"

// The decoders and encoders memcpy whole word arrays over the records, so a field that moved would
// silently take another field's value. These checks turn such a change into a build error.
static_assert(offsetof(RomHeader, rom_type) == 12, "RomHeader layout");
static_assert(offsetof(RomHeader, partition_num) == 20, "RomHeader layout");
static_assert(offsetof(RomHeader, rom_version) == 32, "RomHeader layout");
static_assert(offsetof(RomHeader, rom_size) == 48, "RomHeader layout");
static_assert(offsetof(RomHeader, rom_checksum) == 52, "RomHeader layout");
static_assert(offsetof(RomHeader, mid_version) == 60, "RomHeader layout");
static_assert(offsetof(RomHeader, compat_flags) == 80, "RomHeader layout");
static_assert(offsetof(RomHeader, tail_magic) == 104, "RomHeader layout");
static_assert(offsetof(RomHeader, moved_word_20) == 108, "RomHeader layout");
static_assert(offsetof(RomHeader, moved_word_52) == 112, "RomHeader layout");
static_assert(offsetof(RomHeader, moved_word_48) == 116, "RomHeader layout");
static_assert(offsetof(RomHeader, encrypt_type) == 120, "RomHeader layout");
static_assert(offsetof(RomHeader, scramble_key) == 124, "RomHeader layout");
static_assert(offsetof(PartitionHeader, partition_id) == 24, "PartitionHeader layout");
static_assert(offsetof(PartitionHeader, partition_version) == 28, "PartitionHeader layout");
static_assert(offsetof(PartitionHeader, partition_size) == 44, "PartitionHeader layout");
static_assert(offsetof(PartitionHeader, partition_offset) == 52, "PartitionHeader layout");

namespace {

constexpr int ROM_HEADER_WORDS = 31;  // the words before scramble_key
static_assert(ROM_HEADER_WORDS * 4 == offsetof(RomHeader, scramble_key), "RomHeader words");
constexpr int PARTITION_HEADER_WORDS = PARTITION_HEADER_BYTES / 4;
// Where the scrambled stream's words at 20, 52 and 48 are stored instead.
constexpr int MOVED_20_AT = 108;
constexpr int MOVED_52_AT = 112;
constexpr int MOVED_48_AT = 116;
constexpr int SCRAMBLE_KEY_AT = 124;
// The descrambled range is rom_header_size - 36 bytes long.
constexpr uint32_t SCRAMBLE_SIZE_SLACK = 36;

// Both records are plain sequences of 32-bit words (the RomHeader followed by
// its key bytes), so they convert word by word.
void words_decode(const uint8_t *bytes, uint32_t *words, int count)
{
    for (int i = 0; i < count; ++i)
        words[i] = le32_load(bytes + 4 * i);
}

void words_encode(const uint32_t *words, uint8_t *bytes, int count)
{
    for (int i = 0; i < count; ++i)
        le32_store(bytes + 4 * i, words[i]);
}

void move_word(uint8_t *copy, int to, int from)
{
    memcpy(copy + to, copy + from, 4);
}

}  // namespace

// The subtraction is made only once offset <= len holds, so it cannot wrap, whereas offset +
// length could. With len 200 and offset 190, a length of 10 passes and 20 fails; offset 200 passes
// only with length 0.
bool range_in_image(uint64_t offset, uint64_t length, size_t image_len)
{
    const uint64_t len = image_len;
    return offset <= len && length <= len - offset;
}

// Works on eight bytes at a time in four independent lanes, then folds them into 32 bits. For
// length 47 there are 11 words and 5 pairs: one four-lane round takes bytes 0..31, the second loop
// 32..39, the odd word is at 40, and bytes 44..46 are left out.
uint32_t xor32(const uint8_t *data, size_t length)
{
    const size_t words = length / 4;
    const size_t pairs = words / 2;
    // Native 64-bit loads: each half of a load is one native 32-bit word, and
    // XOR commutes with the byte swap that a big-endian host needs at the end.
    uint64_t acc[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= pairs; i += 4) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t v;
            // memcpy rather than a pointer cast, because data may have any alignment.
            memcpy(&v, data + 8 * (i + static_cast<size_t>(lane)), sizeof(v));
            acc[lane] ^= v;
        }
    }
    for (; i < pairs; ++i) {
        uint64_t v;
        memcpy(&v, data + 8 * i, sizeof(v));
        acc[0] ^= v;
    }
    const uint64_t all = acc[0] ^ acc[1] ^ acc[2] ^ acc[3];
    uint32_t x = static_cast<uint32_t>(all) ^ static_cast<uint32_t>(all >> 32);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    x = __builtin_bswap32(x);
#endif
    // Added after the byte swap, since le32_load already yields a host-order value.
    if (words % 2 != 0)
        x ^= le32_load(data + 8 * pairs);
    return x;
}

int header_checksum_compute(const uint8_t *image, size_t image_len, uint64_t offset,
                            uint32_t *computed)
{
    if (image == nullptr || computed == nullptr)
        return -1;
    // The first 12 bytes must be inside the image before the size word at offset + 4 can be
    // loaded. Passing this also means that offset + 12 below cannot wrap.
    if (!range_in_image(offset, ROM_HEADER_FIXED_BYTES, image_len))
        return -1;
    const uint32_t header_size = le32_load(image + offset + 4);
    // Rounds down to whole words, so a size of 130 covers 128 bytes and the last two need not be
    // present.
    const uint64_t covered = static_cast<uint64_t>(header_size / 4) * 4;
    if (!range_in_image(offset + ROM_HEADER_FIXED_BYTES, covered, image_len))
        return -1;
    // Both fit size_t: the range lies inside the image.
    *computed = xor32(image + offset + ROM_HEADER_FIXED_BYTES, static_cast<size_t>(covered));
    return 0;
}

int range_checksum_compute(const uint8_t *image, size_t image_len, uint64_t offset,
                           uint64_t length, uint32_t *computed)
{
    if (image == nullptr || computed == nullptr || !range_in_image(offset, length, image_len))
        return -1;
    *computed = xor32(image + offset, static_cast<size_t>(length));  // inside the image
    return 0;
}

int header_descramble_table(const uint8_t *table, const uint8_t *key, uint8_t *out, int length,
                            const uint8_t *in)
{
    if (table == nullptr || key == nullptr || out == nullptr || in == nullptr || length < 1)
        return -1;
    // Each byte is read before its own position is written, which is what lets in and out be the
    // same range. A key inside out is substituted here too, before the rotation first reads it.
    for (int i = 0; i < length; ++i)
        out[i] = table[in[i]];
    // key may lie inside out: the bound is read anew before every step, so a
    // key byte inside the range changes the count while the range rotates.
    for (int step = 0; step < key[0] % length; ++step) {
        // One step moves the front byte to the end. With length 92 and an unchanging key[0] of
        // 200, 200 % 92 gives 16 such steps.
        const uint8_t first = out[0];
        memmove(out, out + 1, static_cast<size_t>(length - 1));
        out[length - 1] = first;
    }
    return 0;
}

int header_descramble(const uint8_t *key, uint8_t *out, int length, const uint8_t *in)
{
    return header_descramble_table(header_subst_table, key, out, length, in);
}

int rom_header_descramble(uint8_t *copy, const uint8_t *table)
{
    if (copy == nullptr || table == nullptr)
        return -1;
    // The size word at byte 4 lies before the scrambled range, so it is readable as stored.
    const uint32_t header_size = le32_load(copy + 4);
    if (header_size <= ROM_HEADER_SIZE_PLAIN_MAX)
        return 0;
    if (header_size > ROM_HEADER_SIZE_MAX)
        return -1;
    // At least 128 at this point, so the subtraction cannot wrap. Size 128 gives 92 bytes
    // (12..103); size 164 gives 128 bytes, ending at 139, the last byte of the copy. Above 148 the
    // range takes in the key byte at 124.
    const int length = static_cast<int>(header_size - SCRAMBLE_SIZE_SLACK);

    // Words 20, 48 and 52 are stored plain inside the scrambled range. They are set aside because
    // the moves below overwrite them with the stream's own words, which the substitution and
    // rotation need in place.
    uint8_t plain_20[4], plain_48[4], plain_52[4];
    memcpy(plain_20, copy + 20, 4);
    memcpy(plain_48, copy + 48, 4);
    memcpy(plain_52, copy + 52, 4);
    move_word(copy, 20, MOVED_20_AT);
    move_word(copy, 52, MOVED_52_AT);
    move_word(copy, 48, MOVED_48_AT);

    (void)header_descramble_table(table, copy + SCRAMBLE_KEY_AT, copy + SCRAMBLE_OFFSET, length,
                                  copy + SCRAMBLE_OFFSET);  // arguments valid: cannot fail

    // Must come before the plain words are restored, as the descrambled words sit at 20, 52 and 48
    // until then. When the size is above 132 the range reaches byte 108 and beyond, and these
    // moves replace what it left in 108..119.
    move_word(copy, MOVED_20_AT, 20);
    move_word(copy, MOVED_52_AT, 52);
    move_word(copy, MOVED_48_AT, 48);
    memcpy(copy + 20, plain_20, 4);
    memcpy(copy + 48, plain_48, 4);
    memcpy(copy + 52, plain_52, 4);
    return 0;
}

// Needs 140 readable bytes, already descrambled if the header was scrambled. The key is copied as
// bytes because it has no word order to convert.
void rom_header_decode(const uint8_t *bytes, RomHeader *out)
{
    uint32_t words[ROM_HEADER_WORDS];
    words_decode(bytes, words, ROM_HEADER_WORDS);
    memcpy(out, words, sizeof(words));
    memcpy(out->scramble_key, bytes + SCRAMBLE_KEY_AT, SCRAMBLE_KEY_SIZE);
}

// Does not scramble: encoding a descrambled record yields the descrambled bytes, not those stored
// in the package.
void rom_header_encode(const RomHeader &header, uint8_t *bytes)
{
    uint32_t words[ROM_HEADER_WORDS];
    memcpy(words, &header, sizeof(words));
    words_encode(words, bytes, ROM_HEADER_WORDS);
    memcpy(bytes + SCRAMBLE_KEY_AT, header.scramble_key, SCRAMBLE_KEY_SIZE);
}

void partition_header_decode(const uint8_t *bytes, PartitionHeader *out)
{
    uint32_t words[PARTITION_HEADER_WORDS];
    words_decode(bytes, words, PARTITION_HEADER_WORDS);
    memcpy(out, words, sizeof(words));
}

void partition_header_encode(const PartitionHeader &header, uint8_t *bytes)
{
    uint32_t words[PARTITION_HEADER_WORDS];
    memcpy(words, &header, sizeof(words));
    words_encode(words, bytes, PARTITION_HEADER_WORDS);
}

uint64_t rom_header_bytes_needed(uint32_t rom_header_size)
{
    // Widened to 64 bits so that even the largest size word cannot wrap the sum. Size 128 gives
    // exactly 140, size 164 gives 176, and smaller sizes are raised to 140.
    const uint64_t header = ROM_HEADER_FIXED_BYTES + static_cast<uint64_t>(rom_header_size);
    return header > ROM_HEADER_BYTES ? header : ROM_HEADER_BYTES;
}

int rom_header_read(const uint8_t *image, size_t image_len, RomHeader *out, const uint8_t *table)
{
    // Guarantees that the size word can be read; the full length is tested once that word is
    // known.
    if (image == nullptr || out == nullptr || image_len < ROM_HEADER_FIXED_BYTES)
        return -1;
    const uint32_t header_size = le32_load(image + 4);
    if (header_size > ROM_HEADER_SIZE_MAX ||
        !range_in_image(0, rom_header_bytes_needed(header_size), image_len))
        return -1;
    // Descrambling works in place, so it is done on a copy and the image stays as it was.
    uint8_t copy[ROM_HEADER_BYTES];
    memcpy(copy, image, sizeof(copy));
    if (rom_header_descramble(copy, table != nullptr ? table : header_subst_table) != 0)
        return -1;
    rom_header_decode(copy, out);
    return 0;
}

int partition_header_read(const uint8_t *image, size_t image_len, uint64_t offset,
                          PartitionHeader *out)
{
    if (image == nullptr || out == nullptr ||
        !range_in_image(offset, PARTITION_HEADER_BYTES, image_len))
        return -1;
    partition_header_decode(image + offset, out);
    return 0;
}

int version_compare(const uint32_t *a, const uint32_t *b)
{
    for (int i = 0; i < VERSION_WORDS; ++i) {
        const auto x = static_cast<int32_t>(a[i]);
        const auto y = static_cast<int32_t>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

int version_from_text(const char *text, uint32_t *version)
{
    if (text == nullptr || version == nullptr)
        return -1;
    uint32_t words[VERSION_WORDS];
    const char *p = text;
    for (int i = 0; i < VERSION_WORDS; ++i) {
        if (i > 0 && *p++ != '.')
            return -1;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        if (*p < '0' || *p > '9')
            return -1;
        int64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p++ - '0');
            if (value > static_cast<int64_t>(INT32_MAX) + 1)
                return -1;
        }
        if (negative)
            value = -value;
        if (value < INT32_MIN || value > INT32_MAX)
            return -1;
        words[i] = static_cast<uint32_t>(static_cast<int32_t>(value));
    }
    if (*p != '\0')
        return -1;
    memcpy(version, words, sizeof(words));
    return 0;
}

int version_to_text(const uint32_t *version, char *out, int out_size)
{
    if (version == nullptr || out == nullptr || out_size < 1)
        return -1;
    // Formatting goes to a local buffer that holds the longest text, so out never receives a
    // truncated version.
    char text[VERSION_TEXT_SIZE];
    const int n = snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int32_t>(version[0]),
                           static_cast<int32_t>(version[1]), static_cast<int32_t>(version[2]),
                           static_cast<int32_t>(version[3]));
    if (n < 0 || n >= out_size) {
        memset(out, 0, static_cast<size_t>(out_size));
        return -1;
    }
    memcpy(out, text, static_cast<size_t>(n) + 1);
    return 0;
}
