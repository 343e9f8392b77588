#include "rompack/rom_signature.h"

#include <sodium.h>

#include <cstring>

#include "flash/aes128.h"
#include "log/log.h"
#include "rompack/result_codes.h"
#include "keys/rom_keys.h"
#include "rompack/rom_structure.h"

static_assert(crypto_sign_BYTES == SIGNATURE_BYTES, "Ed25519 signature size");
static_assert(crypto_sign_PUBLICKEYBYTES == SIGNING_PUBLIC_KEY_BYTES, "Ed25519 public key size");
static_assert(crypto_sign_SECRETKEYBYTES == SIGNING_SECRET_KEY_BYTES, "Ed25519 secret key size");

namespace
{

// Text of a key id: 16 hex digits and a NUL.
constexpr size_t KEY_ID_TEXT_SIZE = 2 * SIGNATURE_KEY_ID_BYTES + 1;
// The pass copies the package through this buffer, one piece at a time.
constexpr size_t PASS_CHUNK_SIZE = 64 * 1024;

// One partition's data as the pass hashes them: a flash partition's as the
// flasher writes them, a special partition's as rom_pack_check writes its file.
struct PartitionHash {
    uint32_t offset;
    uint32_t size;
    bool special;  // partition_id SPECIAL_PARTITION_ID_MIN or more
    bool head_encrypted;
    uint32_t head_filled;  // bytes of the head collected so far
    uint8_t head[PARTITION_HEAD_SIZE];
    crypto_hash_sha256_state sha;
    uint8_t digest[crypto_hash_sha256_BYTES];
};

// Module state: the pass's buffer and hashes, and the digests of the last
// package whose signature held.
struct SignatureState {
    uint8_t chunk[PASS_CHUNK_SIZE];
    PartitionHash parts[ROM_MAX_PARTITIONS];
    int part_count;
    bool digests_valid;
};

SignatureState state;

// The flash and special partitions of the package's first end bytes, from
// the headers as the image holds them now; -1 when a header or a flash
// partition's data do not lie inside them (nothing there is signed). A
// special partition whose data do not lie inside them gets no digest, so it
// is never extracted. The digests are keyed by the data's range, so that a
// header read differently later finds none.
int collect_partitions(const uint8_t *image, size_t image_len, const RomHeader &h, uint64_t end)
{
    int count = 0;
    uint64_t offset = rom_first_partition_header(h);
    const uint32_t num = h.partition_num < ROM_MAX_PARTITIONS ? h.partition_num : ROM_MAX_PARTITIONS;
    for (uint32_t k = 0; k < num; ++k) {
        PartitionHeader p;
        if (offset + PARTITION_HEADER_BYTES > end ||
            partition_header_read(image, image_len, offset, &p) != 0)
            return -1;
        const uint64_t data_end = uint64_t{p.partition_offset} + p.partition_size;
        const bool special = p.partition_id >= SPECIAL_PARTITION_ID_MIN;
        if (p.partition_id <= FLASH_PARTITION_ID_MAX && data_end > end)
            return -1;
        if (p.partition_id <= FLASH_PARTITION_ID_MAX || (special && data_end <= end)) {
            PartitionHash &ph = state.parts[count++];
            ph.offset = p.partition_offset;
            ph.size = p.partition_size;
            ph.special = special;
            // Of the special partitions, only a configuration modification
            // is written with its head decrypted.
            ph.head_encrypted = h.encrypt_type == 1 && p.partition_size >= PARTITION_HEAD_SIZE &&
                                (!special || p.partition_type == PARTITION_TYPE_CONFIG_MODIFY);
            ph.head_filled = 0;
            (void)crypto_hash_sha256_init(&ph.sha);  // always 0
        }
        offset = rom_next_partition_header(offset, p);
    }
    return count;
}

// Feeds the bytes [pos, pos + n) of the package, copied to data, to the
// partition hashes whose data they hold.
void hash_partitions(const uint8_t *data, uint64_t pos, size_t n)
{
    for (int i = 0; i < state.part_count; ++i) {
        PartitionHash &ph = state.parts[i];
        const uint64_t data_end = uint64_t{ph.offset} + ph.size;
        const uint64_t begin = pos > ph.offset ? pos : ph.offset;
        const uint64_t stop = pos + n < data_end ? pos + n : data_end;
        if (begin >= stop)
            continue;
        // Both lie in this piece of n bytes.
        const uint8_t *from = data + static_cast<size_t>(begin - pos);
        size_t len = static_cast<size_t>(stop - begin);
        const uint64_t rel = begin - ph.offset;
        if (ph.head_encrypted && rel < PARTITION_HEAD_SIZE) {
            const size_t room = static_cast<size_t>(PARTITION_HEAD_SIZE - rel);
            const size_t take = room < len ? room : len;
            memcpy(ph.head + static_cast<size_t>(rel), from, take);
            ph.head_filled += static_cast<uint32_t>(take);
            if (ph.head_filled == PARTITION_HEAD_SIZE) {
                // The flasher writes the head decrypted.
                decrypt_partition_head(PARTITION_HEAD_KEY, ph.head, PARTITION_HEAD_SIZE);
                (void)crypto_hash_sha256_update(&ph.sha, ph.head, PARTITION_HEAD_SIZE);
            }
            from += take;
            len -= take;
        }
        if (len > 0)
            (void)crypto_hash_sha256_update(&ph.sha, from, len);
    }
}

bool library_ready()
{
    // 0: started now, 1: started before, -1: cannot start.
    return sodium_init() >= 0;
}

void key_id_text(const uint8_t *id, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < SIGNATURE_KEY_ID_BYTES; ++i) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 15];
    }
    out[2 * SIGNATURE_KEY_ID_BYTES] = '\0';
}

