// The NAND simulator's power cut (sim/nand_power_cut.h).
#include "sim/nand_power_cut.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nandsim {

namespace {

struct Cut {
    uint32_t *calls;  // ops.count (shared), null when there is none
    uint64_t cut_at;
    uint64_t cut_seed;
};

Cut g;

}  // namespace

int nand_cut_start(const char *dir, uint64_t cut_at, uint64_t cut_seed)
{
    char path[256];
    snprintf(path, sizeof(path), "%s/ops.count", dir);
    g.calls = static_cast<uint32_t *>(map_shared(path, sizeof(uint32_t)));
    g.cut_at = cut_at;
    g.cut_seed = cut_seed;
    return g.cut_at != 0 && g.calls == nullptr ? -1 : 0;
}

// Counts one erase or write call; true when it is the one the power cut
// interrupts.
bool cut_now()
{
    if (g.calls == nullptr)
        return false;
    const uint32_t n = __atomic_add_fetch(g.calls, 1u, __ATOMIC_SEQ_CST);
    return g.cut_at != 0 && n == g.cut_at;
}

// The power is gone: the process ends at once, as a power loss ends it.
[[noreturn]] void power_off()
{
    (void)syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    _exit(128 + SIGKILL);
}

CutRandom cut_random()
{
    CutRandom r{g.cut_seed};
    r.s = r.next() ^ g.cut_at;
    return r;
}

// An erase of one block that the power cut interrupts: some pages are 0xFF
// (and unprogrammed), the others keep their old data; with two pages or
// more there are some of each.
void cut_erase_block(NandChip &v, uint32_t blk, CutRandom &rnd)
{
    const uint32_t ppb = v.d.pages_per_block();
    const uint32_t ps = v.d.pagesize;
    const uint32_t per_page = v.d.pagesize / v.d.subpage;
    uint8_t *flags = page_flags(v) + static_cast<size_t>(blk) * v.d.subpages_per_block();
    static bool pick[65536];  // the process ends right after
    uint32_t erased = 0;
    for (uint32_t p = 0; p < ppb; ++p) {
        pick[p] = (rnd.next() & 1) != 0;
        erased += pick[p] ? 1 : 0;
    }
    if (ppb > 1 && (erased == 0 || erased == ppb))
        pick[ppb - 1] = !pick[ppb - 1];
    bool written = false;
    for (uint32_t p = 0; p < ppb; ++p) {
        const uint64_t off =
            static_cast<uint64_t>(blk) * v.d.erasesize + static_cast<uint64_t>(p) * ps;
        if (pick[p]) {
            for (uint32_t done = 0; done < ps;) {
                size_t n = ps - done < NAND_DEFAULT_ERASESIZE ? ps - done : NAND_DEFAULT_ERASESIZE;
                ssize_t w = img_pwrite(v, ff_bytes(), n, off + done);
                if (w <= 0)
                    break;
                done += static_cast<uint32_t>(w);
            }
            memset(flags + static_cast<size_t>(p) * per_page, 0, per_page);
            memset(oob_of(v, off / ps), 0xFF, v.d.oobsize);
        }
        for (uint32_t k = 0; k < per_page; ++k)
            written = written || (flags[p * per_page + k] & NAND_PAGE_PROGRAMMED) != 0;
    }
    v.state[blk] = static_cast<uint8_t>(NAND_BLOCK_ERASED | NAND_BLOCK_CUT |
                                        (written ? NAND_BLOCK_WRITTEN : 0));
    update_map(v, blk);
}

// MEMERASE of [start, start + len) interrupted: the blocks before a chosen
// one are erased, the chosen one partly, the rest not at all. The chosen
// block is one that the erase would reach (it stops at a bad block).
void cut_erase(NandChip &v, uint64_t start, uint64_t len)
{
    if (start >= v.d.size || len > v.d.size - start || len == 0 || start % v.d.erasesize != 0 ||
        len % v.d.erasesize != 0)
        return;
    const uint32_t first = static_cast<uint32_t>(start / v.d.erasesize);
    uint32_t reach = 0;
    while (reach < len / v.d.erasesize && !block_bad(v, first + reach) &&
           !v.d.erase_fail.has(first + reach))
        ++reach;
    if (reach == 0)
        return;
    CutRandom rnd = cut_random();
    const uint32_t chosen = first + static_cast<uint32_t>(rnd.next() % reach);
    for (uint32_t b = first; b < chosen; ++b)
        (void)erase_block(v, b);
    cut_erase_block(v, chosen, rnd);
}

// Programming of [off, off + len) interrupted (whole subpages, all of which
// the device would store): what lies before a chosen page is programmed,
// the part of the chosen page inside the range gets a random part of its 0
// bits, the rest is untouched.
void cut_program(NandChip &v, uint64_t off, const uint8_t *data, size_t len, const char *who)
{
    if (len == 0)
        return;
    const uint32_t ps = v.d.pagesize;
    const uint64_t first_page = off / ps;
    const uint64_t pages = (off + len + ps - 1) / ps - first_page;
    CutRandom rnd = cut_random();
    const uint64_t page_start = (first_page + rnd.next() % pages) * ps;
    const size_t before = page_start > off ? static_cast<size_t>(page_start - off) : 0;
    const size_t part_len = static_cast<size_t>(
        (page_start + ps < off + len ? page_start + ps : off + len) - (off + before));
    for (size_t done = 0; done < before;) {
        const uint64_t at = off + done;
        const uint64_t block_end = (at / v.d.erasesize + 1) * v.d.erasesize;
        const size_t n =
            before - done < block_end - at ? before - done : static_cast<size_t>(block_end - at);
        (void)program(v, at, data + done, n, who);
        done += n;
    }
    uint8_t *part = static_cast<uint8_t *>(malloc(part_len));
    if (part == nullptr)
        return;
    uint64_t bits = 0;
    for (size_t k = 0; k < part_len; ++k) {
        if (k % 8 == 0)
            bits = rnd.next();
        // Only the bits of the mask take the new value; the others stay 1,
        // so the cells keep what they held.
        const uint8_t mask = static_cast<uint8_t>(bits >> (k % 8 * 8));
        part[k] = static_cast<uint8_t>(data[before + k] | ~mask);
    }
    (void)program(v, off + before, part, part_len, who);
    free(part);
    const uint32_t blk = static_cast<uint32_t>((off + before) / v.d.erasesize);
    v.state[blk] |= NAND_BLOCK_CUT;
    update_map(v, blk);
}

}  // namespace nandsim
