// Package signing for rompack: the key files of keygen, and what info and
// verify say about a package's signature trailer (rompack/rom_signature.h).
//
// Key files are text: lines starting with '#' or ';' and blank lines are
// comments, and one line holds the key in hex: a public key file 64 digits
// (the 32-byte Ed25519 public key, as package_signing_public_key takes it), a
// secret key file 128 digits (libsodium's 64-byte form: the seed, then the
// public key). A secret key is never printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inspect.h"
#include "rompack/rom_signature.h"

std::string hex_text(const uint8_t *data, size_t size);

// Parses a key file's text (read from path, named in messages) holding a key
// of bytes bytes. Returns true and fills *key, or false with the reason.
bool parse_signing_key(const std::string &text, const std::string &path, size_t bytes,
                       std::vector<uint8_t> *key, std::string *error);

// A secret key whose second half is not the public key of its seed.
bool secret_key_consistent(const std::vector<uint8_t> &secret);

// The key file texts of a new key pair, with comment lines saying what they are.
std::string public_key_text(const uint8_t *public_key);
std::string secret_key_text(const uint8_t *secret_key);

// What a package holds after its last byte.
struct SignatureInfo {
    bool known = false;        // the package end could be read (ROM header readable)
    uint64_t package_end = 0;  // 12 + rom_header_size + rom_size
    SignatureStatus trailer = SignatureStatus::Missing;  // Good: a well-formed trailer
    SignatureTrailer fields{};  // valid when trailer is Good
    uint64_t bytes_after = 0;   // file bytes after the package and its trailer
};

SignatureInfo inspect_signature(const std::vector<uint8_t> &image, const PackageInfo &info);

nlohmann::ordered_json signature_json(const SignatureInfo &s);
std::string signature_text(const SignatureInfo &s);
