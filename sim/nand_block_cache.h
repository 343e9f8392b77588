// The NAND simulator's /dev/mtdblockN as a program meets it on the kernel:
// the block layer's page cache in front of mtdblock, which keeps one erase
// block and writes it back whole (erase, then program). A write() only
// fills the cache and returns; the flash gets the data at fsync, fdatasync,
// sync or syncfs, at the close of a descriptor of the block device and at
// the end of the process, each erase block touched erased and programmed
// once, in order. A failing write-back shows at fsync or fdatasync (EIO) and
// nowhere else: after a close the data are lost. Reads see the cache.
//
// The cache is the calling process's own (the kernel's is shared by all of
// them): another process reads the flash as it is; a child made by fork
// leaves its parent's cache to the parent. A process that ends by a signal
// or exec loses what it has not written back.
//
// Owns the cache behind each chip's cache pointer (allocated on the first
// write). Built into the preload library: calls no interposed entry point.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sim/nand_chip.h"

namespace nandsim {

// write() on the block device at pos: count bytes into the cache, cut at
// the end. Returns count (0 for 0), or -1 with errno (EINVAL for a
// negative pos, ENOSPC at or past the end, ENOMEM).
ssize_t nand_cache_write(NandChip &v, const void *buf, size_t count, int64_t pos);

// read() on the block device at pos: the cache's pages, the flash for the
// rest (its ECC checked as the kernel reads it, in whole pages of the cache).
// Returns the bytes read (0 at or past the end), or -1 with errno.
ssize_t nand_cache_read(NandChip &v, void *buf, size_t count, int64_t pos);

// Writes the cache back to the flash and empties it. Returns 0, or EIO when
// the write-back of a block failed (the others are written all the same).
[[nodiscard]] int nand_cache_flush(NandChip &v);

// Whether this process has data in v's cache that the flash has not.
bool nand_cache_dirty(const NandChip &v);

}  // namespace nandsim
