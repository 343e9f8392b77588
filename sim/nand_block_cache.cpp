// The block device's cache (sim/nand_block_cache.h).
#include "sim/nand_block_cache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/nand_model.h"

namespace nandsim {

namespace {

// The kernel's page size: the unit in which the page cache holds and reads
// the block device.
constexpr uint32_t kCachePage = 4096;

struct BlockCache {
    pid_t owner;
    uint32_t unit;   // bytes per cached page
    uint64_t count;  // pages of the device
    uint8_t **page;  // contents of the pages written since the last write-back
    uint64_t dirty;  // pages held
};

pid_t self() { return static_cast<pid_t>(syscall(SYS_getpid)); }

void drop(BlockCache *c, bool release)
{
    for (uint64_t p = 0; p < c->count; ++p) {
        if (release)
            free(c->page[p]);
        c->page[p] = nullptr;
    }
    c->dirty = 0;
}

// This process's cache of v (made when make is set), or null.
BlockCache *cache_of(NandChip &v, bool make)
{
    auto *c = static_cast<BlockCache *>(v.cache);
    if (c != nullptr && c->owner != self()) {
        // Inherited through fork (or shared with a vfork parent): the
        // parent's data, which the parent writes back. Left untouched; a
        // child that writes starts a cache of its own.
        c = nullptr;
        if (!make)
            return nullptr;
    }
    if (c != nullptr || !make)
        return c;
    c = static_cast<BlockCache *>(calloc(1, sizeof(BlockCache)));
    if (c == nullptr)
        return nullptr;
    c->owner = self();
    c->unit = v.d.erasesize < kCachePage ? v.d.erasesize : kCachePage;
    c->count = v.d.size / c->unit;
    c->page = static_cast<uint8_t **>(calloc(static_cast<size_t>(c->count), sizeof(uint8_t *)));
    if (c->page == nullptr) {
        free(c);
        return nullptr;
    }
    v.cache = c;
    return c;
}

// Reads [pos, pos + n) from the flash in whole pages of the cache, as the
// page cache reads the device (their ECC checked).
bool read_flash(NandChip &v, uint32_t unit, uint8_t *buf, uint64_t pos, size_t n)
{
    const uint64_t from = pos / unit * unit;
    const uint64_t to = (pos + n + unit - 1) / unit * unit;
    auto *tmp = static_cast<uint8_t *>(malloc(static_cast<size_t>(to - from)));
    if (tmp == nullptr)
        return false;
    const ssize_t r = nand_read(v, tmp, static_cast<size_t>(to - from), static_cast<int64_t>(from));
    if (r == static_cast<ssize_t>(to - from))
        memcpy(buf, tmp + (pos - from), n);
    free(tmp);
    return r == static_cast<ssize_t>(to - from);
}

}  // namespace

ssize_t nand_cache_write(NandChip &v, const void *buf, size_t count, int64_t pos)
{
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0)
        return 0;
    if (static_cast<uint64_t>(pos) >= v.d.size) {
        errno = ENOSPC;
        return -1;
    }
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    BlockCache *c = cache_of(v, true);
    if (c == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const auto *data = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint64_t p = off / c->unit;
        const size_t in = static_cast<size_t>(off % c->unit);
        const size_t n = count - done < c->unit - in ? count - done : c->unit - in;
        if (c->page[p] == nullptr) {
            auto *page = static_cast<uint8_t *>(malloc(c->unit));
            if (page == nullptr || (n < c->unit && !read_flash(v, c->unit, page, p * c->unit, c->unit))) {
                free(page);
                if (done > 0)
                    break;
                errno = page == nullptr ? ENOMEM : EIO;
                return -1;
            }
            c->page[p] = page;
            ++c->dirty;
        }
        memcpy(c->page[p] + in, data + done, n);
        done += n;
    }
    return static_cast<ssize_t>(done);
}

ssize_t nand_cache_read(NandChip &v, void *buf, size_t count, int64_t pos)
{
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(pos) >= v.d.size || count == 0)
        return 0;
    if (count > v.d.size - static_cast<uint64_t>(pos))
        count = static_cast<size_t>(v.d.size - static_cast<uint64_t>(pos));
    BlockCache *c = cache_of(v, false);
    auto *out = static_cast<uint8_t *>(buf);
    const uint32_t unit = c != nullptr ? c->unit
                                       : (v.d.erasesize < kCachePage ? v.d.erasesize : kCachePage);
    size_t done = 0;
    while (done < count) {
        const uint64_t off = static_cast<uint64_t>(pos) + done;
        const uint64_t p = off / unit;
        const size_t in = static_cast<size_t>(off % unit);
        if (c != nullptr && c->dirty != 0 && c->page[p] != nullptr) {
            const size_t n = count - done < unit - in ? count - done : unit - in;
            memcpy(out + done, c->page[p] + in, n);
            done += n;
            continue;
        }
        // A run of pages that the cache does not hold, from the flash.
        size_t n = 0;
        while (done + n < count) {
            const uint64_t q = (off + n) / unit;
            if (c != nullptr && c->dirty != 0 && c->page[q] != nullptr)
                break;
            const size_t left = unit - static_cast<size_t>((off + n) % unit);
            n += count - done - n < left ? count - done - n : left;
        }
        if (!read_flash(v, unit, out + done, off, n)) {
            if (done > 0)
                break;
            errno = EIO;
            return -1;
        }
        done += n;
    }
    return static_cast<ssize_t>(done);
}

int nand_cache_flush(NandChip &v)
{
    BlockCache *c = cache_of(v, false);
    if (c == nullptr || c->dirty == 0)
        return 0;
    auto *block = static_cast<uint8_t *>(malloc(v.d.erasesize));
    int result = 0;
    const uint64_t per_block = v.d.erasesize / c->unit;
    for (uint32_t b = 0; b < v.d.blocks(); ++b) {
        const uint64_t first = static_cast<uint64_t>(b) * per_block;
        bool touched = false;
        for (uint64_t p = first; p < first + per_block && !touched; ++p)
            touched = c->page[p] != nullptr;
        if (!touched)
            continue;
        // mtdblock fills its cache with the block as the flash has it, then
        // writes it back whole.
        int e = block == nullptr ? EIO : 0;
        if (e == 0 && nand_read(v, block, v.d.erasesize,
                                static_cast<int64_t>(b) * v.d.erasesize) !=
                          static_cast<ssize_t>(v.d.erasesize))
            e = EIO;
        for (uint64_t p = first; e == 0 && p < first + per_block; ++p)
            if (c->page[p] != nullptr)
                memcpy(block + (p - first) * c->unit, c->page[p], c->unit);
        if (e == 0)
            e = nand_block_writeback(v, b, block);
        if (e != 0 && result == 0)
            result = EIO;
    }
    free(block);
    drop(c, true);
    return result;
}

bool nand_cache_dirty(const NandChip &v)
{
    const auto *c = static_cast<const BlockCache *>(v.cache);
    return c != nullptr && c->dirty != 0 && c->owner == static_cast<pid_t>(syscall(SYS_getpid));
}

}  // namespace nandsim
