// Fingerprints of package keys: they tell two key sets apart without showing
// any key value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rompack/rom_writer.h"

// SHA-256 (FIPS 180-4) of size bytes at data.
std::array<uint8_t, 32> sha256(const uint8_t *data, size_t size);

constexpr size_t KEY_FINGERPRINT_BYTES = 8;

// The first 8 bytes of the SHA-256 of the 16 key characters, the 16 IV bytes
// and the 256 table bytes, in that order; as 16 lower-case hex digits.
std::array<uint8_t, KEY_FINGERPRINT_BYTES> key_fingerprint_bytes(const RomKeys &keys);
std::string key_fingerprint(const RomKeys &keys);

// rompack build stores the fingerprint of its keys in bytes 1..11 of the ROM
// header's scramble_key (offsets 125..135), which the device does not read:
// the mark "kc1", then the fingerprint's 8 bytes. With it, a tool can tell
// that the partition key and IV it holds are not the package's, which the
// package cannot show otherwise. Packages of other makers carry none.
constexpr size_t KEY_CHECK_AT = 1;
constexpr uint8_t KEY_CHECK_MARK[3] = {'k', 'c', '1'};

// Writes the key check of keys into scramble_key (16 bytes; byte 0, the
// rotation, and bytes 12..15 untouched).
void put_key_check(const RomKeys &keys, uint8_t *scramble_key);

// The fingerprint stored in scramble_key as 16 hex digits, or "" when it
// holds no key check.
inline std::string stored_key_check(const uint8_t *scramble_key)
{
    for (size_t i = 0; i < sizeof(KEY_CHECK_MARK); ++i)
        if (scramble_key[KEY_CHECK_AT + i] != KEY_CHECK_MARK[i])
            return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    const uint8_t *fp = scramble_key + KEY_CHECK_AT + sizeof(KEY_CHECK_MARK);
    for (size_t i = 0; i < KEY_FINGERPRINT_BYTES; ++i) {
        hex += digits[fp[i] >> 4];
        hex += digits[fp[i] & 15];
    }
    return hex;
}