// The multi-part state over the package and the trailer's signed head.
void hash_signed_bytes(crypto_sign_state *sign, const uint8_t *image, uint64_t package_end,
                       const uint8_t *head)
{
    (void)crypto_sign_init(sign);  // always 0
    (void)crypto_sign_update(sign, image, package_end);
    (void)crypto_sign_update(sign, head, SIGNATURE_SIGNED_HEAD_BYTES);
}

}  // namespace

const char *signature_status_text(SignatureStatus status)
{
    switch (status) {
    case SignatureStatus::Good:
        return "good signature";
    case SignatureStatus::Missing:
        return "no signature trailer";
    case SignatureStatus::Malformed:
        return "signature trailer cut short or of an unknown format";
    case SignatureStatus::UnknownKey:
        return "signed by an unknown key";
    case SignatureStatus::Bad:
        return "the signature does not hold";
    case SignatureStatus::OutsidePackage:
        return "a partition lies outside the signed package";
    case SignatureStatus::Failed:
        return "the signature cannot be checked";
    }
    return "the signature cannot be checked";
}

uint64_t signature_package_end(uint32_t rom_header_size, uint32_t rom_size)
{
    return uint64_t{ROM_HEADER_FIXED_BYTES} + rom_header_size + rom_size;
}

int signature_key_id(const uint8_t *public_key, uint8_t *out)
{
    if (public_key == nullptr || out == nullptr || !library_ready())
        return -1;
    uint8_t digest[crypto_hash_sha256_BYTES];
    (void)crypto_hash_sha256(digest, public_key, SIGNING_PUBLIC_KEY_BYTES);  // always 0
    memcpy(out, digest, SIGNATURE_KEY_ID_BYTES);
    return 0;
}

SignatureStatus signature_trailer_read(const uint8_t *image, size_t image_len,
                                       uint64_t package_end, SignatureTrailer *out)
{
    if (image == nullptr || out == nullptr || package_end > image_len)
        return SignatureStatus::Failed;
    const uint64_t left = image_len - package_end;
    const uint8_t *t = image + package_end;
    if (left < 4 || le32_load(t) != SIGNATURE_MAGIC)
        return SignatureStatus::Missing;
    if (left < SIGNATURE_TRAILER_BYTES || le32_load(t + 4) != SIGNATURE_FORMAT_VERSION)
        return SignatureStatus::Malformed;
    out->magic = SIGNATURE_MAGIC;
    out->format_version = SIGNATURE_FORMAT_VERSION;
    memcpy(out->key_id, t + 8, SIGNATURE_KEY_ID_BYTES);
    memcpy(out->signature, t + SIGNATURE_SIGNED_HEAD_BYTES, SIGNATURE_BYTES);
    return SignatureStatus::Good;
}

int signature_create(const uint8_t *image, uint64_t package_end, const uint8_t *secret_key,
                     uint8_t *out)
{
    if (image == nullptr || secret_key == nullptr || out == nullptr || !library_ready())
        return -1;
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    le32_store(trailer, SIGNATURE_MAGIC);
    le32_store(trailer + 4, SIGNATURE_FORMAT_VERSION);
    // The secret key's second half is its public key.
    if (signature_key_id(secret_key + crypto_sign_SEEDBYTES, trailer + 8) != 0)
        return -1;
    crypto_sign_state sign;
    hash_signed_bytes(&sign, image, package_end, trailer);
    if (crypto_sign_final_create(&sign, trailer + SIGNATURE_SIGNED_HEAD_BYTES, nullptr,
                                 secret_key) != 0)
        return -1;
    memcpy(out, trailer, sizeof(trailer));
    return 0;
}

SignatureStatus signature_check(const uint8_t *image, size_t image_len, uint64_t package_end,
                                const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES], size_t key_count,
                                size_t *which, SignatureTrailer *trailer)
{
    if (!library_ready() || which == nullptr || (keys == nullptr && key_count > 0))
        return SignatureStatus::Failed;
    SignatureTrailer t;
    const SignatureStatus read = signature_trailer_read(image, image_len, package_end, &t);
    if (read != SignatureStatus::Good)
        return read;
    if (trailer != nullptr)
        *trailer = t;
    for (size_t k = 0; k < key_count; ++k) {
        uint8_t id[SIGNATURE_KEY_ID_BYTES];
        if (signature_key_id(keys[k], id) != 0)
            return SignatureStatus::Failed;
        if (memcmp(id, t.key_id, sizeof(id)) != 0)
            continue;
        // The trailer's head and signature are the copies taken above: the
        // bytes checked are the bytes the key was chosen by.
        uint8_t head[SIGNATURE_SIGNED_HEAD_BYTES];
        le32_store(head, t.magic);
        le32_store(head + 4, t.format_version);
        memcpy(head + 8, t.key_id, SIGNATURE_KEY_ID_BYTES);
        crypto_sign_state sign;
        hash_signed_bytes(&sign, image, package_end, head);
        if (crypto_sign_final_verify(&sign, t.signature, keys[k]) != 0)
            return SignatureStatus::Bad;
        *which = k;
        return SignatureStatus::Good;
    }
    return SignatureStatus::UnknownKey;
}

