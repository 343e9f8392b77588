// The NAND simulator's chip: the cells and files of one simulated chip
// (formats in sim/nand_sim.h) and the operation log they are recorded in.
// Erasing sets bytes to 0xFF and clears the pages' programmed flags;
// programming can only clear bits; the state and block map follow.
//
// Owns: the operation log's descriptor and the backing file access of this
// process (nand_chip_start). Each NandChip is owned by its caller; these
// functions read and change its image, state and block map. The faults of
// the description, the power cut and the MTD operations' bounds and records
// are the model's (sim/nand_model.h), above this.
//
// Allocates little and calls no interposed entry point, so that the preload
// library can build it in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sim/nand_ecc.h"
#include "sim/nand_sim.h"

namespace nandsim {

// Positioned reads and writes of the backing image (the C library's
// pread64 and pwrite64, or the next definitions of them).
using nand_pread_fn = ssize_t (*)(int, void *, size_t, off64_t);
using nand_pwrite_fn = ssize_t (*)(int, const void *, size_t, off64_t);

// One simulated chip and its files.
struct NandChip {
    NandDevice d;
    int img_fd;        // mtdN.img
    uint8_t *state;    // mtdN.state: blocks bytes, then pages bytes (shared)
    char *map;         // mtdN.map: blocks characters and a newline (shared)
    uint8_t *oob;      // mtdN.oob: oobsize bytes per page (shared)
    NandStats *stats;  // the ECC figures at the end of mtdN.state (shared)
    NandOobLayout lay;  // the spare area's layout for d's geometry
    void *cache;        // this process's block-device cache (sim/nand_block_cache.h)
};

// Reads and parses dir's description file (nand_parse). Returns 0, 1 when
// dir has none (not a device root with simulated flash), or -1 with the
// reason in error[error_size]; *out is undefined unless 0.
[[nodiscard]] int nand_description_read(const char *dir, NandDescription *out, char *error,
                                        size_t error_size);

// Opens the files of chip->d's device in dir (the simulator's directory):
// the image with a descriptor of the chip's own (at 1000 or above), state,
// block map and spare areas mapped shared. Returns 0, or -1 when one of them cannot be
// opened (the fields of the ones that failed are then -1 or null).
[[nodiscard]] int nand_chip_open(NandChip *chip, const char *dir);

// Starts this process's chips on dir's operation log, their images read
// and written through pread and pwrite.
void nand_chip_start(const char *dir, nand_pread_fn pread, nand_pwrite_fn pwrite);

// Maps len bytes of the file at path shared, read and write; null when it
// cannot.
void *map_shared(const char *path, size_t len);

// Appends one line (printf format, no newline) to the operation log; a line
// longer than the log's line buffer is cut.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The log's name of errno value e ("EIO", ...; "E?" for one it has none for).
const char *errno_name(int e);

// The image's bytes, through the chip's own descriptor (opened again when
// the program has closed it): as pread and pwrite.
ssize_t img_pread(NandChip &v, void *buf, size_t n, uint64_t off);
ssize_t img_pwrite(NandChip &v, const void *buf, size_t n, uint64_t off);
// NAND_DEFAULT_ERASESIZE bytes of 0xFF (after nand_chip_start).
const uint8_t *ff_bytes();

// The flags of the chip's subpages (NAND_PAGE_PROGRAMMED), after its blocks'.
uint8_t *page_flags(NandChip &v);
// Sets block blk's character of the block map from its state flags.
void update_map(NandChip &v, uint32_t blk);
// Whether block blk is bad (from the start or marked since).
bool block_bad(const NandChip &v, uint32_t blk);

// The timing model: the calling process is busy for us microseconds (none
// for 0), in ppoll.
void busy(uint64_t us);
// The pages that bytes bytes span, rounded up.
uint64_t pages_of(const NandChip &v, uint64_t bytes);

// Erases block blk: 0xFF (spare areas too), its pages unprogrammed, state
// ERASED; the chip is busy terase. Returns 0, EIO for a bad block (unchanged) or one that the
// image cannot take, and EIO after the erase for an erase-fail block. Not
// logged.
[[nodiscard]] int erase_block(NandChip &v, uint32_t blk);
// Erases the blocks of [start, start + len) in order. Returns 0 (also for
// len 0), EINVAL when the range is not block-aligned or not inside the chip
// (nothing erased), or erase_block's EIO (the blocks before it erased).
[[nodiscard]] int erase_range(NandChip &v, uint64_t start, uint64_t len);
// Programs whole subpages [off, off + len) inside one block and the ECC
// bytes of their steps in the spare areas; a subpage that is already
// programmed keeps old AND new bits and the block is marked and logged
// ("<who> reprogram OFFSET LENGTH"). Block state and map follow; the chip is
// busy tprog per page. Returns 0, or EIO when the image fails.
[[nodiscard]] int program(NandChip &v, uint64_t off, const uint8_t *data, size_t len,
                          const char *who);
// The same without the ECC bytes (a raw write): the block's reads check
// their ECC from then on.
[[nodiscard]] int program_raw(NandChip &v, uint64_t off, const uint8_t *data, size_t len,
                              const char *who);
// Programs the spare area of page (counted from the chip's start) with
// bytes (oobsize of them, 0xFF where nothing is to change): old AND new
// bits. A byte at an ECC position makes the block's reads check their ECC.
void program_oob(NandChip &v, uint64_t page, const uint8_t *bytes);
// The spare area of page (oobsize bytes).
inline uint8_t *oob_of(NandChip &v, uint64_t page) { return v.oob + page * v.d.oobsize; }

// Checks the ECC of the n bytes read into buf from pos (when the blocks
// need it): each ECC step that the read covers, a whole page's steps for a
// page read whole; corrects single bits in buf and counts into the chip's
// figures. Adds the steps that failed and the bits corrected to *failed and
// *corrected.
void check_ecc(NandChip &v, uint8_t *buf, uint64_t pos, size_t n, uint32_t *failed,
               uint32_t *corrected);

}  // namespace nandsim
