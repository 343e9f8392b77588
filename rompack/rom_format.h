// ROM package format, reader side: the header records, little-endian word
// access, the XOR-32 checksums, the header descrambling and version texts.
//
// A ROM image is one contiguous byte buffer; every package offset counts from
// its first byte. Every function here that reads from an image takes the
// image's length and never reads past it; such a function fails (and writes no
// output) when the bytes it needs do not all lie inside the image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t ROM_MAGIC = 0x52524F4D;        // "MORR" on disk
constexpr uint32_t PARTITION_MAGIC = 0x52504154;  // "TAPR" on disk

constexpr int ROM_HEADER_BYTES = 140;        // size of the RomHeader copy
constexpr int PARTITION_HEADER_BYTES = 56;   // size of a PartitionHeader copy
constexpr int ROM_HEADER_FIXED_BYTES = 12;   // the three words before rom_header_size's bytes

constexpr uint32_t ROM_HEADER_SIZE = 128;       // rom_header_size of the current layout
constexpr uint32_t PARTITION_HEADER_SIZE = 44;  // partition_header_size of the current layout
// Headers with rom_header_size up to this are stored and read entirely plain.
constexpr uint32_t ROM_HEADER_SIZE_PLAIN_MAX = 127;
// Above this the descrambled range (12 .. rom_header_size - 25) would leave
// the 140-byte copy; such headers are rejected.
constexpr uint32_t ROM_HEADER_SIZE_MAX = 164;

// The scrambled range of the current layout: bytes 12..103.
constexpr int SCRAMBLE_OFFSET = 12;
constexpr int SCRAMBLE_LENGTH = 92;

constexpr int ROM_MAX_PARTITIONS = 14;
constexpr uint32_t FLASH_PARTITION_ID_MAX = 13;     // ids 0..13 are MTD partitions
constexpr uint32_t SPECIAL_PARTITION_ID_MIN = 255;  // ids from 255 are never flashed

constexpr uint32_t PARTITION_TYPE_FLASH = 0;
constexpr uint32_t PARTITION_TYPE_UPGRADER_TOOL = 1;
constexpr uint32_t PARTITION_TYPE_CONFIG_MODIFY = 3;

constexpr uint32_t HW_DEVICE_ID = 562;  // the hardware every package must be built for

constexpr int VERSION_WORDS = 4;
constexpr int SCRAMBLE_KEY_SIZE = 16;
// Longest version text ("-2147483648" four times, three dots) and its NUL.
constexpr int VERSION_TEXT_SIZE = 48;

// The ROM header as the verification keeps it: 31 words in host byte order
// and the 16 scramble key bytes; field offsets are those of the package.
struct RomHeader {
    uint32_t magic_num;
    uint32_t rom_header_size;
    uint32_t rom_header_checksum;
    uint32_t rom_type;
    uint32_t process_type;
    uint32_t partition_num;
    uint32_t device_id;
    uint32_t oem_id;
    uint32_t rom_version[VERSION_WORDS];
    uint32_t rom_size;
    uint32_t rom_checksum;
    uint32_t reserved_56;
    uint32_t mid_version[VERSION_WORDS];
    uint32_t sw_protect;
    uint32_t compat_flags;
    uint32_t reserved_84[5];
    uint32_t tail_magic;
    uint32_t moved_word_20;
    uint32_t moved_word_52;
    uint32_t moved_word_48;
    uint32_t encrypt_type;
    uint8_t scramble_key[SCRAMBLE_KEY_SIZE];
};

// A partition header (always stored plain), fields in host byte order.
struct PartitionHeader {
    uint32_t magic_num;
    uint32_t partition_header_size;
    uint32_t partition_header_checksum;
    uint32_t partition_type;
    uint32_t process_type;
    uint32_t partition_data_type;
    uint32_t partition_id;
    uint32_t partition_version[VERSION_WORDS];
    uint32_t partition_size;
    uint32_t partition_checksum;
    uint32_t partition_offset;
};

static_assert(sizeof(RomHeader) == ROM_HEADER_BYTES, "RomHeader is 140 bytes");
static_assert(sizeof(PartitionHeader) == PARTITION_HEADER_BYTES, "PartitionHeader is 56 bytes");

