// The NAND simulator's spare area (OOB): its layout for a chip's geometry and
// the ECC that the kernel's NAND layer keeps there by default, software
// Hamming code with 3 bytes per 256 data bytes (it corrects one bit per 256
// bytes and detects two).
//
// Layout, as the kernel's defaults for software Hamming ECC:
//   large pages (2 KiB and more): the bad-block marker at byte 0, the ECC
//     bytes at the end of the spare area (40..63 for 64 bytes), the bytes
//     from 2 up to them free for the programs (MTD_OPS_AUTO_OOB)
//   small pages (512 bytes, 16 spare bytes): ECC at 0..3 and 6..7, the
//     marker at 5, 8..15 free
// Pure functions; no allocation, so that the preload library can use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/nand_sim.h"

namespace nandsim {

constexpr uint32_t NAND_ECC_STEP = 256;
constexpr uint32_t NAND_ECC_BYTES = 3;
constexpr uint32_t NAND_MAX_ECC_POS = 64;

struct NandOobLayout {
    uint32_t ecc_bytes;  // in all, NAND_ECC_BYTES per step of the page
    uint8_t ecc_pos[NAND_MAX_ECC_POS];
    uint32_t free_count;  // regions of free bytes (a second of length 0 as the kernel lists it)
    uint32_t free_offset[2];
    uint32_t free_length[2];
    uint32_t bad_pos;  // the bad-block marker's byte
    uint32_t avail() const { return free_length[0] + free_length[1]; }
};

// The layout for d's geometry (no ECC bytes when they do not fit).
NandOobLayout nand_oob_layout(const NandDevice &d);

// The ECC bytes of NAND_ECC_STEP data bytes, as the kernel computes them.
void nand_ecc_calculate(const uint8_t *data, uint8_t code[NAND_ECC_BYTES]);

// Checks NAND_ECC_STEP data bytes against the stored ECC bytes: 0 when they
// match, 1 when one bit differed (a data bit, which is then flipped back in
// data, or an ECC bit), -1 when the data cannot be corrected (data kept).
int nand_ecc_correct(uint8_t *data, const uint8_t stored[NAND_ECC_BYTES],
                     const uint8_t computed[NAND_ECC_BYTES]);

}  // namespace nandsim