namespace
{

// signature_check in the one pass of rom_signature_check.
SignatureStatus check_and_hash(const uint8_t *image, size_t image_len, const RomHeader &h,
                               const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES], size_t key_count,
                               SignatureTrailer *t)
{
    if (!library_ready() || (keys == nullptr && key_count > 0))
        return SignatureStatus::Failed;
    const uint64_t end = signature_package_end(h.rom_header_size, h.rom_size);
    const SignatureStatus read = signature_trailer_read(image, image_len, end, t);
    if (read != SignatureStatus::Good)
        return read;
    size_t k = 0;
    for (; k < key_count; ++k) {
        uint8_t id[SIGNATURE_KEY_ID_BYTES];
        if (signature_key_id(keys[k], id) != 0)
            return SignatureStatus::Failed;
        if (memcmp(id, t->key_id, sizeof(id)) == 0)
            break;
    }
    if (k == key_count)
        return SignatureStatus::UnknownKey;

    state.part_count = collect_partitions(image, image_len, h, end);
    if (state.part_count < 0) {
        state.part_count = 0;
        return SignatureStatus::OutsidePackage;
    }
    crypto_sign_state sign;
    (void)crypto_sign_init(&sign);  // always 0
    for (uint64_t pos = 0; pos < end; pos += PASS_CHUNK_SIZE) {
        const size_t n = end - pos < PASS_CHUNK_SIZE ? static_cast<size_t>(end - pos) : PASS_CHUNK_SIZE;
        memcpy(state.chunk, image + static_cast<size_t>(pos), n);
        (void)crypto_sign_update(&sign, state.chunk, n);
        hash_partitions(state.chunk, pos, n);
    }
    uint8_t head[SIGNATURE_SIGNED_HEAD_BYTES];
    le32_store(head, t->magic);
    le32_store(head + 4, t->format_version);
    memcpy(head + 8, t->key_id, SIGNATURE_KEY_ID_BYTES);
    (void)crypto_sign_update(&sign, head, sizeof(head));
    if (crypto_sign_final_verify(&sign, t->signature, keys[k]) != 0)
        return SignatureStatus::Bad;
    for (int i = 0; i < state.part_count; ++i)
        (void)crypto_hash_sha256_final(&state.parts[i].sha, state.parts[i].digest);
    return SignatureStatus::Good;
}

}  // namespace

namespace
{

// The kept digest of the flash (special false) or special partition whose
// data are the size bytes at offset; nullptr when there is none.
const uint8_t *kept_digest(uint32_t offset, uint32_t size, bool special)
{
    if (!state.digests_valid)
        return nullptr;
    for (int i = 0; i < state.part_count; ++i) {
        const PartitionHash &ph = state.parts[i];
        if (ph.offset == offset && ph.size == size && ph.special == special)
            return ph.digest;
    }
    return nullptr;
}

}  // namespace

int signature_partition_digest(uint32_t offset, uint32_t size, uint8_t *out)
{
    const uint8_t *digest = kept_digest(offset, size, false);
    if (out == nullptr || digest == nullptr)
        return -1;
    memcpy(out, digest, crypto_hash_sha256_BYTES);
    return 0;
}

bool signature_special_partition_matches(uint32_t offset, uint32_t size, const uint8_t *data)
{
    const uint8_t *digest = kept_digest(offset, size, true);
    if (data == nullptr || digest == nullptr)
        return false;
    uint8_t have[crypto_hash_sha256_BYTES];
    (void)crypto_hash_sha256(have, data, size);  // always 0
    return sodium_memcmp(have, digest, sizeof(have)) == 0;
}

int rom_signature_check(const uint8_t *image, size_t image_len, const RomHeader &h,
                        const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES], size_t key_count)
{
    state.digests_valid = false;
    SignatureTrailer t{};
    const SignatureStatus status = check_and_hash(image, image_len, h, keys, key_count, &t);
    if (status == SignatureStatus::Good) {
        state.digests_valid = true;
        return 0;
    }
    char id[KEY_ID_TEXT_SIZE];
    key_id_text(t.key_id, id);
    if (status == SignatureStatus::UnknownKey || status == SignatureStatus::Bad)
        log_error("package signature: %s (key %s)\n", signature_status_text(status), id);
    else
        log_error("package signature: %s\n", signature_status_text(status));
    print_upd_msg(UPD_MSG_PACKAGE_SIGNATURE_ERR);
    return UPD_MSG_PACKAGE_SIGNATURE_ERR;
}
