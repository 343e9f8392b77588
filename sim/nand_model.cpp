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
    // Walks the range as nand_write does, one block at a time, but programs nothing. With 128 KiB
    // blocks, a write of 192 KiB from 0 stores 128 KiB if block 1 refuses writes.
    size_t done = 0;
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t block_end = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize;
        size_t chunk =
            count - done < block_end - off ? count - done : static_cast<size_t>(block_end - off);
        if (v.d.write_fail.has(blk))
            break;
        // Half is counted in whole pages and rounded down: 64 KiB in 2 KiB pages is 32 pages, of
        // which 16 are stored; three pages give one and a single page gives none.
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
    // The order decides the result: a position at the end gives ENOSPC even for an empty write,
    // while an empty write inside the chip returns 0 below, before cut_now and without a log line.
    if (pos < 0)
        err = EINVAL;
    else if (static_cast<uint64_t>(pos) >= size)
        err = ENOSPC;
    // A write of 4096 bytes that starts 2048 before the end becomes one of 2048. Alignment is
    // tested after this, on the shortened count.
    if (err == 0 && count > size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(size - static_cast<uint64_t>(pos));
    if (err == 0 && count == 0)
        return 0;
    if (err == 0 && (pos % v.d.subpage != 0 || count % v.d.subpage != 0))
        err = EINVAL;
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    // Asked for refused writes too, but only a valid one programs anything. The log line comes
    // before power_off so that the log names the call the cut fell on.
    if (cut_now()) {
        if (err == 0)
            cut_program(v, static_cast<uint64_t>(pos), data, storable(v, pos, count), who);
        log_line("%s write 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(pos),
                 static_cast<unsigned long long>(count));
        power_off();
    }
    size_t done = 0;
    while (err == 0 && done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const uint64_t block_end = (static_cast<uint64_t>(blk) + 1) * v.d.erasesize;
        // Faults are set per block, so no chunk crosses a block's end: with 128 KiB blocks, 8 KiB
        // written at 126 KiB are handled as 2 KiB in block 0 and 6 KiB in block 1.
        size_t chunk = count - done < block_end - off ? count - done
                                                      : static_cast<size_t>(block_end - off);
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
        // A write to a bad block still goes ahead; the extra log line records it.
        if (block_bad(v, blk))
            log_line("%s badwrite 0x%llx 0x%llx", who, static_cast<unsigned long long>(off),
                     static_cast<unsigned long long>(chunk));
        // A short write is no error: the loop ends after this block with err 0, and the caller
        // gets the smaller count.
        const bool cut = v.d.write_short.has(blk);
        if (cut)
            chunk = chunk / v.d.pagesize / 2 * v.d.pagesize;
        // A short write of a single page leaves a chunk of 0, which has no first byte to change.
        // The caller's data is const, so the change is made in a copy: 0x5A becomes 0xA5. The call
        // still reports success.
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
    // errno is set last, so that the logging cannot change it. After a failure in a later block,
    // *stored still tells what the earlier ones took: 256 KiB with block 1 refusing gives -1 and
    // 128 KiB stored.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// Replaces a whole block, so data must hold erasesize bytes. The result is 0 or an error number,
// not -1 with errno as in nand_write. Erase and write are logged apart, and each is a point where
// the power can be cut.
int nand_block_writeback(NandChip &v, uint32_t blk, const uint8_t *data)
{
    char who[24];
    snprintf(who, sizeof(who), "mtdblock%d", v.d.num);
    const uint64_t base = static_cast<uint64_t>(blk) * v.d.erasesize;
    if (cut_now()) {
        // A block that would refuse the erase is left as it is when the cut falls on the erase.
        if (!block_bad(v, blk) && !v.d.erase_fail.has(blk)) {
            CutRandom rnd = cut_random();
            cut_erase_block(v, blk, rnd);
        }
        log_line("%s erase 0x%llx 0x%x cut", who, static_cast<unsigned long long>(base),
                 v.d.erasesize);
        power_off();
    }
    int err = erase_block(v, blk);
    log_line("%s erase 0x%llx 0x%x %s", who, static_cast<unsigned long long>(base), v.d.erasesize,
             err == 0 ? "ok" : errno_name(err));
    if (err != 0)
        return err;
    // The erase has succeeded by now, so the old contents are gone whatever part of the new data
    // the cut lets through.
    if (cut_now()) {
        cut_program(v, base, data, v.d.erasesize, who);
        log_line("%s write 0x%llx 0x%x cut", who, static_cast<unsigned long long>(base),
                 v.d.erasesize);
        power_off();
    }
    if (v.d.write_fail.has(blk)) {
        // The first page is programmed, then the write fails.
        err = program(v, base, data, v.d.pagesize, who);
        if (err == 0)
            err = EIO;
    } else {
        err = program(v, base, data, v.d.erasesize, who);
    }
    if (err != 0) {
        log_line("%s write 0x%llx 0x%x %s", who, static_cast<unsigned long long>(base),
                 v.d.erasesize, errno_name(err));
        return err;
    }
    log_line("%s write 0x%llx 0x%x 0x%x", who, static_cast<unsigned long long>(base),
             v.d.erasesize, v.d.erasesize);
    return 0;
}

// Adds to *failed and *corrected instead of setting them, so the caller must give them a start
// value; either may be null. Data that cannot be corrected does not make the call fail: the byte
// count is returned as usual and *failed tells of it.
ssize_t nand_read(NandChip &v, void *buf, size_t count, int64_t pos, bool raw, uint32_t *failed,
                  uint32_t *corrected)
{
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    // Reading at or past the end is an end of file and returns 0, where nand_write reports ENOSPC.
    if (static_cast<uint64_t>(pos) >= v.d.size || count == 0)
        return 0;
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    busy(pages_of(v, count) * v.d.tread_us);
    const ssize_t n = img_pread(v, buf, count, pos);
    // Only the n bytes that were really read are checked, in the caller's buffer. Raw reads return
    // the stored bytes as they are and count nothing.
    if (n > 0 && !raw) {
        uint32_t f = 0, c = 0;
        check_ecc(v, static_cast<uint8_t *>(buf), static_cast<uint64_t>(pos),
                  static_cast<size_t>(n), &f, &c);
        if (failed != nullptr)
            *failed += f;
        if (corrected != nullptr)
            *corrected += c;
    }
    return n;
}


// Sets up the chip access first and the power cut after it; the result is that of nand_cut_start
// alone.
int nand_model_start(const char *dir, uint64_t cut_at, uint64_t cut_seed, nand_pread_fn pread,
                     nand_pwrite_fn pwrite)
{
    nand_chip_start(dir, pread, pwrite);
    return nand_cut_start(dir, cut_at, cut_seed);
}

// Returns 0 or an error number. The request is one cut point and one log line however many blocks
// it spans; whether the range is valid is left to erase_range.
int nand_erase(NandChip &v, uint64_t start, uint64_t length)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    if (cut_now()) {
        cut_erase(v, start, length);
        log_line("%s erase 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(length));
        power_off();
    }
    const int e = erase_range(v, start, length);
    log_line("%s erase 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(length), e == 0 ? "ok" : errno_name(e));
    return e;
}

// Yields no geometry, only whether the request succeeds, so that a description can make it fail.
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
    // The sign is tested before the cast, which would turn a negative offset into a huge one. Any
    // offset inside a block names it: with blocks of 0x20000 bytes, 0x5ffff is block 2.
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
    // A fault set for the block wins over its state, and *bad is then left unwritten; it is set
    // only when 0 is returned.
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
    int err = 0;
    if (!block_bad(v, blk)) {
        // The NAND layer erases the block first (a failing erase has erased
        // it all the same), then writes the marker into the spare areas of
        // its first two pages; a worn first page takes it and fails.
        (void)erase_block(v, blk);
        uint8_t bytes[1024];
        // Every byte but the marker is 0xFF, which asks for no change, since programming NAND can
        // only clear bits. Bounding n by the buffer keeps the memset inside it.
        const uint32_t n = v.d.oobsize < sizeof(bytes) ? v.d.oobsize : sizeof(bytes);
        memset(bytes, 0xFF, n);
        if (v.lay.bad_pos < n)
            bytes[v.lay.bad_pos] = 0;
        const uint64_t first = static_cast<uint64_t>(blk) * v.d.pages_per_block();
        // A failing first page does not end the loop, so the second page gets its marker too. The
        // bound on the block's pages matters for a block of one page.
        for (uint64_t p = first; p < first + 2 && p < first + v.d.pages_per_block(); ++p) {
            program_oob(v, p, bytes);
            if (p == first && v.d.write_fail.has(blk))
                err = EIO;
        }
        // Set even when the marker write failed, so nand_getbad reports the block as bad although
        // this call returns EIO.
        v.state[blk] |= NAND_BLOCK_BAD;
        update_map(v, blk);
    }
    // An atomic add, because a plain increment could lose a count when two programs mark blocks at
    // once. Relaxed order is enough, as no other data depends on the counter.
    if (err == 0)
        __atomic_fetch_add(&v.stats->badblocks, 1, __ATOMIC_RELAXED);
    log_line("%s markbad 0x%llx %s", who, static_cast<unsigned long long>(offs),
             err == 0 ? "ok" : errno_name(err));
    return err;
}

namespace {

// How many spare bytes a page takes in mode.
uint32_t oob_avail(const NandChip &v, int mode)
{
    // With 64 spare bytes and ECC at 40..63, NAND_OPS_AUTO has the 38 bytes from 2 to 39, and the
    // other modes have all 64.
    return mode == NAND_OPS_AUTO ? v.lay.avail() : v.d.oobsize;
}

// Places n spare bytes into a page's spare area (oobsize bytes): from byte 0
// on, or into the free bytes for NAND_OPS_AUTO.
void place_oob(const NandChip &v, int mode, const uint8_t *from, size_t n, uint8_t *area)
{
    // The plain copy has no bound of its own, so callers keep n within oob_avail for the mode.
    if (mode != NAND_OPS_AUTO) {
        memcpy(area, from, n);
        return;
    }
    size_t done = 0;
    // Fills the free regions in order and passes over one of length 0. On a large page, where the
    // free bytes start at 2, from[0] lands in area[2]; marker and ECC bytes keep what area held.
    for (uint32_t r = 0; r < v.lay.free_count && done < n; ++r)
        for (uint32_t k = 0; k < v.lay.free_length[r] && done < n; ++k)
            area[v.lay.free_offset[r] + k] = from[done++];
}

// The opposite of place_oob.
void take_oob(const NandChip &v, int mode, const uint8_t *area, size_t n, uint8_t *to)
{
    if (mode != NAND_OPS_AUTO) {
        memcpy(to, area, n);
        return;
    }
    // Gathers the free bytes in the order in which place_oob spreads them, so what was written in
    // a mode reads back the same in that mode.
    size_t done = 0;
    for (uint32_t r = 0; r < v.lay.free_count && done < n; ++r)
        for (uint32_t k = 0; k < v.lay.free_length[r] && done < n; ++k)
            to[done++] = area[v.lay.free_offset[r] + k];
}

// Whether ooblen spare bytes fit the pages from the one at start on (the
// kernel's check of a request's spare bytes).
bool oob_fits(const NandChip &v, uint64_t start, size_t ooblen, uint32_t avail)
{
    const uint64_t pages = v.d.size / v.d.pagesize;
    const uint64_t first = start / v.d.pagesize;
    // Testing first against pages keeps the unsigned subtraction from wrapping. On the last page
    // with 38 bytes available, 38 fit and 39 do not; at the very end of the chip only 0 fits.
    return first <= pages && ooblen <= (pages - first) * avail;
}

// The kernel's checks of MEMREADOOB and MEMWRITEOOB: at most 4096 bytes,
// from the column on inside one spare area when the column is not 0, and
// no more than the pages from start on hold.
bool oob_request_ok(const NandChip &v, uint64_t start, size_t len)
{
    // The offset carries two things: its page, and in the remainder a column inside the spare
    // area. With 2048-byte pages, 0x804 is column 4 of page 1, which leaves room for 60 of 64
    // bytes. From column 0 a request may run over several pages.
    const uint64_t col = start % v.d.pagesize;
    const uint64_t first = start - col;
    if (len > 4096 || first > v.d.size)
        return false;
    if (col != 0 && (col >= v.d.oobsize || len > v.d.oobsize - col))
        return false;
    const uint64_t pages = (v.d.size - first) / v.d.pagesize;
    return len == 0 || len + col <= pages * v.d.oobsize;
}

}  // namespace

int nand_write_oob(NandChip &v, uint64_t start, const uint8_t *bytes, size_t len, size_t *done)
{
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    *done = 0;
    const uint32_t col = static_cast<uint32_t>(start % v.d.pagesize);
    const uint64_t page = start / v.d.pagesize;
    int err = 0;
    // Stricter than the shared check: a write stays within one spare area. 128 bytes from column 0
    // are accepted by oob_request_ok when two 64-byte areas remain, but are refused here.
    if (!oob_request_ok(v, start, len) || start >= v.d.size || col + len > v.d.oobsize)
        err = EINVAL;
    if (err == 0) {
        uint8_t area[1024];
        if (v.d.oobsize > sizeof(area))
            return EINVAL;
        // Bytes around the request stay 0xFF, so programming the whole area leaves the stored ones
        // there unchanged.
        memset(area, 0xFF, v.d.oobsize);
        memcpy(area + col, bytes, len);
        program_oob(v, page, area);
        // In a block set to fail, the bytes have been programmed all the same; the caller sees EIO
        // and *done stays 0.
        if (v.d.write_fail.has(static_cast<uint32_t>(page / v.d.pages_per_block())))
            err = EIO;
        else
            *done = len;
    }
    log_line("%s writeoob 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(len), err == 0 ? "ok" : errno_name(err));
    return err;
}

int nand_read_oob(NandChip &v, uint64_t start, uint8_t *out, size_t len, size_t *done)
{
    *done = 0;
    const uint32_t col = static_cast<uint32_t>(start % v.d.pagesize);
    const uint64_t page = start / v.d.pagesize;
    if (!oob_request_ok(v, start, len))
        return EINVAL;
    if (len == 0)
        return 0;
    size_t left = len;
    for (uint64_t p = page; left > 0; ++p) {
        // The column is used for each page, but a column other than 0 is accepted only if the
        // request ends in its first page. From column 0, 128 bytes are read as 64 from each of two
        // pages. No ECC is applied to them.
        const size_t n = left < v.d.oobsize - col ? left : v.d.oobsize - col;
        busy(v.d.tread_us);
        memcpy(out + *done, oob_of(v, p) + col, n);
        *done += n;
        left -= n;
    }
    return 0;
}

// Takes one of three ways: spare bytes alone go into a single page, data alone outside raw mode
// goes through nand_write, and the rest is written page by page below. Returns 0 or an error
// number, with the amounts written in *res, which is cleared first.
int nand_write_req(NandChip &v, uint64_t start, const uint8_t *data, size_t len, bool has_data,
                   const uint8_t *oob, size_t ooblen, int mode, NandReqResult *res)
{
    *res = NandReqResult{};
    if (!has_data)
        len = 0;
    if (oob == nullptr)
        ooblen = 0;
    if (mode != NAND_OPS_PLACE && mode != NAND_OPS_AUTO && mode != NAND_OPS_RAW)
        return EINVAL;
    if (start + len > v.d.size)
        return EINVAL;
    const uint32_t avail = oob_avail(v, mode);
    if (!has_data) {
        // Spare bytes only, into the one page.
        if (ooblen == 0)
            return 0;
        // The limit is one page's worth, and start may lie anywhere in that page: the spare area
        // is filled from its beginning, and the log shows the page's own offset.
        if (ooblen > avail || !oob_fits(v, start, ooblen, avail) || start >= v.d.size)
            return EINVAL;
        uint8_t area[1024];
        if (v.d.oobsize > sizeof(area))
            return EINVAL;
        memset(area, 0xFF, v.d.oobsize);
        place_oob(v, mode, oob, ooblen, area);
        const uint64_t page = start / v.d.pagesize;
        const uint64_t at = page * v.d.pagesize;
        program_oob(v, page, area);
        char who[24];
        snprintf(who, sizeof(who), "mtd%d", v.d.num);
        const bool fails = v.d.write_fail.has(static_cast<uint32_t>(page / v.d.pages_per_block()));
        log_line("%s writeoob 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(at),
                 static_cast<unsigned long long>(ooblen), fails ? "EIO" : "ok");
        // The bytes are in the spare area by now, but res->ooblen stays 0 for the caller.
        if (fails)
            return EIO;
        res->ooblen = ooblen;
        return 0;
    }
    if (len == 0)
        return 0;
    // nand_write brings its own faults, cut point and log line, so nothing more is logged here.
    // Its stored count is passed on even when it fails.
    if (ooblen == 0 && mode != NAND_OPS_RAW) {
        size_t stored = 0;
        const ssize_t n = nand_write(v, data, len, static_cast<int64_t>(start), &stored);
        res->len = stored;
        return n < 0 ? errno : 0;
    }
    char who[24];
    snprintf(who, sizeof(who), "mtd%d", v.d.num);
    // From here on errors are collected instead of returned, so that a refused request still
    // reaches the log line at the end.
    int err = 0;
    if (start % v.d.subpage != 0 || len % v.d.subpage != 0)
        err = EINVAL;
    else if (ooblen > 0 && !oob_fits(v, start, ooblen, avail))
        err = EINVAL;
    else if (ooblen == 0)
        err = EIO;  // raw, without the spare area
    if (err == 0 && cut_now()) {
        cut_program(v, start, data, len, who);
        log_line("%s write 0x%llx 0x%llx cut", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(len));
        power_off();
    }
    const uint32_t ps = v.d.pagesize;
    size_t done = 0, oobdone = 0;
    // No block has been reached yet. The value makes two things happen once per block and not once
    // per page: the badwrite line and the write fault.
    uint32_t reached = UINT32_MAX;  // the last block reached
    while (err == 0 && done < len) {
        const uint64_t off = start + done;
        const uint64_t page = off / ps;
        const uint32_t blk = static_cast<uint32_t>(off / v.d.erasesize);
        const size_t col = static_cast<size_t>(off % ps);
        // Runs to the end of the page at most: 4096 bytes from offset 512 with 2048-byte pages are
        // written as 1536, 2048 and 512.
        const size_t n = len - done < ps - col ? len - done : ps - col;
        uint8_t area[1024];
        if (v.d.oobsize > sizeof(area)) {
            err = EINVAL;
            break;
        }
        memset(area, 0xFF, v.d.oobsize);
        // Each page takes up to avail bytes until they run out: 76 bytes at 38 per page go to the
        // first two pages, and a third gets an area of 0xFF, which changes nothing.
        const size_t take = ooblen - oobdone < avail ? ooblen - oobdone : avail;
        place_oob(v, mode, oob + oobdone, take, area);
        oobdone += take;
        if (block_bad(v, blk) && blk != reached)
            log_line("%s badwrite 0x%llx 0x%llx", who, static_cast<unsigned long long>(off),
                     static_cast<unsigned long long>(len - done));
        if (mode == NAND_OPS_RAW) {
            err = program_raw(v, off, data + done, n, who);
        } else {
            // The data's own ECC bytes replace the spare bytes there.
            err = program(v, off, data + done, n, who);
            // program has just stored the ECC of this data. Caller's bytes left in these positions
            // would be programmed over it and clear bits, so they are blanked before program_oob;
            // raw mode keeps them.
            for (uint32_t k = 0; k < v.lay.ecc_bytes; ++k)
                area[v.lay.ecc_pos[k]] = 0xFF;
        }
        if (err == 0)
            program_oob(v, page, area);
        // The fault strikes after the first page reached in the block has its data and spare
        // bytes. That page is not added to done, so res->len ends before it.
        if (err == 0 && v.d.write_fail.has(blk) && blk != reached)
            err = EIO;
        reached = blk;
        if (err == 0)
            done += n;
    }
    res->len = done;
    res->ooblen = err == 0 ? ooblen : 0;
    if (err != 0)
        log_line("%s write 0x%llx 0x%llx %s", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(len), errno_name(err));
    else
        log_line("%s write 0x%llx 0x%llx 0x%llx", who, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(len), static_cast<unsigned long long>(done));
    return err;
}

int nand_read_req(NandChip &v, uint64_t start, uint8_t *data, size_t len, bool has_data,
                  uint8_t *oob, size_t ooblen, int mode, NandReqResult *res)
{
    *res = NandReqResult{};
    if (!has_data)
        len = 0;
    if (oob == nullptr)
        ooblen = 0;
    if (mode != NAND_OPS_PLACE && mode != NAND_OPS_AUTO && mode != NAND_OPS_RAW)
        return EINVAL;
    if (start + len > v.d.size)
        return EINVAL;
    const uint32_t avail = oob_avail(v, mode);
    // Keeps the loops below from asking oob_of for a page past the end of the chip.
    if (ooblen > 0 && !oob_fits(v, start, ooblen, avail))
        return EINVAL;
    const uint32_t ps = v.d.pagesize;
    // Spare bytes alone: they are gathered over as many pages as ooblen needs, each charged its
    // own read time, and no ECC figures are changed.
    if (!has_data) {
        size_t done = 0;
        for (uint64_t p = start / ps; done < ooblen; ++p) {
            const size_t n = ooblen - done < avail ? ooblen - done : avail;
            busy(v.d.tread_us);
            take_oob(v, mode, oob_of(v, p), n, oob + done);
            done += n;
        }
        res->ooblen = done;
        return 0;
    }
    // The counts in *res were cleared above, so what nand_read adds to them belongs to this
    // request alone.
    const ssize_t n = nand_read(v, data, len, static_cast<int64_t>(start), mode == NAND_OPS_RAW,
                                &res->failed, &res->corrected);
    if (n < 0)
        return errno;
    res->len = static_cast<size_t>(n);
    size_t done = 0;
    // Only pages touched by the data give spare bytes: 4096 bytes from 0 with 2048-byte pages and
    // 64 bytes per page yield 128, even if 200 were asked for, and res->ooblen says so. Their read
    // time was already charged by nand_read.
    for (uint64_t p = start / ps; done < ooblen && p * ps < start + len; ++p) {
        const size_t k = ooblen - done < avail ? ooblen - done : avail;
        take_oob(v, mode, oob_of(v, p), k, oob + done);
        done += k;
    }
    res->ooblen = done;
    return 0;
}

}  // namespace nandsim
