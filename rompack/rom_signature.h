// Package signatures: an Ed25519ph (prehashed Ed25519, libsodium) signature
// in a trailer right after the package's last byte.
//
// The package ends at 12 + rom_header_size + rom_size, where its ROM checksum
// range ends; a device that checks no signature never reads past that point,
// so a signed package installs wherever an unsigned one does. The trailer,
// SIGNATURE_TRAILER_BYTES long, little-endian words:
//
//   offset  size  field
//        0     4  magic, SIGNATURE_MAGIC ("RSIG" on disk)
//        4     4  format version, SIGNATURE_FORMAT_VERSION
//        8     8  key id: the first 8 bytes of the SHA-256 of the public key
//       16    64  Ed25519ph signature of every byte before it: the package
//                 and the trailer's first 16 bytes
//
// Bytes after the trailer (the rest of a larger buffer) are neither signed
// nor read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rompack/package_view.h"
#include "rompack/rom_format.h"

constexpr uint32_t SIGNATURE_MAGIC = 0x47495352;  // "RSIG" on disk
constexpr uint32_t SIGNATURE_FORMAT_VERSION = 1;
constexpr size_t SIGNATURE_KEY_ID_BYTES = 8;
constexpr size_t SIGNATURE_BYTES = 64;
constexpr size_t SIGNATURE_SIGNED_HEAD_BYTES = 16;  // magic, version, key id
constexpr size_t SIGNATURE_TRAILER_BYTES = SIGNATURE_SIGNED_HEAD_BYTES + SIGNATURE_BYTES;
constexpr size_t SIGNING_PUBLIC_KEY_BYTES = 32;
constexpr size_t SIGNING_SECRET_KEY_BYTES = 64;  // libsodium's form: seed, then public key

struct SignatureTrailer {
    uint32_t magic;
    uint32_t format_version;
    uint8_t key_id[SIGNATURE_KEY_ID_BYTES];
    uint8_t signature[SIGNATURE_BYTES];
};

// What signature_check found.
enum class SignatureStatus {
    Good,        // signed by keys[*which], and the signature holds
    Missing,     // no trailer: the image ends with the package, or no trailer magic follows it
    Malformed,   // a trailer magic, but cut short or of another format version
    UnknownKey,  // a well-formed trailer whose key id is none of the keys'
    Bad,         // the key is known, the signature does not hold
    OutsidePackage,  // a partition header or a flash partition's data lie past the package end
    Failed,      // the package end lies outside the image, or the library cannot start
};

// A plain phrase for status ("no signature trailer").
const char *signature_status_text(SignatureStatus status);

// 12 + rom_header_size + rom_size in 64 bits: where the trailer starts.
uint64_t signature_package_end(uint32_t rom_header_size, uint32_t rom_size);

// The key id of public_key (SIGNING_PUBLIC_KEY_BYTES). Returns 0 and writes
// out (SIGNATURE_KEY_ID_BYTES); -1 when the library cannot start.
[[nodiscard]] int signature_key_id(const uint8_t *public_key, uint8_t *out);

// Reads the trailer at package_end. Returns Good and writes *out, or Missing,
// Malformed or Failed (package_end past image_len) with nothing written.
SignatureStatus signature_trailer_read(const uint8_t *image, size_t image_len,
                                       uint64_t package_end, SignatureTrailer *out);

// Signs the package_end bytes at image with secret_key and writes the
// SIGNATURE_TRAILER_BYTES trailer bytes to out. Returns 0; -1 (nothing
// written) for a null pointer or when the library cannot start.
[[nodiscard]] int signature_create(const uint8_t *image, uint64_t package_end,
                                   const uint8_t *secret_key, uint8_t *out);

// Checks the trailer at package_end against key_count public keys (each
// SIGNING_PUBLIC_KEY_BYTES; keys may be null when key_count is 0): the
// trailer's key id picks the key, whose signature must hold over the bytes
// before the signature, read in one pass. Writes *which (the key's index)
// only for Good; trailer, when not null, gets the trailer when it could be
// read (every status but Missing, Malformed and Failed).
SignatureStatus signature_check(const uint8_t *image, size_t image_len, uint64_t package_end,
                                const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES], size_t key_count,
                                size_t *which, SignatureTrailer *trailer = nullptr);

// The first of count partitions (header k at header_offsets[k]) whose header
// or data do not lie wholly in the package's first end bytes, or -1: a device
// that requires signatures refuses a package with one (OutsidePackage), and
// so does `rompack verify --pubkey`.
[[nodiscard]] int signature_outside_partition(const PartitionHeader *headers,
                                              const uint64_t *header_offsets, int count,
                                              uint64_t end);

// The device's pass (package_view_pass, rompack/package_view.h) with the
// signature: the trailer after the package of view->rom_header is read and
// its key picked from key_count keys; when every partition header copied
// into the view (all partition_num of them) and every partition's data lie
// in the package, the pass feeds the signature from its private copies of
// the package's bytes, which are thereby the bytes that the headers, the
// checksums and the block tags were taken from. Otherwise the pass runs
// without it. Sets view->signature_verified (and trailer_key_id) and
// returns what was found; Failed also when the pass could not run.
SignatureStatus rom_signature_pass(const uint8_t *image, size_t image_len,
                                   const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES],
                                   size_t key_count, PackageView *view);

// 0 for Good; else logs status at error level with what was found, then the
// code's message, and returns UPD_MSG_PACKAGE_SIGNATURE_ERR.
[[nodiscard]] int rom_signature_report(SignatureStatus status, const PackageView &view);
