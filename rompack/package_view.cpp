/*
 * Records what a package image held during one read, and later hands out data only if it still
 * matches. Partition headers are copied and decoded first; one sequential pass then reads the
 * image through a 64 KiB buffer and offers each piece to small accumulators, which clip it to
 * their own byte range: checksums, captured words, header comparisons and block tags. Later block
 * reads copy into the caller's memory and verify there, which needs a pass that succeeded. The
 * buffer and tag states are module-wide, so two passes must not overlap.
 */
#include "rompack/package_view.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rompack/image_copy.h"
#include "rompack/rom_structure.h"

static_assert(crypto_onetimeauth_BYTES == PACKAGE_BLOCK_TAG_BYTES, "Poly1305 tag size");
static_assert(crypto_kdf_KEYBYTES == PACKAGE_VIEW_KEY_BYTES, "block key derivation key size");
static_assert(crypto_onetimeauth_KEYBYTES == 32, "Poly1305 key size");

namespace
{

// The pass copies the image through this buffer, one piece at a time.
constexpr size_t PASS_PIECE_SIZE = 64 * 1024;
constexpr char BLOCK_KEY_CONTEXT[crypto_kdf_CONTEXTBYTES + 1] = "pkgblock";

// Module state: the pass's piece buffer and the tag states of the blocks in
// progress (one per partition).
struct ViewState {
    uint8_t piece[PASS_PIECE_SIZE];
    // A 128 KiB block spans several pieces and partition ranges may overlap, so several tags can
    // be open at once.
    crypto_onetimeauth_state auth[ROM_MAX_PARTITIONS];
};

ViewState state;

// An XOR-32 over [begin, end) (end - begin a multiple of 4), fed in pieces
// that may split words.
struct XorRange {
    uint64_t begin;
    uint64_t end;
    uint32_t acc;
};

// Clips the piece to the range, then XORs the bytes in by their distance from begin, so the result
// does not depend on where pieces split. With begin 100 and a piece starting at 102, the first two
// bytes go into lanes 2 and 3 (shifts 16 and 24), and whole words follow from 104.
void xor_feed(XorRange &x, const uint8_t *piece, uint64_t pos, size_t n)
{
    const uint64_t b = pos > x.begin ? pos : x.begin;
    const uint64_t e = pos + n < x.end ? pos + n : x.end;
    // Also the exit for a zeroed XorRange, where begin and end are both 0: sums that are not
    // wanted stay 0.
    if (b >= e)
        return;
    const uint8_t *p = piece + static_cast<size_t>(b - pos);
    size_t len = static_cast<size_t>(e - b);
    unsigned lane = static_cast<unsigned>((b - x.begin) & 3);
    while (lane != 0 && len > 0) {
        x.acc ^= static_cast<uint32_t>(*p++) << (8 * lane);
        --len;
        lane = (lane + 1) & 3;
    }
    const size_t bulk = len & ~static_cast<size_t>(3);
    x.acc ^= xor32(p, bulk);
    p += bulk;
    len -= bulk;
    for (unsigned i = 0; i < len; ++i)
        x.acc ^= static_cast<uint32_t>(p[i]) << (8 * i);
}

// Four bytes at `at`, collected from the pieces.
struct WordCapture {
    bool wanted;
    uint64_t at;
    uint8_t bytes[4];
};

void capture_feed(WordCapture &c, const uint8_t *piece, uint64_t pos, size_t n)
{
    if (!c.wanted)
        return;
    // Each byte is tested on its own, so a word split by a piece boundary is completed by the next
    // call: for a word at 65534, two bytes come from the first piece and two from the second.
    for (unsigned i = 0; i < 4; ++i)
        if (c.at + i >= pos && c.at + i < pos + n)
            c.bytes[i] = piece[static_cast<size_t>(c.at + i - pos)];
}

// Compares the pieces with a private copy of the bytes at `at`; records the
// first offset that differs.
void compare_feed(PackageView *view, const uint8_t *copy, uint64_t at, size_t len,
                  const uint8_t *piece, uint64_t pos, size_t n)
{
    const uint64_t b = pos > at ? pos : at;
    const uint64_t e = pos + n < at + len ? pos + n : at + len;
    for (uint64_t i = b; i < e; ++i) {
        if (piece[static_cast<size_t>(i - pos)] != copy[static_cast<size_t>(i - at)]) {
            if (!view->changed) {
                view->changed = true;
                view->changed_at = i;
            }
            return;
        }
    }
}

// Gives each block its own one-time key, because Poly1305 must not tag two different messages
// under one key. Partition and block number form the derivation id, so partition 2, block 3 gives
// 0x200000003, and a block's bytes do not verify in another block's place.
void block_key(const PackageView &view, int k, uint32_t block, uint8_t *out)
{
    const uint64_t id = static_cast<uint64_t>(k) << 32 | block;
    (void)crypto_kdf_derive_from_key(out, crypto_onetimeauth_KEYBYTES, id, BLOCK_KEY_CONTEXT,
                                     view.key);  // always 0 for these lengths
}

// Feeds partition k's data bytes in this piece to its block tags.
void tag_feed(PackageView *view, int k, const uint8_t *piece, uint64_t pos, size_t n)
{
    const PartitionHeader &p = view->partition_headers[k];
    const PartitionRecord &r = view->records[k];
    const uint64_t begin = p.partition_offset;
    const uint64_t end = begin + p.partition_size;
    uint64_t b = pos > begin ? pos : begin;
    const uint64_t e = pos + n < end ? pos + n : end;
    // One piece can finish a block and open the next. For offset 0x100 and size 0x30000, the piece
    // at 0x20000 ends block 0 at 0x20100 and starts block 1, which runs to 0x30100.
    while (b < e) {
        const uint32_t block = static_cast<uint32_t>((b - begin) / PACKAGE_BLOCK_SIZE);
        const uint64_t block_begin = begin + uint64_t{block} * PACKAGE_BLOCK_SIZE;
        uint64_t block_end = block_begin + PACKAGE_BLOCK_SIZE;
        block_end = block_end < end ? block_end : end;
        // True once per block, because the pieces arrive in order and without gaps; otherwise a
        // state could be updated that was never started.
        if (b == block_begin) {
            uint8_t key[crypto_onetimeauth_KEYBYTES];
            block_key(*view, k, block, key);
            (void)crypto_onetimeauth_init(&state.auth[k], key);  // always 0
            sodium_memzero(key, sizeof(key));
        }
        const uint64_t stop = e < block_end ? e : block_end;
        (void)crypto_onetimeauth_update(&state.auth[k], piece + static_cast<size_t>(b - pos),
                                        static_cast<size_t>(stop - b));
        if (stop == block_end)
            (void)crypto_onetimeauth_final(&state.auth[k], view->tags[r.first_tag + block]);
        b = stop;
    }
}

uint64_t max64(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

// Collects the wanted ranges and the highest offset among them, reads the image once from 0 to
// that offset, then stores the results. Without from_image the view holds no copied header bytes,
// so the header comparison and the header and ROM sums are left out. tagged turns true only at the
// very end, so after an early return package_view_copy_block refuses every block.
int run_pass(PackageView *view, const uint8_t *image, size_t image_len, const PassSigner *signer,
             bool from_image)
{
    view->tagged = false;
    free(view->tags);
    view->tags = nullptr;
    view->tag_count = 0;
    view->changed = false;
    view->changed_at = 0;
    // Not reset here: package_view_copy_headers may have set it just before, and a chain broken
    // off that way must not be tagged.
    if (view->cut_short)
        return -2;  // the header copies already met the image's end
    if (sodium_init() < 0)
        return -1;
    // A new key for every pass: block ids repeat from one pass to the next, and under an old key
    // the same one-time key would cover different data.
    randombytes_buf(view->key, sizeof(view->key));

    const RomHeader &h = view->rom_header;
    uint64_t stream_end = from_image ? view->header_bytes_len : 0;
    XorRange rom{};
    WordCapture last[2] = {};
    const uint64_t first = rom_first_partition_header(h);
    view->rom_sum_in_image = from_image && range_in_image(first, h.rom_size, image_len);
    if (view->rom_sum_in_image) {
        rom.begin = first;
        rom.end = first + uint64_t{h.rom_size / 4} * 4;
        stream_end = max64(stream_end, rom.end);
        const uint32_t words = h.rom_size / 4;
        for (uint32_t i = 0; i < 2 && i < words; ++i) {
            // Counts back from the end: for 3 words at offset 200 the range ends at 212, so
            // last[0] captures 208 and last[1] captures 204. With a single word, last[1] stays
            // unwanted and is reported as 0.
            last[i].at = rom.end - 4 * (i + 1);
            last[i].wanted = true;
        }
    }

    XorRange header_sum[ROM_MAX_PARTITIONS] = {};
    XorRange data_sum[ROM_MAX_PARTITIONS] = {};
    WordCapture first_word[ROM_MAX_PARTITIONS] = {};
    uint32_t tags = 0;
    const int count = view->header_count;
    for (int k = 0; k < count; ++k) {
        const PartitionHeader &p = view->partition_headers[k];
        PartitionRecord &r = view->records[k];
        if (from_image) {
            stream_end = max64(stream_end, r.header_offset + PARTITION_HEADER_BYTES);
            const uint64_t covered = uint64_t{p.partition_header_size / 4} * 4;
            r.header_sum_in_image = range_in_image(r.header_offset + ROM_HEADER_FIXED_BYTES,
                                                   covered, image_len);
            if (r.header_sum_in_image) {
                header_sum[k].begin = r.header_offset + ROM_HEADER_FIXED_BYTES;
                header_sum[k].end = header_sum[k].begin + covered;
                stream_end = max64(stream_end, header_sum[k].end);
            }
        }
        r.data_in_image = range_in_image(p.partition_offset, p.partition_size, image_len);
        first_word[k].at = p.partition_offset;
        first_word[k].wanted = range_in_image(p.partition_offset, 4, image_len);
        if (first_word[k].wanted)
            stream_end = max64(stream_end, p.partition_offset + 4);
        r.blocks = 0;
        // Each partition's tags lie in a row in one shared array: with 2, 0 and 3 blocks,
        // first_tag is 0, 2 and 2, and 5 tags are allocated.
        r.first_tag = tags;
        if (r.data_in_image) {
            data_sum[k].begin = p.partition_offset;
            data_sum[k].end = data_sum[k].begin + uint64_t{p.partition_size / 4} * 4;
            r.blocks = static_cast<uint32_t>((uint64_t{p.partition_size} + PACKAGE_BLOCK_SIZE - 1) /
                                             PACKAGE_BLOCK_SIZE);
            tags += r.blocks;
            stream_end = max64(stream_end, uint64_t{p.partition_offset} + p.partition_size);
        }
    }
    if (signer != nullptr)
        stream_end = max64(stream_end, signer->end);
    if (stream_end > image_len)
        stream_end = image_len;  // every range above lies in the image

    if (tags > 0) {
        view->tags = static_cast<uint8_t(*)[PACKAGE_BLOCK_TAG_BYTES]>(
            calloc(tags, PACKAGE_BLOCK_TAG_BYTES));
        if (view->tags == nullptr)
            return -1;
    }
    view->tag_count = tags;

    auto *sign = signer != nullptr ? static_cast<crypto_sign_state *>(signer->state) : nullptr;
    // Tags and signature need their bytes in order and once each, so the loop also reads the gaps
    // between ranges. Each piece is copied before use: all checks see the same bytes even if the
    // image changes meanwhile.
    for (uint64_t pos = 0; pos < stream_end; pos += PASS_PIECE_SIZE) {
        const size_t n = stream_end - pos < PASS_PIECE_SIZE ? static_cast<size_t>(stream_end - pos)
                                                            : PASS_PIECE_SIZE;
        if (image_copy(state.piece, image + static_cast<size_t>(pos), n) != 0) {
            view->cut_short = true;
            // The start of the piece that failed, not the exact byte, since image_copy does not
            // tell how far it got.
            view->cut_at = pos;
            free(view->tags);
            view->tags = nullptr;
            view->tag_count = 0;
            return -2;
        }
        const uint8_t *piece = state.piece;
        if (sign != nullptr && pos < signer->end) {
            const uint64_t left = signer->end - pos;
            (void)crypto_sign_update(sign, piece, left < n ? static_cast<size_t>(left) : n);
        }
        if (from_image) {
            compare_feed(view, view->header_bytes, 0, view->header_bytes_len, piece, pos, n);
            xor_feed(rom, piece, pos, n);
            capture_feed(last[0], piece, pos, n);
            capture_feed(last[1], piece, pos, n);
        }
        for (int k = 0; k < count; ++k) {
            const PartitionRecord &r = view->records[k];
            if (from_image) {
                compare_feed(view, view->raw_headers[k], r.header_offset, PARTITION_HEADER_BYTES,
                             piece, pos, n);
                xor_feed(header_sum[k], piece, pos, n);
            }
            capture_feed(first_word[k], piece, pos, n);
            if (r.data_in_image) {
                xor_feed(data_sum[k], piece, pos, n);
                tag_feed(view, k, piece, pos, n);
            }
        }
    }

    view->rom_sum = rom.acc;
    for (int i = 0; i < 2; ++i)
        view->rom_last_words[i] = last[i].wanted ? le32_load(last[i].bytes) : 0;
    for (int k = 0; k < count; ++k) {
        PartitionRecord &r = view->records[k];
        r.header_sum = header_sum[k].acc;
        r.data_sum = data_sum[k].acc;
        r.first_word = first_word[k].wanted ? le32_load(first_word[k].bytes) : 0;
    }
    view->tagged = true;
    return 0;
}

}  // namespace

// Frees through the stored pointer, so the view must be zeroed or already filled, never
// uninitialised. The final wipe also removes the block key and lets a second call do nothing.
void package_view_release(PackageView *view)
{
    if (view == nullptr)
        return;
    free(view->tags);
    // A zeroed view has tool_fd 0, normally standard input; the flag keeps that from being closed.
    if (view->tool_extracted)
        (void)close(view->tool_fd);
    sodium_memzero(view, sizeof(*view));
}

// Needs view->rom_header filled, and must run before the pass, which takes header_count, the raw
// copies and cut_short from here.
void package_view_copy_headers(PackageView *view, const uint8_t *image, size_t image_len)
{
    const RomHeader &h = view->rom_header;
    const int num = h.partition_num < ROM_MAX_PARTITIONS ? static_cast<int>(h.partition_num)
                                                         : ROM_MAX_PARTITIONS;
    view->header_count = 0;
    uint64_t offset = rom_first_partition_header(h);
    for (int k = 0; k < num; ++k) {
        if (!range_in_image(offset, PARTITION_HEADER_BYTES, image_len))
            break;
        if (image_copy(view->raw_headers[k], image + offset, PARTITION_HEADER_BYTES) != 0) {
            view->cut_short = true;
            view->cut_at = offset;
            break;
        }
        partition_header_decode(view->raw_headers[k], &view->partition_headers[k]);
        view->records[k] = PartitionRecord{};
        view->records[k].header_offset = offset;
        view->header_count = k + 1;
        offset = rom_next_partition_header(offset, view->partition_headers[k]);
    }
}

int package_view_pass(PackageView *view, const uint8_t *image, size_t image_len,
                      const PassSigner *signer)
{
    return run_pass(view, image, image_len, signer, true);
}

int package_view_plan(PackageView *view, const uint8_t *image, size_t image_len,
                      const PartitionHeader *headers, const int32_t *burn_flags, int count,
                      uint32_t encrypt_type)
{
    if (view == nullptr || count < 0 || count > ROM_MAX_PARTITIONS ||
        (count > 0 && (headers == nullptr || burn_flags == nullptr)))
        return -1;
    // Wipes the whole view, so headers and burn_flags must not point into it.
    package_view_release(view);
    view->rom_header.partition_num = static_cast<uint32_t>(count);
    view->rom_header.encrypt_type = encrypt_type;
    view->header_count = count;
    for (int k = 0; k < count; ++k) {
        view->partition_headers[k] = headers[k];
        view->burn_flags[k] = burn_flags[k];
    }
    return run_pass(view, image, image_len, nullptr, false);
}

int package_view_copy_block(const PackageView &view, int k, uint32_t block, const uint8_t *image,
                            size_t image_len, uint8_t *out, uint32_t *len)
{
    if (!view.tagged || k < 0 || k >= view.header_count || out == nullptr || len == nullptr)
        return -1;
    const PartitionHeader &p = view.partition_headers[k];
    const PartitionRecord &r = view.records[k];
    if (!r.data_in_image || block >= r.blocks ||
        !range_in_image(p.partition_offset, p.partition_size, image_len))
        return -1;
    const uint64_t at = uint64_t{block} * PACKAGE_BLOCK_SIZE;
    const uint64_t left = p.partition_size - at;
    const uint32_t n = left < PACKAGE_BLOCK_SIZE ? static_cast<uint32_t>(left) : PACKAGE_BLOCK_SIZE;
    if (image_copy(out, image + p.partition_offset + static_cast<size_t>(at), n) != 0)
        return -2;
    *len = n;
    uint8_t key[crypto_onetimeauth_KEYBYTES];
    block_key(view, k, block, key);
    // Verifies out, not the image, so the bytes checked are the ones the caller goes on to use.
    // *len is already set when this fails.
    const int rc = crypto_onetimeauth_verify(view.tags[r.first_tag + block], out, n, key);
    sodium_memzero(key, sizeof(key));
    return rc == 0 ? 0 : -1;
}

// Stops at the first bad block with the earlier ones already in out, so on failure the whole
// buffer must be discarded. A partition without tagged blocks returns 0 and leaves out untouched.
int package_view_copy_data(const PackageView &view, int k, const uint8_t *image, size_t image_len,
                           uint8_t *out)
{
    if (k < 0 || k >= view.header_count)
        return -1;
    const uint32_t blocks = view.records[k].blocks;
    for (uint32_t j = 0; j < blocks; ++j) {
        uint32_t len = 0;
        const int rc = package_view_copy_block(view, k, j, image, image_len,
                                               out + static_cast<size_t>(j) * PACKAGE_BLOCK_SIZE,
                                               &len);
        if (rc != 0)
            return rc;
    }
    return 0;
}
