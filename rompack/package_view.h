// The verified view of a ROM package: what the one verification pass took
// from the image into private memory, and the only source of package facts
// after it.
//
// The image is untrusted and can change at any time: the shared image
// buffer is writable by other processes, and a mapped file shows later
// changes of the file in every page that this program has not written. So
// the pass reads it once: the ROM header and every partition header are
// copied into the view and parsed there; then one sequential pass copies the
// image piece by piece into a private buffer and, from those private bytes,
// checks that the header bytes are still the copied ones, computes every
// XOR-32 checksum, feeds the signature (on a device that requires one) and
// records a tag of every erase block of every partition's data.
//
// Owner: the caller of rom_pack_check (the upgrade run keeps one view for the
// life of the process). rom_pack_check fills it; the burn plan, the flasher,
// the special partitions and the tool handover read it. Nothing after the
// pass reads a header from the live image again: the flasher copies each
// block of data into a private block buffer and writes it only when its tag
// is the recorded one (package_view_copy_block).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/rom_format.h"

// The erase block in which partition data are tagged (the flash's block).
constexpr uint32_t PACKAGE_BLOCK_SIZE = 0x20000;
constexpr size_t PACKAGE_BLOCK_TAG_BYTES = 16;
constexpr size_t PACKAGE_VIEW_KEY_BYTES = 32;
// The ROM header bytes the checks read: 12 + rom_header_size, at most 176.
constexpr size_t PACKAGE_HEADER_BYTES_MAX = ROM_HEADER_FIXED_BYTES + ROM_HEADER_SIZE_MAX;

// What the pass found for partition header k.
struct PartitionRecord {
    uint64_t header_offset;
    bool header_sum_in_image;  // the words of its header checksum lie in the image
    uint32_t header_sum;       // their XOR-32
    bool data_in_image;        // partition_size bytes at partition_offset lie in the image
    uint32_t data_sum;         // XOR-32 of the data
    uint32_t first_word;       // the first data word (0 when it does not lie in the image)
    uint32_t first_tag;        // index of the tag of its block 0
    uint32_t blocks;           // tagged blocks: partition_size / PACKAGE_BLOCK_SIZE rounded up
};

struct PackageView {
    // The ROM header bytes as stored (header_bytes_len of them) and their
    // descrambled record.
    uint8_t header_bytes[PACKAGE_HEADER_BYTES_MAX];
    size_t header_bytes_len;
    RomHeader rom_header;

    // The partition headers copied (those whose 56 bytes lie in the image,
    // in chain order, at most partition_num), as stored and as records.
    int header_count;
    uint8_t raw_headers[ROM_MAX_PARTITIONS][PARTITION_HEADER_BYTES];
    PartitionHeader partition_headers[ROM_MAX_PARTITIONS];
    PartitionRecord records[ROM_MAX_PARTITIONS];
    // The burn plan: 1 = write partition k. walked: the partition walk
    // began; headers_examined: the headers it looked at.
    int32_t burn_flags[ROM_MAX_PARTITIONS];
    bool walked;
    int headers_examined;

    // The sums of the ROM checksum range and its last two words.
    bool rom_sum_in_image;
    uint32_t rom_sum;
    uint32_t rom_last_words[2];
    // The pass saw a header byte other than the copied one: the image
    // changed while it was checked.
    bool changed;
    uint64_t changed_at;
    // The image ended under a copy out of it (a package file cut short while
    // it was mapped): the bytes from cut_at on could not be read.
    bool cut_short;
    uint64_t cut_at;

    // Block tags: a Poly1305 tag of every block of every recorded
    // partition's data as stored, each under its own key derived from key.
    uint8_t key[PACKAGE_VIEW_KEY_BYTES];
    uint8_t (*tags)[PACKAGE_BLOCK_TAG_BYTES];
    uint32_t tag_count;
    bool tagged;  // the pass ran and recorded the tags

    // Set by a device that requires signatures once the signature held:
    // every written block is read back and compared.
    bool signature_verified;
    uint8_t trailer_key_id[8];  // the key id of the trailer read, for the log

    // The upgrader tool this run extracted: a sealed memory file that holds
    // the tool's verified bytes (close-on-exec; it cannot be written, grown
    // or shrunk, nor its seals changed), which is what the handover starts,
    // and the tool's version. The file at /tmp/upgrader_tool, created
    // exclusively beside it, is only for whatever else reads it.
    bool tool_extracted;
    int tool_fd;
    uint32_t tool_version[VERSION_WORDS];
};

// Frees the tags and closes the tool descriptor; the view is all zero after
// it (a zero view holds nothing to release).
void package_view_release(PackageView *view);

// Copies the partition header chain of view->rom_header (partition_num, at
// most 14) out of the image into the view: header k at its chain offset, as
// long as its 56 bytes lie in the image (and can be read: a copy that meets
// the image's end sets cut_short and cut_at and ends the chain there). Sets
// header_count and each record's header_offset.
void package_view_copy_headers(PackageView *view, const uint8_t *image, size_t image_len);

// Feeds the bytes [0, end) of the package to a signature state (the
// crypto_sign_state of an Ed25519ph check) in the pass; null for none.
struct PassSigner {
    void *state;
    uint64_t end;
};

// The pass over the image: copies every byte that a copied header, a
// checksum or a partition's data covers (and, with signer, the bytes before
// signer->end) once into a private piece buffer, and from it compares the
// header bytes with the view's copies (changed, changed_at), computes the
// ROM checksum sum, each partition's header and data sums and first word,
// and the block tags (a fresh random key). Returns 0; -1 when no memory for
// the tags or the library cannot start (nothing tagged); -2 when the image
// ended under a copy (cut_short and cut_at set, nothing tagged).
[[nodiscard]] int package_view_pass(PackageView *view, const uint8_t *image, size_t image_len,
                                    const PassSigner *signer);

// A view of count partitions (at most 14) that the caller knows without a
// verification (tests, benchmarks): the view released, then the headers,
// the flags and encrypt_type put into it and the block tags recorded from
// the image, with no header bytes compared and no ROM checksum taken.
// Returns as package_view_pass (-1 too for count out of range).
[[nodiscard]] int package_view_plan(PackageView *view, const uint8_t *image, size_t image_len,
                                    const PartitionHeader *headers, const int32_t *burn_flags,
                                    int count, uint32_t encrypt_type);

// Block `block` of partition k's data, copied from the image into out
// (PACKAGE_BLOCK_SIZE bytes of room): *len receives its length. Returns 0
// when its tag is the recorded one; -1 when it differs (out holds the bytes
// read, never to be used) or partition k has no such recorded block; -2
// when the image ended under the copy (the package file was cut short).
[[nodiscard]] int package_view_copy_block(const PackageView &view, int k, uint32_t block,
                                          const uint8_t *image, size_t image_len, uint8_t *out,
                                          uint32_t *len);

// Partition k's whole data copied from the image into out (partition_size
// bytes of room), block after block, each checked as package_view_copy_block
// does. Returns 0, or -1 or -2 (as package_view_copy_block) at the first
// block that differs or cannot be read.
[[nodiscard]] int package_view_copy_data(const PackageView &view, int k, const uint8_t *image,
                                         size_t image_len, uint8_t *out);
