#include "rompack/rom_signature.h"

#include <sodium.h>

#include <cstring>

#include "log/log.h"
#include "rompack/image_copy.h"
#include "rompack/result_codes.h"
#include "rompack/rom_structure.h"

// The header's sizes are plain numbers. The build stops here if they differ from libsodium's,
// because buffers sized by one are handed to functions that go by the other.
static_assert(crypto_sign_BYTES == SIGNATURE_BYTES, "Ed25519 signature size");
static_assert(crypto_sign_PUBLICKEYBYTES == SIGNING_PUBLIC_KEY_BYTES, "Ed25519 public key size");
// rom_signature_pass copies SIGNATURE_KEY_ID_BYTES bytes into this field, so the two sizes must
// agree.
static_assert(sizeof(PackageView::trailer_key_id) == SIGNATURE_KEY_ID_BYTES, "key id size");
static_assert(crypto_sign_SECRETKEYBYTES == SIGNING_SECRET_KEY_BYTES, "Ed25519 secret key size");

namespace
{

// Text of a key id: 16 hex digits and a NUL.
constexpr size_t KEY_ID_TEXT_SIZE = 2 * SIGNATURE_KEY_ID_BYTES + 1;

// sodium_init may be called repeatedly, so the functions that need the library ask here first and
// their callers need no start-up step.
bool library_ready()
{
    // 0: started now, 1: started before, -1: cannot start.
    return sodium_init() >= 0;
}

// out needs KEY_ID_TEXT_SIZE characters. The high half of a byte comes first: 0xa7 becomes "a7".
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
    // Reached only by a value that is none of the enumerators. Leaving default out of the switch
    // lets a compiler warn when a new status has no phrase.
    return "the signature cannot be checked";
}

uint64_t signature_package_end(uint32_t rom_header_size, uint32_t rom_size)
{
    // The first operand is 64 bits wide, so the whole sum is: two sizes of 0xffffffff give
    // 8589934602 instead of wrapping to a small offset inside the image.
    return uint64_t{ROM_HEADER_FIXED_BYTES} + rom_header_size + rom_size;
}

int signature_key_id(const uint8_t *public_key, uint8_t *out)
{
    if (public_key == nullptr || out == nullptr || !library_ready())
        return -1;
    uint8_t digest[crypto_hash_sha256_BYTES];
    (void)crypto_hash_sha256(digest, public_key, SIGNING_PUBLIC_KEY_BYTES);  // always 0
    // The id is a shortened digest that serves to find the key. It proves nothing by itself, so
    // the signature is still verified with the full public key.
    memcpy(out, digest, SIGNATURE_KEY_ID_BYTES);
    return 0;
}

SignatureStatus signature_trailer_read(const uint8_t *image, size_t image_len,
                                       uint64_t package_end, SignatureTrailer *out)
{
    // With package_end at most image_len, the subtraction below cannot wrap and t points into the
    // image or just past its end.
    if (image == nullptr || out == nullptr || package_end > image_len)
        return SignatureStatus::Failed;
    const uint64_t left = image_len - package_end;
    const uint8_t *t = image + package_end;
    // The length is tested before the word is loaded. With 3 bytes left the result is Missing;
    // with the magic and 79 bytes left it is Malformed, as a trailer takes 80.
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
    // The trailer is built in a local buffer and copied at the very end, so out stays untouched on
    // every failure.
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    le32_store(trailer, SIGNATURE_MAGIC);
    le32_store(trailer + 4, SIGNATURE_FORMAT_VERSION);
    // The secret key's second half is its public key.
    if (signature_key_id(secret_key + crypto_sign_SEEDBYTES, trailer + 8) != 0)
        return -1;
    crypto_sign_state sign;
    // Magic, version and key id must be in place by now, because these 16 bytes are signed along
    // with the package.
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
    // A null image is not tested here; signature_trailer_read answers it with Failed.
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
        // Ids are compared before any hashing, so the package is hashed for at most one key.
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
        // A failed signature ends the search: later keys are not tried, even one with the same id.
        if (crypto_sign_final_verify(&sign, t.signature, keys[k]) != 0)
            return SignatureStatus::Bad;
        *which = k;
        return SignatureStatus::Good;
    }
    return SignatureStatus::UnknownKey;
}

int signature_outside_partition(const PartitionHeader *headers, const uint64_t *header_offsets,
                                int count, uint64_t end)
{
    for (int k = 0; k < count; ++k) {
        // Each sum is taken in 64 bits. With end 1000, data at offset 900 of size 100 ends at 1000
        // and is inside, while size 101 is outside. The kind of partition makes no difference, and
        // a count of 0 gives -1.
        const uint64_t data_end = uint64_t{headers[k].partition_offset} + headers[k].partition_size;
        if (header_offsets[k] + PARTITION_HEADER_BYTES > end || data_end > end)
            return k;
    }
    return -1;
}

