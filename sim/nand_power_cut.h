// The NAND simulator's power cut: the count of erase and write calls
// (ops.count, shared by every process), the choice of the call that the
// power cut interrupts, and the damage it leaves on a chip (sim/nand_sim.h
// says what each call leaves), chosen deterministically from the seed and
// the call number.
//
// Owns: the mapping of ops.count and the cut's parameters in this process
// (nand_cut_start). Uses the chip's cells (sim/nand_chip.h) for the damage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/nand_chip.h"

namespace nandsim {

// Maps dir's ops.count and sets the cut at call cut_at (from 1; 0 for
// none) with cut_seed. Returns 0, or -1 when cut_at asks for a cut and
// dir has no ops.count (no call is then counted).
[[nodiscard]] int nand_cut_start(const char *dir, uint64_t cut_at, uint64_t cut_seed);

// Counts one erase or write call; true when it is the one the power cut
// interrupts (never without ops.count).
bool cut_now();

// The power is gone: the calling process ends at once with SIGKILL.
[[noreturn]] void power_off();

// The damage of the interrupted call, from the seed and the call number
// (splitmix64).
struct CutRandom {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};
// The sequence for the interrupted call.
CutRandom cut_random();

// The erase of block blk interrupted: some pages 0xFF and unprogrammed,
// the others keep their data (some of each with two pages or more); the
// block is marked CUT.
void cut_erase_block(NandChip &v, uint32_t blk, CutRandom &rnd);
// MEMERASE of [start, start + len) interrupted: the blocks before a chosen
// one that the erase would reach are erased, that one as cut_erase_block,
// the rest untouched. A range the chip refuses is left unchanged.
void cut_erase(NandChip &v, uint64_t start, uint64_t len);
// Programming of [off, off + len) (whole subpages that the chip would
// store) interrupted: what lies before a chosen page is programmed, that
// page's part of the range gets some of its 0 bits and its block is marked
// CUT, the rest untouched.
void cut_program(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who);

}  // namespace nandsim
