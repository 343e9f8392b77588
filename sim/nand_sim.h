// NAND flash simulator: MTD devices of a device root, served by a preload
// library (nandsim.so) on backing files.
//
// The programs of a device sandbox that load the library (LD_PRELOAD) see
// /dev/mtdN as a NAND MTD character device and /dev/mtdblockN as its block
// device; every other file passes through to the C library. All files of the
// simulator live in the device root's /nandsim:
//
//   devices        the description (below), written before any program runs
//   mtdN.img       the flash contents, size bytes (erased bytes read 0xFF)
//   mtdN.state     per block and page state shared by all processes (binary,
//                  private to the library)
//   mtdN.map       the block map (below)
//   ops.log        the operation log (below)
//   ops.count      the erase and write calls counted so far, for the power
//                  cut (a 32-bit number in native order, shared by all
//                  processes)
//   nandsim.so     the library itself
// /dev/mtdN and /dev/mtdblockN are empty placeholder files: the library
// knows them by device and inode number, so dup, fork, relative paths and
// inherited descriptors all reach the simulated device. /proc/mtd lists the
// devices as the kernel does, and stat/fstat/lstat/statx report character
// device 90:2N (block device 31:N for mtdblockN), so that mtd-utils accept
// them.
//
// Description file: one device per line; '#' starts a comment; fields are
// separated by blanks; numbers are decimal or 0x-hex.
//
//   mtdN size=BYTES [key=value | flag]...
//
//   size=BYTES         device size, a whole number of erase blocks (required)
//   erasesize=BYTES    erase block size, default 0x20000 (128 KiB)
//   pagesize=BYTES     page size, default 0x800 (2 KiB)
//   subpage=BYTES      the smallest write, a part of a page: default a
//                      quarter page for pages of 2 KiB and more (as nandsim's
//                      chips allow), else the whole page
//   oobsize=BYTES      spare bytes per page, default pagesize / 32
//   name=TEXT          the /proc/mtd name (no blanks), default "mtdN"
//   bad=K[,K...]       blocks that are bad from the start
//   erase-fail=K[,K..] MEMERASE of block K erases it, then fails with EIO
//                      (a worn block as the kernel's nandsim has it: the
//                      block is left erased and not marked bad)
//   write-fail=K[,K..] a write into block K programs the first page that it
//                      reaches there, then fails with EIO; the rest of the
//                      block is untouched (nandsim's worn page)
//   write-short=K[,..] a write into block K stores only the first half of its
//                      pages in that block and returns the bytes stored
//   write-flip=K[,..]  a write into block K stores its first byte inverted and
//                      says all went well (a chip that programs wrong bits)
//   getbad-fail=K[,..] MEMGETBADBLOCK of block K fails with EIO
//   getinfo-fail       MEMGETINFO fails with EIO
//   tprog=US           the time a page program takes, microseconds (default
//                      0: no time); a write sleeps that long per page
//   terase=US          the time a block erase takes (per block erased)
//   tread=US           the time a page read takes (per page read)
// Block numbers count erase blocks from 0. Faults hold for every operation
// on the block, not only the first. Unknown keys make the file invalid (the
// library then serves no device and says so on stderr).
//
// One more line, for all devices together, cuts the power:
//
//   power-cut K [seed=S]
//
// K (from 1) counts the erase and write calls of every device and process
// since ops.count was last zero (nand_create makes it zero): the K-th line
// among the "erase" and "write" lines of the operation log. When call K
// begins, the simulator leaves the flash as a power loss in the middle of it
// would, chosen deterministically from S (default 0) and K, logs the call
// with the result "cut" and ends the calling process with SIGKILL:
//   erase   the blocks before a chosen one of the range are erased; the
//           chosen block (the first bad one stops the range) keeps the old
//           data in some pages and is 0xFF in the others; the rest is
//           untouched
//   write   what lies before a chosen page of what the write would store
//           is programmed, the chosen page (its part inside the write) gets
//           only some of its 0 bits, the rest of it and the pages after it
//           are untouched
//   mtdblockN counts its erase and its programming of each erase block as
//           two calls, each cut as above
// A call that the device refuses (bounds, alignment, an erase of a bad
// block) is cut before it changes anything. The count goes on past K, so the cut happens
// once; a new run on the same flash zeroes ops.count (nand_restart).
//
// Behaviour, as the kernel's mtdchar and NAND layer answer:
//   MEMGETINFO      type MTD_NANDFLASH, flags MTD_CAP_NANDFLASH, size,
//                   erasesize, writesize (pagesize), oobsize, padding 0
//   MEMERASE(64)    start and length erase-block aligned and inside the
//                   device, else EINVAL; length 0 does nothing; the blocks
//                   are erased in order up to a bad block (EIO); erased
//                   bytes read 0xFF
//   MEMGETBADBLOCK  1 bad, 0 good, EINVAL past the end
//   MEMSETBADBLOCK  marks the block bad (EINVAL past the end)
//   ECCGETSTATS     zero counts except badblocks; ECCGETLAYOUT the software
//                   Hamming layout (3 ECC bytes per 256 at the end of the
//                   OOB); MTDFILEMODE normal or raw accepted;
//                   MEMGETREGIONCOUNT 0; MEMWRITE without OOB as pwrite;
//                   MEMLOCK/MEMUNLOCK/MEMISLOCKED EOPNOTSUPP; any other
//                   request ENOTTY; every request but the queries EPERM on a
//                   descriptor opened read-only
//   write/pwrite    subpage-aligned position and length (EINVAL); a write
//                   at or past the end gives ENOSPC (even of 0 bytes), one
//                   crossing it is cut short; a bad block takes the write (the
//                   kernel never refuses one) and it is recorded as a fault;
//                   programming a subpage that is not erased stores old AND
//                   new bits and is recorded as a fault; a write that fails
//                   leaves the file position where it was, even when it
//                   stored its first blocks
//   read/pread      any position and length, cut at the end
//   lseek           SEEK_SET/CUR/END within 0..size, else EINVAL
//   mtdblockN       reads as mtdN; a write erases and reprograms each erase
//                   block it touches (read-modify-write, as mtdblock does);
//                   BLKGETSIZE64 gives the size
// Writes through stdio (glibc's internal calls), static programs and
// programs started with an empty environment bypass the library.
//
// Operation log (ops.log): one line per operation, appended in order by
// every process, fields separated by one blank, offsets and lengths in
// lower-case hex with 0x:
//   mtdN getinfo RESULT
//   mtdN getbad OFFSET RESULT                   RESULT 0, 1 or an errno name
//   mtdN markbad OFFSET RESULT
//   mtdN erase OFFSET LENGTH RESULT
//   mtdN write OFFSET LENGTH RESULT             RESULT bytes stored (0x..)
//   mtdN reprogram OFFSET LENGTH                subpages programmed again
//                                               without an erase (a fault),
//                                               from the first to the last
//   mtdN badwrite OFFSET LENGTH                 bytes programmed into a bad
//                                               block (a fault)
// RESULT is "ok" for success without a value, "cut" for the call that the
// power cut interrupted, else an errno name ("EIO",
// "EINVAL", "ENOSPC", ...). Writes through mtdblockN log "mtdblockN erase"
// and "mtdblockN write" lines. Reads, seeks and the other requests are not
// logged.
//
// Block map (mtdN.map): one character per erase block, then a newline:
//   .  untouched since the device was made (erased, all 0xFF)
//   B  bad
//   E  erased, no page programmed since
//   W  programmed since its erase
//   P  programmed since its erase, and its last page is all 0xFF (the data
//      end inside the block and 0xFF padding follows)
//   X  a page of it was programmed twice without an erase (until the next
//      erase of the block)
//   I  a power cut interrupted its erase or the programming of one of its
//      pages (until the next erase of the block)
#pragma once

