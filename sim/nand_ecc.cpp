// The spare area's layout and the software Hamming ECC (sim/nand_ecc.h).
#include "sim/nand_ecc.h"

namespace nandsim {

namespace {

unsigned parity(unsigned x)
{
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return x & 1;
}

unsigned inverse_parity(unsigned x) { return parity(x) ^ 1; }

unsigned bits_set(unsigned x)
{
    unsigned n = 0;
    for (; x != 0; x &= x - 1)
        ++n;
    return n;
}

// The odd bits of x (1, 3, 5, 7) as a number of 4 bits.
unsigned odd_bits(unsigned x)
{
    return ((x >> 1) & 1) | (((x >> 3) & 1) << 1) | (((x >> 5) & 1) << 2) | (((x >> 7) & 1) << 3);
}

}  // namespace

NandOobLayout nand_oob_layout(const NandDevice &d)
{
    NandOobLayout lay{};
    const uint32_t oob = d.oobsize;
    const uint32_t ecc = d.pagesize / NAND_ECC_STEP * NAND_ECC_BYTES;
    if (d.pagesize <= 512) {
        // Small pages: ECC in 0..3 and 6..7, the marker in byte 5.
        lay.bad_pos = 5;
        static const uint8_t small[] = {0, 1, 2, 3, 6, 7};
        if (oob >= 16 && ecc <= sizeof(small)) {
            lay.ecc_bytes = ecc;
            for (uint32_t k = 0; k < ecc; ++k)
                lay.ecc_pos[k] = small[k];
            lay.free_count = 1;
            lay.free_offset[0] = 8;
            lay.free_length[0] = oob - 8;
        }
        return lay;
    }
    lay.bad_pos = 0;
    uint32_t at = oob == 64 ? 40 : oob == 128 ? 80 : oob - ecc;
    if (ecc > NAND_MAX_ECC_POS || ecc + 2 > oob || at < 2 || at + ecc > oob) {
        lay.free_count = 1;
        lay.free_offset[0] = 2;
        lay.free_length[0] = oob > 2 ? oob - 2 : 0;
        return lay;
    }
    lay.ecc_bytes = ecc;
    for (uint32_t k = 0; k < ecc; ++k)
        lay.ecc_pos[k] = static_cast<uint8_t>(at + k);
    lay.free_count = 2;
    lay.free_offset[0] = 2;
    lay.free_length[0] = at - 2;
    lay.free_offset[1] = at + ecc;
    lay.free_length[1] = oob - at - ecc;
    return lay;
}

// Line parities rp0..rp15 (rp 2k over the bytes whose index has bit k clear,
// rp 2k+1 over those with it set) and column parities over all bytes, each
// stored inverted, so that erased data have the ECC bytes ff ff ff. The
// bytes' parities are packed into 256 bits, whose masked parities are the
// line parities.
void nand_ecc_calculate(const uint8_t *data, uint8_t code[NAND_ECC_BYTES])
{
    uint64_t bits[4] = {};
    unsigned all = 0;
    for (unsigned i = 0; i < NAND_ECC_STEP; ++i) {
        const unsigned b = data[i];
        all ^= b;
        bits[i >> 6] |= static_cast<uint64_t>(parity(b)) << (i & 63);
    }
    // Index bits 0..5 select bits inside a word, 6 and 7 the word.
    static const uint64_t kMasks[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull,
                                       0xF0F0F0F0F0F0F0F0ull, 0xFF00FF00FF00FF00ull,
                                       0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
    const uint64_t every = bits[0] ^ bits[1] ^ bits[2] ^ bits[3];
    const unsigned total = static_cast<unsigned>(__builtin_parityll(every));
    unsigned set[8];
    for (unsigned k = 0; k < 6; ++k)
        set[k] = static_cast<unsigned>(__builtin_parityll(every & kMasks[k]));
    set[6] = static_cast<unsigned>(__builtin_parityll(bits[1] ^ bits[3]));
    set[7] = static_cast<unsigned>(__builtin_parityll(bits[2] ^ bits[3]));
    unsigned low = 0, high = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned rp_set = set[k], rp_clear = total ^ set[k];
        const unsigned pair = ((rp_set ^ 1) << 1) | (rp_clear ^ 1);  // rp 2k+1, rp 2k inverted
        if (k < 4)
            low |= pair << (2 * k);
        else
            high |= pair << (2 * (k - 4));
    }
    code[0] = static_cast<uint8_t>(high);
    code[1] = static_cast<uint8_t>(low);
    code[2] = static_cast<uint8_t>((inverse_parity(all & 0xf0) << 7) |
                                   (inverse_parity(all & 0x0f) << 6) |
                                   (inverse_parity(all & 0xcc) << 5) |
                                   (inverse_parity(all & 0x33) << 4) |
                                   (inverse_parity(all & 0xaa) << 3) |
                                   (inverse_parity(all & 0x55) << 2) | 3);
}

int nand_ecc_correct(uint8_t *data, const uint8_t stored[NAND_ECC_BYTES],
                     const uint8_t computed[NAND_ECC_BYTES])
{
    const unsigned b0 = stored[1] ^ computed[1];
    const unsigned b1 = stored[0] ^ computed[0];
    const unsigned b2 = stored[2] ^ computed[2];
    if ((b0 | b1 | b2) == 0)
        return 0;
    // One data bit: every parity pair differs in exactly one of its two.
    if (((b0 ^ (b0 >> 1)) & 0x55) == 0x55 && ((b1 ^ (b1 >> 1)) & 0x55) == 0x55 &&
        ((b2 ^ (b2 >> 1)) & 0x54) == 0x54) {
        const unsigned byte = (odd_bits(b1) << 4) + odd_bits(b0);
        const unsigned bit = odd_bits(b2 >> 2);
        data[byte] = static_cast<uint8_t>(data[byte] ^ (1u << bit));
        return 1;
    }
    // One bit of the ECC bytes themselves.
    if (bits_set(b0) + bits_set(b1) + bits_set(b2) == 1)
        return 1;
    return -1;
}

}  // namespace nandsim
