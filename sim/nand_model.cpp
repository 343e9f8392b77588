// The NAND simulator's flash model (sim/nand_model.h): the MTD operations
// on a chip, with no knowledge of the descriptors or calls that reach them.
#include "sim/nand_model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/nand_power_cut.h"

namespace nandsim {

namespace {

// The bytes from pos that a valid write of count bytes would store: up to
// the first block that refuses it, half of a block that takes half.
size_t storable(NandChip &v, int64_t pos, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t block_end = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize;
        // A chunk never crosses an erase block: with erasesize 0x20000, off 0x1f000 and 0x3000
        // bytes left, it is 0x1000 and the next pass starts block 1.
        size_t chunk =
            count - done < block_end - off ? count - done : static_cast<size_t>(block_end - off);
        // Write faults are tested in the same order as in nand_write, so a block with both counts
        // as refused, not as half stored.
        if (v.d.write_fail.has(blk))
            break;
        // Integer division rounds down to whole pages: five 2048-byte pages give 5 / 2 = 2 pages,
        // 4096 bytes, and a single page gives 0.
        if (v.d.write_short.has(blk))
            return done + chunk / v.d.pagesize / 2 * v.d.pagesize;
        done += chunk;
    }
    return done;
}

}  // namespace

// The write path of mtdchar and the NAND layer: bounds, alignment, then
// block by block.
ssize_t nand_write(NandChip &v, const void *buf, size_t count, int64_t pos, size_t *stored)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    *stored = 0;
    // mtdchar: no room at or past the end, even for nothing; then cut at
    // the end; the NAND layer wants whole subpages.
    int err = 0;
    const uint64_t size = v.d.size;
    // A refusal is kept in err instead of returned at once, because a refused write still has to
    // be counted and logged below.
    if (pos < 0)
        err = EINVAL;
    else if (static_cast<uint64_t>(pos) >= size)
        err = ENOSPC;
    // The subtraction cannot wrap, since err == 0 means pos < size. With size 0x20000 and pos
    // 0x1f800, a count of 0x1000 becomes 0x800.
    if (err == 0 && count > size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(size - static_cast<uint64_t>(pos));
    // An empty write inside the chip leaves before cut_now, so it takes no call number and no log
    // line.
    if (err == 0 && count == 0)
        return 0;
    // The count is tested after it was cut at the end, so an overlong request can still pass.
    if (err == 0 && (pos % v.d.subpage != 0 || count % v.d.subpage != 0))
        err = EINVAL;
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    // cut_now advances the shared count, so it must run exactly once per write. Refused writes
    // reach it too and use up a number.
    if (cut_now()) {
        // A refused write leaves no damage. For a valid one storable limits the range, so the cut
        // cannot program bytes that the faults would have kept out.
        if (err == 0)
            cut_program(v, static_cast<uint64_t>(pos), data, storable(v, pos, count), who);
        // The line has to be logged first, because power_off does not return.
        log_line("%s write 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count));
        power_off();
    }
    size_t done = 0;
    while (err == 0 && done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t block_end = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize;
        size_t chunk = count - done < block_end - off ? count - done
                                                      : static_cast<size_t>(block_end - off);
        // done is not advanced for the failing page, so *stored covers only the blocks before this
        // one, although the page holds data. A failure of program itself takes precedence over
        // EIO.
        if (v.d.write_fail.has(blk)) {
            // The kernel's nandsim programs the failing page, then reports
            // the failure: the first page of the write in the block holds
            // its data, the rest of the block is untouched.
            const size_t page_end = static_cast<size_t>(
                (off / v.d.pagesize + 1) * v.d.pagesize - off);
            err = program(v, off, data + done, chunk < page_end ? chunk : page_end, who);
            if (err == 0)
                err = EIO;
            break;
        }
        // A bad block does not stop the write; it is noted in the log and the data is programmed
        // as usual.
        if (block_bad(v, blk))
            log_line("%s badwrite 0x%llx 0x%llx", who, static_cast<unsigned long long>(off),
                     static_cast<unsigned long long>(chunk));
        // cut is kept in its own flag because chunk is shortened here: the loop must end after
        // this block even though no error is set, which gives the caller a short count.
        const bool cut = v.d.write_short.has(blk);
        if (cut)
            chunk = chunk / v.d.pagesize / 2 * v.d.pagesize;
        // chunk can be 0 after the halving above, and then there is no first byte to flip. The
        // change is made in a copy, as the caller's buffer is const.
        if (v.d.write_flip.has(blk) && chunk > 0) {
            // The first byte programmed wrong, the rest as asked.
            auto *wrong = static_cast<uint8_t *>(malloc(chunk));
            if (wrong == nullptr) {
                err = EIO;
                break;
            }
            memcpy(wrong, data + done, chunk);
            wrong[0] = static_cast<uint8_t>(~wrong[0]);
            err = program(v, off, wrong, chunk, who);
            free(wrong);
        } else {
            err = program(v, off, data + done, chunk, who);
        }
        if (err != 0)
            break;
        done += chunk;
        if (cut)
            break;
    }
    *stored = done;
    if (err != 0)
        log_line("%s write 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count), errno_name(err));
    else
        log_line("%s write 0x%llx 0x%llx 0x%llx", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(done));
    // errno is set after the logging, so nothing done there can overwrite it. The result is -1
    // even when earlier blocks were stored; only *stored tells that.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t nand_block_write(NandChip &v, const void *buf, size_t count, int64_t pos)
{
    char who[24];
    snprintf(who, sizeof(who), "mtdblock%d", v.d.num);
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    // Unlike nand_write, an empty write at or past the end succeeds here.
    if (static_cast<uint64_t>(pos) >= v.d.size) {
        errno = count == 0 ? 0 : ENOSPC;
        return count == 0 ? 0 : -1;
    }
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    // One buffer of a whole erase block serves every pass of the loop and carries the neighbouring
    // bytes over the erase.
    uint8_t *block = static_cast<uint8_t *>(malloc(v.d.erasesize));
    if (block == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    int err = 0;
    // Each pass handles one erase block. With erasesize 0x20000, pos 0x1f000 and count 0x2000, the
    // first pass changes the last 0x1000 bytes of block 0, the second the first 0x1000 of block 1.
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t base = static_cast<uint64_t>(blk) * v.d.erasesize;
        const size_t in_block = static_cast<size_t>(off - base);
        size_t chunk = v.d.erasesize - in_block;
        if (chunk > count - done)
            chunk = count - done;
        // The old contents must be in memory before the erase destroys them, so a short read ends
        // the write with the block intact. This happens before cut_now, so it is neither counted
        // nor logged.
        if (img_pread(v, block, v.d.erasesize, base) !=
            static_cast<ssize_t>(v.d.erasesize)) {
            err = EIO;
            break;
        }
        memcpy(block + in_block, data + done, chunk);
        // First of two counted calls per block. If a write to one block starts at number 1, the
        // erase is 1 and the programming 2.
        if (cut_now()) {
            // An erase that would fail anyway changes nothing, so the cut leaves such a block
            // alone.
            if (!block_bad(v, blk) && !v.d.erase_fail.has(blk)) {
                CutRandom rnd = cut_random();
                cut_erase_block(v, blk, rnd);
            }
            log_line("%s erase 0x%llx 0x%x cut", who, static_cast<unsigned long long>(base),
                     v.d.erasesize);
            power_off();
        }
        err = erase_block(v, blk);
        log_line("%s erase 0x%llx 0x%x %s", who, static_cast<unsigned long long>(base),
                 v.d.erasesize, err == 0 ? "ok" : errno_name(err));
        // Set after the erase was logged, so the log shows a good erase followed by a failed
        // write, and the block stays erased.
        if (err == 0 && v.d.write_fail.has(blk))
            err = EIO;
        // Counted even when the erase failed, so every block that was read takes two numbers. A
        // cut here finds the block already erased, so old bytes outside the request can be lost
        // too.
        if (cut_now()) {
            if (err == 0)
                cut_program(v, base, block, v.d.erasesize, who);
            log_line("%s write 0x%llx 0x%x cut", who, static_cast<unsigned long long>(base),
                     v.d.erasesize);
            power_off();
        }
        if (err == 0)
            err = program(v, base, block, v.d.erasesize, who);
        if (err != 0) {
            log_line("%s write 0x%llx 0x%x %s", who, static_cast<unsigned long long>(base),
                     v.d.erasesize, errno_name(err));
            break;
        }
        log_line("%s write 0x%llx 0x%x 0x%x", who, static_cast<unsigned long long>(base),
                 v.d.erasesize, v.d.erasesize);
        done += chunk;
    }
    free(block);
    // A failure after at least one finished block is reported as a short count, without setting
    // errno.
    if (err != 0 && done == 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t nand_read(NandChip &v, void *buf, size_t count, int64_t pos)
{
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(pos) >= v.d.size || count == 0)
        return 0;
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    // Charged after the count was cut at the end, so bytes beyond the chip cost no time.
    busy(pages_of(v, count) * v.d.tread_us);
    return img_pread(v, buf, count, pos);
}


int nand_model_start(const char *dir, uint64_t cut_at, uint64_t cut_seed, nand_pread_fn pread,
                     nand_pwrite_fn pwrite)
{
    nand_chip_start(dir, pread, pwrite);
    // The result is that of nand_cut_start alone.
    return nand_cut_start(dir, cut_at, cut_seed);
}

int nand_erase(NandChip &v, uint64_t start, uint64_t length)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    // One call number covers the whole range, however many blocks it has, and a range the chip
    // refuses uses one up as well.
    if (cut_now()) {
        cut_erase(v, start, length);
        log_line("%s erase 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(length));
        power_off();
    }
    const int e = erase_range(v, start, length);
    log_line("%s erase 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(length), e == 0 ? "ok" : errno_name(e));
    // The error is returned as a positive number, without setting errno, unlike the read and write
    // functions above.
    return e;
}

int nand_getinfo(NandChip &v)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    if (v.d.getinfo_fail) {
        log_line("%s getinfo EIO", who);
        return EIO;
    }
    log_line("%s getinfo ok", who);
    return 0;
}

namespace {

// The block at offs for the bad-block request op, or false (logged as
// EINVAL) past the end.
bool block_at(const NandChip &v, const char *who, const char *op, int64_t offs, uint32_t *blk)
{
    // offs need not be aligned: with erasesize 0x20000, 0x21000 names block 1.
    if (offs < 0 || static_cast<uint64_t>(offs) >= v.d.size) {
        log_line("%s %s 0x%llx EINVAL", who, op, static_cast<unsigned long long>(offs));
        return false;
    }
    *blk = static_cast<uint32_t>(static_cast<uint64_t>(offs) / v.d.erasesize);
    return true;
}

}  // namespace

int nand_getbad(NandChip &v, int64_t offs, int *bad)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    uint32_t blk = 0;
    if (!block_at(v, who, "getbad", offs, &blk))
        return EINVAL;
    // The fault is looked up by block, so it can only be tested once block_at has accepted the
    // offset.
    if (v.d.getbad_fail.has(blk)) {
        log_line("%s getbad 0x%llx EIO", who, static_cast<unsigned long long>(offs));
        return EIO;
    }
    *bad = block_bad(v, blk) ? 1 : 0;
    log_line("%s getbad 0x%llx %d", who, static_cast<unsigned long long>(offs), *bad);
    return 0;
}

int nand_markbad(NandChip &v, int64_t offs)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    uint32_t blk = 0;
    if (!block_at(v, who, "markbad", offs, &blk))
        return EINVAL;
    // The bit is added to the state, so what was recorded about the block before stays. The map is
    // updated after the change. No cut_now here: marking a block takes no call number and cannot
    // be interrupted.
    v.state[blk] |= NAND_BLOCK_BAD;
    update_map(v, blk);
    log_line("%s markbad 0x%llx ok", who, static_cast<unsigned long long>(offs));
    return 0;
}

}  // namespace nandsim