// Little-endian 32-bit words at any alignment, on any host.
inline uint32_t le32_load(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void le32_store(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// True when the length bytes at offset lie inside an image of image_len
// bytes (no overflow for any argument values).
bool range_in_image(uint64_t offset, uint64_t length, size_t image_len);

// XOR-32: the XOR of the length / 4 little-endian words at data (any
// alignment); the last length % 4 bytes are not covered. Returns 0 for fewer
// than four bytes.
uint32_t xor32(const uint8_t *data, size_t length);

// The checksum a header's checksum word (at offset + 8) must equal: the XOR-32
// of the header_size / 4 words from offset + 12, header_size being the word
// at offset + 4. Serves the ROM header (offset 0) and partition headers.
// Returns 0 and writes *computed; -1 (nothing written) when image or computed
// is null or the size word or the covered words leave the image.
[[nodiscard]] int header_checksum_compute(const uint8_t *image, size_t image_len, uint64_t offset,
                                          uint32_t *computed);

// The XOR-32 of the length / 4 words at offset (ROM checksum: offset
// rom_header_size + 12, length rom_size; partition checksum: partition_offset,
// partition_size). Returns 0 and writes *computed; -1 (nothing written) when
// image or computed is null or any of the length bytes leaves the image.
[[nodiscard]] int range_checksum_compute(const uint8_t *image, size_t image_len, uint64_t offset,
                                         uint64_t length, uint32_t *computed);

// Steps 4 and 5 of the header descrambling over one byte range:
// out[i] = table[in[i]] for i < length (in and out may be the same range),
// then out is rotated left one position at a time while the steps done are
// fewer than key[0] % length, key[0] being read again before each step (key
// may point into out). Returns 0; -1 (nothing changed) for a null pointer or
// length < 1. header_descramble uses the built-in header_subst_table.
int header_descramble_table(const uint8_t *table, const uint8_t *key, uint8_t *out, int length,
                            const uint8_t *in);
int header_descramble(const uint8_t *key, uint8_t *out, int length, const uint8_t *in);

// Descrambles a 140-byte header copy as stored (steps 1..7: the word moves
// around header_descramble over the rom_header_size - 36 bytes from offset 12,
// with byte 124 as the rotation key), using table (256 bytes). Returns 0 with
// the copy unchanged when rom_header_size <= 127; 0 with the copy descrambled
// for 128..164; -1 (copy unchanged) above 164 or for a null pointer.
[[nodiscard]] int rom_header_descramble(uint8_t *copy, const uint8_t *table);

// Field-wise conversion between the 140/56 stored bytes and the records.
void rom_header_decode(const uint8_t *bytes, RomHeader *out);
void rom_header_encode(const RomHeader &header, uint8_t *bytes);
void partition_header_decode(const uint8_t *bytes, PartitionHeader *out);
void partition_header_encode(const PartitionHeader &header, uint8_t *bytes);

// Bytes at the start of an image that a ROM header with this rom_header_size
// occupies for the checks: the 140-byte copy, or its 12 + rom_header_size
// bytes when longer.
uint64_t rom_header_bytes_needed(uint32_t rom_header_size);

// Copies the ROM header out of an image, descrambles it with table (the
// built-in header_subst_table when null) and decodes it. The image must hold
// rom_header_bytes_needed(rom_header_size) bytes: every field is read from
// the image, never made up. Returns 0 and writes *out; -1 (nothing written)
// for a null image or out, an image shorter than that, or rom_header_size
// above 164.
[[nodiscard]] int rom_header_read(const uint8_t *image, size_t image_len, RomHeader *out,
                                  const uint8_t *table = nullptr);

// Copies the 56-byte partition header at offset out of an image. Returns 0
// and writes *out; -1 (nothing written) for a null pointer or when the 56
// bytes leave the image.
[[nodiscard]] int partition_header_read(const uint8_t *image, size_t image_len, uint64_t offset,
                                        PartitionHeader *out);

// Compares two four-word versions word by word, each as the signed number
// its text shows: negative when a is older than b, 0 when equal, positive
// when newer.
[[nodiscard]] int version_compare(const uint32_t *a, const uint32_t *b);

// Reads the text form "%d.%d.%d.%d" back into four version words: four
// decimal numbers (each may carry a sign, and fits 32 bits signed) joined by
// single dots, nothing before or after. Returns 0 with version written; -1
// with nothing written for any other text (or a null argument).
[[nodiscard]] int version_from_text(const char *text, uint32_t *version);

// Writes "%d.%d.%d.%d" of the four version words (printed signed) and
// returns 0. Returns -1 with nothing written when version or out is null or
// out_size < 1, and -1 with out all zero bytes when the text and its NUL do
// not fit in out_size bytes.
[[nodiscard]] int version_to_text(const uint32_t *version, char *out, int out_size);
