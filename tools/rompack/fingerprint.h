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

// The first 8 bytes of the SHA-256 of the 16 key characters, the 16 IV bytes
// and the 256 table bytes, in that order, as 16 lower-case hex digits.
std::string key_fingerprint(const RomKeys &keys);
