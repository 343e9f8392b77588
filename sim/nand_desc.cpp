/*
 * Turns the text description of the simulated flash into a NandDescription and rejects what the
 * rest of the simulator could not work with. nand_parse walks the text line by line, splits each
 * line at blanks and hands the fields to parse_field, or a power-cut line to parse_cut; both rest
 * on parse_number, which works on lengths because the text is not split into C strings. A device
 * is collected in a local NandDevice, given its defaults, checked as a whole and only then
 * appended to the result. The first error stops the parse with a message that names the line.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/nand_sim.h"

namespace nandsim {

namespace {

// Base 0 lets strtoull take C notation, so "131072" and "0x20000" give the same value, while "08"
// fails as bad octal. The text goes through a local buffer because strtoull needs a terminating
// zero, which a field inside a line does not have.
bool parse_number(const char *s, size_t len, uint64_t *out)
{
    if (len == 0 || len >= 32)
        return false;
    char buf[32];
    memcpy(buf, s, len);
    buf[len] = '\0';
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(buf, &end, 0);
    // strtoull would accept "-1" and wrap it to a huge value, so a leading minus is refused here.
    // The end check rejects trailing characters such as "12k", and errno catches a value beyond 64
    // bits.
    if (errno != 0 || end != buf + len || buf[0] == '-')
        return false;
    *out = v;
    return true;
}

// Appends to the list rather than replacing it, so "bad=1 bad=5" gives the same blocks as
// "bad=1,5". Whether the numbers lie inside the device is checked in nand_parse, once the geometry
// is known.
bool parse_list(const char *s, size_t len, NandBlockList *list)
{
    size_t start = 0;
    // The bound is <= so that an empty last item is still parsed and refused. For "1,2" start goes
    // 0, 2, 4 and the loop ends; for "1," it reaches 2, equal to len, and the empty number fails,
    // as does an empty list.
    while (start <= len) {
        size_t end = start;
        while (end < len && s[end] != ',')
            ++end;
        uint64_t v;
        if (!parse_number(s + start, end - start, &v) || v > UINT32_MAX ||
            list->count >= NAND_MAX_LIST)
            return false;
        list->block[list->count++] = static_cast<uint32_t>(v);
        start = end + 1;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The lengths must match as well as the bytes, so a key that is only a prefix of another, such as
// "bad" of "badly", does not match.
bool key_is(const char *key, size_t len, const char *name)
{
    return strlen(name) == len && memcmp(key, name, len) == 0;
}

// One "key=value" or flag field of a device line.
bool parse_field(const char *f, size_t len, NandDevice *d, const char **why)
{
    const char *eq = static_cast<const char *>(memchr(f, '=', len));
    const size_t klen = eq == nullptr ? len : static_cast<size_t>(eq - f);
    const char *v = eq == nullptr ? nullptr : eq + 1;
    const size_t vlen = eq == nullptr ? 0 : len - klen - 1;
    uint64_t n = 0;
    *why = "bad value";
    // A field without "=" can only be a flag. The reverse holds too: "getinfo-fail=1" passes this
    // branch by and ends as an unknown key.
    if (v == nullptr) {
        if (key_is(f, klen, "getinfo-fail")) {
            d->getinfo_fail = true;
            return true;
        }
        *why = "unknown flag";
        return false;
    }
    if (key_is(f, klen, "size"))
        return parse_number(v, vlen, &d->size);
    if (key_is(f, klen, "erasesize") || key_is(f, klen, "pagesize") ||
        key_is(f, klen, "subpage") || key_is(f, klen, "oobsize")) {
        // Zero is refused because nand_parse takes a zero geometry field as not given and would
        // put the default in its place. The upper limit of 256 MiB also makes the cast to 32 bits
        // lossless.
        if (!parse_number(v, vlen, &n) || n == 0 || n > 0x10000000)
            return false;
        uint32_t *field = key_is(f, klen, "erasesize")  ? &d->erasesize
                          : key_is(f, klen, "pagesize") ? &d->pagesize
                          : key_is(f, klen, "subpage")  ? &d->subpage
                                                        : &d->oobsize;
        *field = static_cast<uint32_t>(n);
        return true;
    }
    if (key_is(f, klen, "tprog") || key_is(f, klen, "terase") || key_is(f, klen, "tread")) {
        // Zero is allowed here and means no time; the limit is 10 seconds in microseconds.
        if (!parse_number(v, vlen, &n) || n > 10000000)
            return false;
        uint32_t *field = key_is(f, klen, "tprog")    ? &d->tprog_us
                          : key_is(f, klen, "terase") ? &d->terase_us
                                                      : &d->tread_us;
        *field = static_cast<uint32_t>(n);
        return true;
    }
    if (key_is(f, klen, "name")) {
        // The length must stay below the array size to leave room for the terminating zero.
        if (vlen == 0 || vlen >= NAND_NAME_SIZE)
            return false;
        memcpy(d->name, v, vlen);
        d->name[vlen] = '\0';
        return true;
    }
    struct {
        const char *key;
        NandBlockList *list;
    } lists[] = {{"bad", &d->bad},
                 {"erase-fail", &d->erase_fail},
                 {"write-fail", &d->write_fail},
                 {"write-short", &d->write_short},
                 {"write-flip", &d->write_flip},
                 {"getbad-fail", &d->getbad_fail}};
    for (auto &l : lists)
        if (key_is(f, klen, l.key))
            return parse_list(v, vlen, l.list);
    *why = "unknown key";
    return false;
}

// The fields of a "power-cut K [seed=S]" line after its first word.
bool parse_cut(const char *s, size_t len, NandDescription *out, const char **why)
{
    bool have_at = false;
    size_t i = 0;
    while (i < len) {
        while (i < len && is_blank(s[i]))
            ++i;
        if (i >= len)
            break;
        const size_t f = i;
        while (i < len && !is_blank(s[i]))
            ++i;
        *why = "bad value";
        if (!have_at) {
            // Zero is refused because cut_at == 0 stands for no power cut, which is also how
            // nand_parse tells a second power-cut line from the first.
            if (!parse_number(s + f, i - f, &out->cut_at) || out->cut_at == 0)
                return false;
            have_at = true;
        } else if (i - f > 5 && memcmp(s + f, "seed=", 5) == 0) {
            if (!parse_number(s + f + 5, i - f - 5, &out->cut_seed))
                return false;
        } else {
            *why = "unknown key";
            return false;
        }
    }
    *why = "the call number is missing";
    return have_at;
}

}  // namespace

int nand_parse(const char *text, size_t len, NandDescription *out, char *error, size_t error_size)
{
    // Clearing the result makes counts start at zero and leaves cut_at at 0 when the text has no
    // power-cut line. After an error it may still hold the devices of earlier lines, so callers
    // must not use it then.
    memset(out, 0, sizeof(*out));
    size_t pos = 0;
    int line_no = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n')
            ++end;
        ++line_no;
        size_t line_end = end;
        const char *hash = static_cast<const char *>(memchr(text + pos, '#', end - pos));
        if (hash != nullptr)
            line_end = static_cast<size_t>(hash - text);
        NandDevice d{};
        bool first = true;
        size_t i = pos;
        while (i < line_end) {
            while (i < line_end && is_blank(text[i]))
                ++i;
            if (i >= line_end)
                break;
            size_t f = i;
            while (i < line_end && !is_blank(text[i]))
                ++i;
            const char *why = "";
            // On success the break leaves first set, so the line is then skipped like a blank one
            // and adds no device. On failure the message quotes the rest of the line, not just one
            // field.
            if (first && i - f == 9 && memcmp(text + f, "power-cut", 9) == 0) {
                if (out->cut_at != 0)
                    why = "a second power-cut line";
                else if (parse_cut(text + i, line_end - i, out, &why))
                    break;
                snprintf(error, error_size, "line %d: %s in \"%.*s\"", line_no, why,
                         static_cast<int>(line_end - f), text + f);
                return -1;
            }
            if (first) {
                uint64_t n;
                if (i - f < 4 || memcmp(text + f, "mtd", 3) != 0 ||
                    !parse_number(text + f + 3, i - f - 3, &n) || n > 63) {
                    snprintf(error, error_size, "line %d: a device line starts with mtdN",
                             line_no);
                    return -1;
                }
                d.num = static_cast<int>(n);
                first = false;
            } else if (!parse_field(text + f, i - f, &d, &why)) {
                snprintf(error, error_size, "line %d: %s in \"%.*s\"", line_no, why,
                         static_cast<int>(i - f), text + f);
                return -1;
            }
        }
        pos = end + 1;
        if (first)
            continue;  // blank or comment line
        // Defaults come before the checks, which divide by these fields, and pagesize comes before
        // the two derived from it. A 2048-byte page gets 512-byte subpages and 64 spare bytes; a
        // 512-byte page is its own subpage and gets 16.
        if (d.erasesize == 0)
            d.erasesize = NAND_DEFAULT_ERASESIZE;
        if (d.pagesize == 0)
            d.pagesize = NAND_DEFAULT_PAGESIZE;
        if (d.subpage == 0)
            d.subpage = d.pagesize >= 2048 ? d.pagesize / 4 : d.pagesize;
        if (d.oobsize == 0)
            d.oobsize = d.pagesize / 32 > 0 ? d.pagesize / 32 : 1;
        if (d.name[0] == '\0')
            snprintf(d.name, sizeof(d.name), "mtd%d", d.num);
        const char *why = nullptr;
        if (d.size == 0 || d.size % d.erasesize != 0 || d.size > 0xFFFFFFFFull)
            why = "size must be a whole number of erase blocks, at most 4 GiB";
        else if (d.erasesize % d.pagesize != 0)
            why = "erasesize must be a whole number of pages";
        else if (d.pagesize % d.subpage != 0)
            why = "pagesize must be a whole number of subpages";
        else if (d.erasesize / d.subpage > 0x10000)
            why = "more than 65536 subpages per erase block";
        else if (out->count >= NAND_MAX_DEVICES)
            why = "too many devices";
        // Code that indexes per-block arrays with these numbers, such as nand_create with the bad
        // list, relies on this bound. The test of why keeps the first reason found and avoids
        // blocks() on a geometry already refused.
        const NandBlockList *lists[] = {&d.bad,         &d.erase_fail, &d.write_fail,
                                        &d.write_short, &d.write_flip, &d.getbad_fail};
        for (const NandBlockList *l : lists)
            for (int k = 0; why == nullptr && k < l->count; ++k)
                if (l->block[k] >= d.blocks())
                    why = "a block number past the end of the device";
        // The files of a chip are named by its number, so two devices with one number would share
        // them.
        for (int k = 0; why == nullptr && k < out->count; ++k)
            if (out->dev[k].num == d.num)
                why = "device listed twice";
        if (why != nullptr) {
            snprintf(error, error_size, "line %d: %s", line_no, why);
            return -1;
        }
        out->dev[out->count++] = d;
    }
    return 0;
}

}  // namespace nandsim
