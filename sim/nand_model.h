// The NAND simulator's flash model: erase blocks and pages of one or more
// chips on their backing files (formats in sim/nand_sim.h), bad blocks, the
// description's faults, the power cut, the timing model's busy times and the
// operation log. It knows blocks, pages and offsets, not descriptors or how
// a program reaches the flash: the preload library (nand_preload.cpp) maps a
// program's calls onto it, and its unit test drives it directly.
//
// Owns: the operation log's descriptor, the mapping of ops.count, the power
// cut's parameters and the backing file access, one set per process
// (nand_model_start). Each NandChip is owned by its caller; the model reads
// and changes the chip's image, state and block map.
//
// Built into the preload library, so it allocates little, calls no
// interposed entry point (the backing files go through the functions given
// to nand_model_start) and ends the process at a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sim/nand_sim.h"

namespace nandsim
{

// Positioned reads and writes of the backing image (the C library's
// pread64 and pwrite64, or the next definitions of them).
using nand_pread_fn = ssize_t (*)(int, void *, size_t, off64_t);
using nand_pwrite_fn = ssize_t (*)(int, const void *, size_t, off64_t);

// One simulated chip and its files.
struct NandChip {
    NandDevice d;
    int img_fd;      // mtdN.img
    uint8_t *state;  // mtdN.state: blocks bytes, then pages bytes (shared)
    char *map;       // mtdN.map: blocks characters and a newline (shared)
};

// Reads and parses dir's description file (nand_parse). Returns 0, 1 when
// dir has none (not a device root with simulated flash), or -1 with the
// reason in error[error_size]; *out is undefined unless 0.
[[nodiscard]] int nand_description_read(const char *dir, NandDescription *out, char *error,
                                        size_t error_size);

// Opens the files of chip->d's device in dir (the simulator's directory):
// the image with a descriptor of the model's own, state and block map mapped
// shared. Returns 0, or -1 when one of them cannot be opened (the fields of
// the ones that failed are then -1 or null).
[[nodiscard]] int nand_chip_open(NandChip *chip, const char *dir);

// Starts the model of this process on dir's operation log and count:
// the power cut at call cut_at (0: none) with cut_seed, the image read and
// written through pread and pwrite. Returns 0, or -1 when cut_at asks for a
// power cut and dir has no ops.count (no call is then counted).
[[nodiscard]] int nand_model_start(const char *dir, uint64_t cut_at, uint64_t cut_seed,
                                   nand_pread_fn pread, nand_pwrite_fn pwrite);

// Whether block blk is bad (from the start or marked since).
bool block_bad(const NandChip &v, uint32_t blk);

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
