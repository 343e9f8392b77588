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
//   mtdN.state     per block and page state shared by all processes, then the
//                  ECC figures (binary, private to the library)
//   mtdN.map       the block map (below)
//   mtdN.oob       the spare areas (OOB), oobsize bytes per page, in the
//                  layout of sim/nand_ecc.h: the software Hamming ECC bytes of
//                  the data, the bad-block markers, what programs wrote there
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
// them. /sys/class/mtd/mtdN holds the attributes of the kernel's MTD class
// that libmtd reads (dev, name, type, flags, size, erasesize, writesize,
// subpagesize, oobsize, oobavail, numeraseregions, the ECC strength and
// step) and mtdNro/dev; not the counts that change (bad_blocks,
// corrected_bits, ecc_failures: ECCGETSTATS has them).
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
//                      block is untouched (nandsim's worn page); so does a
//                      write of a spare area there, and the bad-block marker
//                      of its first page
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
//   mtdblockN counts its erase and its programming of each erase block that
//           it writes back as two calls, each cut as above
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
//   MEMSETBADBLOCK  as the NAND layer: a bad block stays as it is (0, and
//                   counted again); else the block is erased, the marker
//                   (0x00 at the spare area's marker byte) written into its
//                   first two pages and the block is bad; EIO when a marker
//                   write failed (a write-fail block), the block then bad but
//                   not counted; EINVAL past the end
//   ECCGETSTATS     the ECC figures as the kernel counts them: bits corrected
//                   and steps failed by reads, the bad blocks of the start
//                   (of nand_create, nand_restart, nand_load) plus each
//                   marking that succeeded
//   ECCGETLAYOUT, MEMGETOOBSEL  the spare area's layout (sim/nand_ecc.h)
//   MEMREADOOB(64), MEMWRITEOOB(64)  the spare area of one page (reads may
//                   go on into the next ones from column 0): at most 4096
//                   bytes, EINVAL past the spare area or the device; a write
//                   ANDs the bits in; MEMREADOOB answers the length in its
//                   start field, as mtdchar does
//   MEMREAD, MEMWRITE  data and spare bytes per page, MTD_OPS_PLACE_OOB,
//                   MTD_OPS_AUTO_OOB (the free bytes) or MTD_OPS_RAW; spare
//                   bytes alone go into the one page; MEMREAD reports the
//                   read's ECC figures and EUCLEAN or EBADMSG; a raw write
//                   without spare bytes fails with EIO and stores nothing
//                   (the kernel's nandsim wants a whole page then); MEMWRITE
//                   with data alone is pwrite
//   MTDFILEMODE     normal or raw (reads without ECC check, writes as raw
//                   MEMWRITE), per descriptor; the OTP modes EOPNOTSUPP,
//                   others EINVAL; the position goes back to 0
//   OTPSELECT       EOPNOTSUPP for the factory and user areas, 0 for off,
//                   else EINVAL; OTPGETREGIONCOUNT/INFO, OTPLOCK, OTPERASE
//                   EINVAL (no OTP mode)
//   MEMLOCK/MEMUNLOCK  the kernel's ENOTSUPP (524); MEMISLOCKED EOPNOTSUPP
//   MEMGETREGIONCOUNT 0; any other request ENOTTY (requests are taken as 32
//                   bits, as the kernel takes them); every request but the
//                   queries EPERM on a descriptor opened read-only
//   write/pwrite    subpage-aligned position and length (EINVAL); a write
//                   at or past the end gives ENOSPC (even of 0 bytes), one
//                   crossing it is cut short; a bad block takes the write (the
//                   kernel never refuses one) and it is recorded as a fault;
//                   programming a subpage that is not erased stores old AND
//                   new bits and is recorded as a fault; a write that fails
//                   leaves the file position where it was, even when it
//                   stored its first blocks
//   read/pread      any position and length, cut at the end; the ECC of a
//                   block whose cells may differ from it (a page programmed
//                   twice, raw or spare-area writes) is checked over the
//                   steps read (a whole page's for a page read whole): one
//                   bit per 256 bytes corrected, more counted as failed
//                   (the data then as stored), as mtdchar gives them
//   lseek           SEEK_SET/CUR/END within 0..size, else EINVAL
//   mtdblockN       the kernel's page cache and mtdblock's erase-block cache
//                   (sim/nand_block_cache.h): writes go to the calling
//                   process's cache; fsync, fdatasync, sync, syncfs, the close
//                   of its last descriptor of the device and its end write
//                   each erase block touched back once (its contents read,
//                   erased, programmed whole); a failed write-back gives EIO
//                   at fsync/fdatasync and nothing elsewhere; reads see the
//                   cache; BLKGETSIZE64 gives the size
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
//   mtdN writeoob OFFSET LENGTH RESULT          a write of spare bytes alone
//                                               (RESULT ok or an errno name;
//                                               not counted for the power cut)
// RESULT is "ok" for success without a value, "cut" for the call that the
// power cut interrupted, else an errno name ("EIO",
// "EINVAL", "ENOSPC", ...). Writes through mtdblockN log "mtdblockN erase"
// and "mtdblockN write" lines, at the write-back. Reads, seeks and the other
// requests are not logged.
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
constexpr uint8_t NAND_BLOCK_ECC_CHECK = 64;   // its cells may not match their ECC bytes (a
                                              // page programmed twice, raw or spare-area
                                              // writes): reads check them
constexpr uint8_t NAND_PAGE_PROGRAMMED = 1;   // (a subpage) programmed since its block's erase

// The ECC figures of a device, as ECCGETSTATS reports them, after the flags
// in mtdN.state (at an offset aligned to 8).
struct NandStats {
    uint32_t corrected;  // bits corrected by reads
    uint32_t failed;     // ECC steps that reads could not correct
    uint32_t badblocks;  // bad at the start, plus each MEMSETBADBLOCK that succeeded
    uint32_t bbtblocks;
};

inline size_t nand_stats_offset(const NandDevice &d)
{
    const size_t flags = d.blocks() + static_cast<size_t>(d.blocks()) * d.subpages_per_block();
    return (flags + 7) / 8 * 8;
}
inline size_t nand_state_size(const NandDevice &d) { return nand_stats_offset(d) + sizeof(NandStats); }
inline uint64_t nand_oob_size(const NandDevice &d)
{
    return d.size / d.pagesize * d.oobsize;
}

}  // namespace nandsim
