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
// The ECC of what was read is checked (sim/nand_chip.h check_ecc), unless
// raw: single bits corrected, the chip's figures counted, the steps that
// failed and the bits corrected added to *failed and *corrected when given.
// Returns the bytes read (0 at or past the end), or -1 with errno (EINVAL
// for a negative pos, or the image's error). Not logged.
ssize_t nand_read(NandChip &v, void *buf, size_t count, int64_t pos, bool raw = false,
                  uint32_t *failed = nullptr, uint32_t *corrected = nullptr);

// The spare-area modes of MEMREAD and MEMWRITE (MTD_OPS_PLACE_OOB,
// MTD_OPS_AUTO_OOB, MTD_OPS_RAW).
constexpr int NAND_OPS_PLACE = 0;
constexpr int NAND_OPS_AUTO = 1;
constexpr int NAND_OPS_RAW = 2;

// The outcome of a request with data and spare bytes.
struct NandReqResult {
    size_t len;        // data bytes done
    size_t ooblen;     // spare bytes done
    uint32_t failed;   // ECC steps that failed (reads)
    uint32_t corrected;
};

// MEMWRITE: len data bytes at start (has_data false: none, a write of spare
// bytes only, into the page at start) with ooblen spare bytes (oob null:
// none), each page taking up to the bytes mode gives it (all of the spare
// area, or its free bytes for NAND_OPS_AUTO); the ECC bytes are the data's
// unless raw. Without spare bytes and not raw, exactly nand_write (with
// spare bytes, of the write faults only write-fail applies). A raw
// write without spare bytes fails with EIO and stores nothing (the kernel's
// nandsim wants a whole page with its spare area then). Returns 0 or an
// errno (EINVAL, ENOSPC, EIO), with what was done in *res. Logged as
// "write" (or "writeoob OFFSET LENGTH RESULT" for spare bytes only).
[[nodiscard]] int nand_write_req(NandChip &v, uint64_t start, const uint8_t *data, size_t len,
                                 bool has_data, const uint8_t *oob, size_t ooblen, int mode,
                                 NandReqResult *res);

// MEMREAD: as nand_write_req, reading; ECC checked unless raw. Returns 0 or
// EINVAL, with what was read and the ECC steps' outcome in *res.
[[nodiscard]] int nand_read_req(NandChip &v, uint64_t start, uint8_t *data, size_t len,
                                bool has_data, uint8_t *oob, size_t ooblen, int mode,
                                NandReqResult *res);

// MEMREADOOB: len spare bytes from the page at start, from its byte
// start % pagesize (the column) on, across pages from the column 0. Returns
// 0 and the bytes read in *done, or EINVAL.
[[nodiscard]] int nand_read_oob(NandChip &v, uint64_t start, uint8_t *out, size_t len,
                                size_t *done);
// MEMWRITEOOB: len spare bytes into the page at start, from its column on
// (all inside the one spare area). Returns 0 and *done, EINVAL, or EIO
// (stored, then failed: a write-fail block). Logged as "writeoob".
[[nodiscard]] int nand_write_oob(NandChip &v, uint64_t start, const uint8_t *bytes, size_t len,
                                 size_t *done);

// The write path of mtdchar and the NAND layer on mtdN, logged as "write"
// (and "reprogram", "badwrite" for its faults) and counted for the power
// cut. Returns the bytes stored, or -1 with errno (EINVAL, ENOSPC, EIO);
// *stored is set either way (a failing write may have stored its first
// blocks).
ssize_t nand_write(NandChip &v, const void *buf, size_t count, int64_t pos, size_t *stored);

// mtdblock's write-back of erase block blk (its whole new contents): the
// block is erased, then programmed whole; the erase and the programming are
// logged ("mtdblockN erase", "mtdblockN write") and counted. Returns 0 or
// EIO (a bad block, a failing erase, a failing write).
[[nodiscard]] int nand_block_writeback(NandChip &v, uint32_t blk, const uint8_t *data);

// MEMERASE of [start, start + length): logged and counted. Returns 0, EINVAL
// (not aligned or not inside the chip), or EIO (a bad or erase-fail block;
// the blocks before it are erased). Ends the process at the power cut.
[[nodiscard]] int nand_erase(NandChip &v, uint64_t start, uint64_t length);

// MEMGETINFO's fault: 0, or EIO for getinfo-fail. Logged as "getinfo".
[[nodiscard]] int nand_getinfo(NandChip &v);

// MEMGETBADBLOCK of the block at offs: 0 and *bad (1 bad, 0 good), or
// EINVAL past the end, EIO for getbad-fail (*bad unchanged). Logged.
[[nodiscard]] int nand_getbad(NandChip &v, int64_t offs, int *bad);

// MEMSETBADBLOCK, as the NAND layer does it: a block already bad is left as
// it is (and counted again in the ECC figures, as the kernel counts it);
// else the block is erased, the marker written into the spare areas of its
// first two pages and the block taken as bad, counted only when the marker
// writes went well. Returns 0, EINVAL past the end, or EIO (the marker of a
// write-fail block's first page; the block is bad all the same). Logged as
// "markbad".
[[nodiscard]] int nand_markbad(NandChip &v, int64_t offs);

}  // namespace nandsim
