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

// The device's check, right after the ROM checksum, of the package whose
// header is h: signature_check with keys, in one pass that copies each byte
// of the package once into a buffer of its own and feeds both the signature
// and, for every flash partition (id 0..13) whose header and data lie in the
// package, a SHA-256 of its data as the flasher writes them (the first 1024
// bytes decrypted when h.encrypt_type is 1 and the partition holds 1024 or
// more), and for every special partition (id 255 or more) whose data lie in
// the package, a SHA-256 of its data as rom_pack_check writes its file (the
// head decrypted the same way for a configuration modification, type 3). A status other than Good is logged at error level with what was
// found, then as the code's message.
// Returns 0 with the digests kept for signature_partition_digest, or
// UPD_MSG_PACKAGE_SIGNATURE_ERR with none kept.
[[nodiscard]] int rom_signature_check(const uint8_t *image, size_t image_len, const RomHeader &h,
                                      const uint8_t (*keys)[SIGNING_PUBLIC_KEY_BYTES],
                                      size_t key_count);

// The digest that the last successful rom_signature_check took of the flash
// partition whose data are the size bytes at offset. Returns 0 and writes
// out (32 bytes); -1 when no such partition was hashed (nothing written).
[[nodiscard]] int signature_partition_digest(uint32_t offset, uint32_t size, uint8_t *out);

// Whether the size bytes at data, the data of a special partition as about
// to be written to its file, have the digest that the last successful
// rom_signature_check took of the special partition whose data are the size
// bytes at offset. false when no such partition was hashed.
[[nodiscard]] bool signature_special_partition_matches(uint32_t offset, uint32_t size,
                                                       const uint8_t *data);