#include <cstddef>
#include <cstdint>

namespace nandsim {

constexpr int NAND_MAX_DEVICES = 16;
constexpr int NAND_MAX_LIST = 32;  // blocks per fault list
constexpr int NAND_NAME_SIZE = 32;
constexpr uint32_t NAND_DEFAULT_ERASESIZE = 0x20000;
constexpr uint32_t NAND_DEFAULT_PAGESIZE = 0x800;
constexpr unsigned NAND_MTD_MAJOR = 90;
constexpr unsigned NAND_MTDBLOCK_MAJOR = 31;

// Directory of the simulator's files, as the device root's programs see it.
constexpr const char *NAND_DIR = "/nandsim";

struct NandBlockList {
    int count;
    uint32_t block[NAND_MAX_LIST];
    bool has(uint32_t b) const
    {
        for (int i = 0; i < count; ++i)
            if (block[i] == b)
                return true;
        return false;
    }
};

struct NandDevice {
    int num;  // the N of mtdN
    uint64_t size;
    uint32_t erasesize;
    uint32_t pagesize;
    uint32_t subpage;
    uint32_t oobsize;
    char name[NAND_NAME_SIZE];
    NandBlockList bad;
    NandBlockList erase_fail;
    NandBlockList write_fail;
    NandBlockList write_short;
    NandBlockList write_flip;
    NandBlockList getbad_fail;
    bool getinfo_fail;
    // The timing model, microseconds (0: the operation takes no time).
    uint32_t tprog_us;
    uint32_t terase_us;
    uint32_t tread_us;

    uint32_t blocks() const { return static_cast<uint32_t>(size / erasesize); }
    uint32_t pages_per_block() const { return erasesize / pagesize; }
    uint32_t subpages_per_block() const { return erasesize / subpage; }
};

struct NandDescription {
    int count;
    uint64_t cut_at;  // the power-cut call (from 1), 0 for none
    uint64_t cut_seed;
    NandDevice dev[NAND_MAX_DEVICES];
};

// Parses a description (text of len bytes). Returns 0 and fills *out, or -1
// with a message naming the line in error[error_size] (*out then undefined).
// Allocates nothing, so that the preload library can use it.
[[nodiscard]] int nand_parse(const char *text, size_t len, NandDescription *out, char *error,
                             size_t error_size);

// mtdN.state: one byte of these flags per block, then one per subpage.
constexpr uint8_t NAND_BLOCK_BAD = 1;
constexpr uint8_t NAND_BLOCK_ERASED = 2;      // erased at least once
constexpr uint8_t NAND_BLOCK_REPROGRAM = 4;   // a page programmed twice since the erase
constexpr uint8_t NAND_BLOCK_PADDED = 8;      // its last page was programmed all 0xFF
constexpr uint8_t NAND_BLOCK_WRITTEN = 16;    // a page programmed since the erase
constexpr uint8_t NAND_BLOCK_CUT = 32;        // a power cut interrupted its erase or a write
constexpr uint8_t NAND_PAGE_PROGRAMMED = 1;   // (a subpage) programmed since its block's erase

}  // namespace nandsim