namespace
{

// The trailer and the key, then the pass, with the signature fed when both
// are good and every partition lies in the signed bytes.
SignatureStatus pass_and_check(const uint8_t *image, size_t image_len,
                               const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES], size_t key_count,
                               PackageView *view, SignatureTrailer *t)
{
    if (!library_ready() || (keys == nullptr && key_count > 0))
        return SignatureStatus::Failed;
    const RomHeader &h = view->rom_header;
    const uint64_t end = signature_package_end(h.rom_header_size, h.rom_size);
    // The trailer is read from a copy: a package file cut short under the
    // copy ends the check there.
    uint8_t trailer[SIGNATURE_TRAILER_BYTES] = {};
    const size_t left = end <= image_len ? image_len - static_cast<size_t>(end) : 0;
    const size_t have = left < sizeof(trailer) ? left : sizeof(trailer);
    if (end <= image_len && image_copy(trailer, image + end, have) != 0) {
        view->cut_short = true;
        view->cut_at = end;
        return SignatureStatus::Failed;
    }
    SignatureStatus status = end <= image_len ? signature_trailer_read(trailer, have, 0, t)
                                              : SignatureStatus::Failed;
    size_t k = 0;
    if (status == SignatureStatus::Good) {
        for (; k < key_count; ++k) {
            uint8_t id[SIGNATURE_KEY_ID_BYTES];
            if (signature_key_id(keys[k], id) != 0)
                return SignatureStatus::Failed;
            if (memcmp(id, t->key_id, sizeof(id)) == 0)
                break;
        }
        if (k == key_count)
            status = SignatureStatus::UnknownKey;
    }
    if (status == SignatureStatus::Good) {
        uint64_t offsets[ROM_MAX_PARTITIONS];
        for (int i = 0; i < view->header_count; ++i)
            offsets[i] = view->records[i].header_offset;
        // A header that does not lie in the image at all lies outside too.
        if (view->header_count < static_cast<int>(h.partition_num) ||
            signature_outside_partition(view->partition_headers, offsets, view->header_count,
                                        end) >= 0)
            status = SignatureStatus::OutsidePackage;
    }
    if (status != SignatureStatus::Good) {
        // The checksums are judged all the same, and first.
        if (package_view_pass(view, image, image_len, nullptr) != 0)
            return SignatureStatus::Failed;
        return status;
    }
    crypto_sign_state sign;
    (void)crypto_sign_init(&sign);  // always 0
    const PassSigner signer = {&sign, end};
    if (package_view_pass(view, image, image_len, &signer) != 0)
        return SignatureStatus::Failed;
    // The trailer's head as the copy above has it.
    uint8_t head[SIGNATURE_SIGNED_HEAD_BYTES];
    le32_store(head, t->magic);
    le32_store(head + 4, t->format_version);
    memcpy(head + 8, t->key_id, SIGNATURE_KEY_ID_BYTES);
    (void)crypto_sign_update(&sign, head, sizeof(head));
    if (crypto_sign_final_verify(&sign, t->signature, keys[k]) != 0)
        return SignatureStatus::Bad;
    return SignatureStatus::Good;
}

}  // namespace

SignatureStatus rom_signature_pass(const uint8_t *image, size_t image_len,
                                   const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES],
                                   size_t key_count, PackageView *view)
{
    // Cleared before anything is checked, so a result left from an earlier call cannot survive;
    // the flag becomes true for Good alone.
    view->signature_verified = false;
    // Zeroed because the key id is copied to the view whatever the status; without a readable
    // trailer the view gets zeros instead of leftover stack bytes.
    SignatureTrailer t{};
    const SignatureStatus status = pass_and_check(image, image_len, keys, key_count, view, &t);
    view->signature_verified = status == SignatureStatus::Good;
    memcpy(view->trailer_key_id, t.key_id, SIGNATURE_KEY_ID_BYTES);
    return status;
}

int rom_signature_report(SignatureStatus status, const PackageView &view)
{
    if (status == SignatureStatus::Good)
        return 0;
    char id[KEY_ID_TEXT_SIZE];
    key_id_text(view.trailer_key_id, id);
    // The key id is logged for these two statuses, where it tells which key the package claims to
    // be signed with.
    if (status == SignatureStatus::UnknownKey || status == SignatureStatus::Bad)
        log_error("package signature: %s (key %s)\n", signature_status_text(status), id);
    else
        log_error("package signature: %s\n", signature_status_text(status));
    print_upd_msg(UPD_MSG_PACKAGE_SIGNATURE_ERR);
    return UPD_MSG_PACKAGE_SIGNATURE_ERR;
}
