// The NAND simulator's flash model: the MTD operations on a simulated chip
// (sim/nand_chip.h) as mtdchar, mtdblock and the NAND layer answer them
// (sim/nand_sim.h): bounds and alignment, the description's faults, the
// operation log's lines and the power cut (sim/nand_power_cut.h). It knows
// chips, blocks and offsets, not descriptors or how a program reaches the
// flash: the preload library (nand_preload.cpp) maps a program's calls onto
// it, and its unit test drives it directly.
//
// Owns no state of its own: the chip's cells and log are the chip unit's,
// the count and the cut the power cut's. Each NandChip is owned by its
// caller; the operations read and change its image, state and block map.
//
// Built into the preload library, so it allocates little, calls no
// interposed entry point (the backing files go through the functions given
// to nand_model_start) and ends the process at a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sim/nand_chip.h"
#include "sim/nand_sim.h"

namespace nandsim {

// Starts the model of this process on dir's operation log and count
// (nand_chip_start, nand_cut_start):
// the power cut at call cut_at (0: none) with cut_seed, the image read and
// written through pread and pwrite. Returns 0, or -1 when cut_at asks for a
// power cut and dir has no ops.count (no call is then counted).
[[nodiscard]] int nand_model_start(const char *dir, uint64_t cut_at, uint64_t cut_seed,
                                   nand_pread_fn pread, nand_pwrite_fn pwrite);

// Reads count bytes at pos, cut at the end; the chip is busy tread per page.
// Returns the bytes read (0 at or past the end), or -1 with errno (EINVAL
// for a negative pos, or the image's error). Not logged.
ssize_t nand_read(NandChip &v, void *buf, size_t count, int64_t pos);

// The write path of mtdchar and the NAND layer on mtdN, logged as "write"
// (and "reprogram", "badwrite" for its faults) and counted for the power
// cut. Returns the bytes stored, or -1 with errno (EINVAL, ENOSPC, EIO);
// *stored is set either way (a failing write may have stored its first
// blocks).
ssize_t nand_write(NandChip &v, const void *buf, size_t count, int64_t pos, size_t *stored);

// mtdblockN's write: each erase block touched is read, changed, erased and
// programmed whole, each erase and programming logged and counted. Returns
// the bytes written (those of the blocks done before a failure), or -1 with
// errno when none was (EINVAL, ENOSPC, ENOMEM, EIO); 0 for count 0.
ssize_t nand_block_write(NandChip &v, const void *buf, size_t count, int64_t pos);

// MEMERASE of [start, start + length): logged and counted. Returns 0, EINVAL
// (not aligned or not inside the chip), or EIO (a bad or erase-fail block;
// the blocks before it are erased). Ends the process at the power cut.
[[nodiscard]] int nand_erase(NandChip &v, uint64_t start, uint64_t length);

// MEMGETINFO's fault: 0, or EIO for getinfo-fail. Logged as "getinfo".
[[nodiscard]] int nand_getinfo(NandChip &v);

// MEMGETBADBLOCK of the block at offs: 0 and *bad (1 bad, 0 good), or
// EINVAL past the end, EIO for getbad-fail (*bad unchanged). Logged.
[[nodiscard]] int nand_getbad(NandChip &v, int64_t offs, int *bad);

// MEMSETBADBLOCK: marks the block at offs bad. Returns 0, or EINVAL past
// the end. Logged as "markbad".
[[nodiscard]] int nand_markbad(NandChip &v, int64_t offs);

}  // namespace nandsim
