/*
 * Turns a device description in TOML into a sim::DeviceSpec, and a spec into JSON.
 * load_description() starts from the default device and lets the sections it finds replace parts
 * of it, in a local copy that reaches the caller only when everything has passed. The helpers
 * check one value or one partition and return false with a message that names the line;
 * load_description() puts the path in front of it. Partitions are read before the timing, because
 * the timing values are copied into the partitions then present.
 */
#include "description.h"

#include <cstdio>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "sim/nand_sim.h"

namespace devsim {

namespace {

// Uses the position the parser stored in the node. Callers mostly pass the value's node and not
// its key, so the line is the one where the value begins.
std::string where(const toml::node &n)
{
    const auto &src = n.source();
    return "line " + std::to_string(src.begin.line);
}

// The values go into device files line by line ("NAME VALUE", an INI
// file, /proc's board files): a line break, a carriage return, a NUL or
// another control character would make lines or sections of their own.
bool plain_text(const toml::node &n, const std::string &what, const std::string &value, std::string *error)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // count as less than 0x20 and be refused. As 195 it passes. A tab (0x09) is refused like the
    // other control characters; an empty string passes.
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char code[8];
            snprintf(code, sizeof(code), "0x%02x", static_cast<unsigned char>(c));
            *error = where(n) + ": " + what + " holds the control character " + code +
                     (c == '\n' ? " (a line break)" : c == '\r' ? " (a carriage return)" : c == '\0' ? " (NUL)" : "") +
                     "; device files take one line of plain text";
            return false;
        }
    return true;
}

// An absent key is no error and leaves *out alone, so whatever the caller put there serves as the
// default. A key that is present replaces it, even with an empty string. On failure *out is
// unchanged too.
bool get_text(const toml::table &t, const char *key, std::string *out, std::string *error)
{
    const toml::node *n = t.get(key);
    if (n == nullptr)
        return true;
    if (auto s = n->value<std::string>()) {
        if (!plain_text(*n, key, *s, error))
            return false;
        *out = *s;
        return true;
    }
    *error = where(*n) + ": " + key + " must be a string";
    return false;
}

// TOML integers are signed 64-bit numbers. Reading the value at that width lets the range check
// see -1 or 0x100000000 before the cast, which would otherwise turn them into 0xFFFFFFFF and 0.
bool get_u32(const toml::node &n, const char *what, uint32_t *out, std::string *error)
{
    auto v = n.value<int64_t>();
    if (!v || *v < 0 || *v > 0xFFFFFFFFll) {
        *error = where(n) + ": " + what + " must be a number from 0 to 0xFFFFFFFF";
        return false;
    }
    *out = static_cast<uint32_t>(*v);
    return true;
}

// Fills *p from one [[partition]] table. It may return false with *p half filled, so the caller
// must drop it then. Optional keys that are absent leave the fields as FlashPartition sets them
// up.
bool read_partition(const toml::table &t, sim::FlashPartition *p, std::string *error)
{
    // Unknown keys are refused before any value is read. A new key has to be added to this test as
    // well as to the code that reads it.
    for (const auto &[key, node] : t) {
        const std::string k(key.str());
        if (k != "id" && k != "start" && k != "size" && k != "bad_blocks" && k != "erase_fail" &&
            k != "write_fail" && k != "write_short" && k != "getbad_fail" && k != "getinfo_fail" &&
            k != "erasesize") {
            *error = where(node) + ": unknown partition key " + k;
            return false;
        }
    }
    const toml::node *id = t.get("id");
    const toml::node *size = t.get("size");
    if (id == nullptr || size == nullptr) {
        *error = where(t) + ": a partition needs id and size";
        return false;
    }
    uint32_t v = 0;
    if (!get_u32(*id, "id", &v, error))
        return false;
    if (v > 13) {
        *error = where(*id) + ": id must be 0..13 (/dev/mtd0 .. /dev/mtd13)";
        return false;
    }
    p->id = static_cast<int>(v);
    if (!get_u32(*size, "size", &p->size, error))
        return false;
    // For example 0x100000 is 8 blocks and passes, while 0x110000 would be 8.5 blocks and is
    // refused. The zero test is needed because 0 is a multiple of everything.
    if (p->size == 0 || p->size % sim::DEVICE_ERASE_BLOCK != 0) {
        *error = where(*size) + ": size must be a non-zero multiple of 0x20000 (128 KiB)";
        return false;
    }
    if (const toml::node *start = t.get("start")) {
        if (!get_u32(*start, "start", &p->start, error))
            return false;
    }
    // Added in 64 bits, since the sum of two 32-bit numbers can wrap: start 0xFFFE0000 with size
    // 0x20000 would come out as 0 and pass. The largest end allowed is 0xFFFFFFFF.
    if (static_cast<uint64_t>(p->start) + p->size > 0xFFFFFFFFull) {
        *error = where(t) + ": start + size must stay below 4 GiB";
        return false;
    }
    if (const toml::node *getinfo = t.get("getinfo_fail")) {
        auto b = getinfo->value<bool>();
        if (!b) {
            *error = where(*getinfo) + ": getinfo_fail must be true or false";
            return false;
        }
        p->getinfo_fail = *b;
    }
    if (const toml::node *es = t.get("erasesize")) {
        if (!get_u32(*es, "erasesize", &p->erasesize, error))
            return false;
        // The zero test must stay in front, as the remainder by 0 is undefined.
        if (p->erasesize == 0 || p->size % p->erasesize != 0) {
            *error = where(*es) + ": erasesize must divide size";
            return false;
        }
    }
    // Needs both size and erasesize, so it comes after they are checked. An erasesize of 0 means
    // that none was given and the device's usual block counts. A size of 0x100000 has 8 blocks
    // then, but 16 with an erasesize of 0x10000, and the lists below are held against that number.
    const uint32_t blocks = p->size / (p->erasesize != 0 ? p->erasesize : sim::DEVICE_ERASE_BLOCK);
    // Pairs each list key with the field it fills, so that all five share the same checks. Another
    // list needs an entry here, its key in the test at the top and a line in description_json().
    const std::pair<const char *, std::vector<int> *> lists[] = {
        {"bad_blocks", &p->bad_blocks},   {"erase_fail", &p->erase_fail},
        {"write_fail", &p->write_fail},   {"write_short", &p->write_short},
        {"getbad_fail", &p->getbad_fail}};
    for (const auto &[key, out] : lists) {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            continue;
        const toml::array *list = n->as_array();
        if (list == nullptr) {
            *error = where(*n) + ": " + key + " must be a list of block numbers";
            return false;
        }
        if (list->size() > static_cast<size_t>(nandsim::NAND_MAX_LIST)) {
            *error = where(*n) + ": " + key + " lists " + std::to_string(list->size()) +
                     " blocks; the simulator takes at most " + std::to_string(nandsim::NAND_MAX_LIST) +
                     " per list";
            return false;
        }
        for (const toml::node &b : *list) {
            uint32_t block = 0;
            if (!get_u32(b, key, &block, error))
                return false;
            // Blocks count from 0, so with 8 blocks 7 is the last one accepted. The numbers are
            // relative to the partition's start.
            if (block >= blocks) {
                *error = where(b) + ": block " + std::to_string(block) + " of " + key +
                         " lies past the " + std::to_string(blocks) + " blocks of the partition";
                return false;
            }
            out->push_back(static_cast<int>(block));
        }
    }
    return true;
}

}  // namespace

// Returns true with *spec replaced, or false with one message in *error and *spec as it was. Only
// the first problem found is reported.
bool load_description(const std::string &path, sim::DeviceSpec *spec, std::string *error)
{
    toml::table top;
    try {
        // toml++ throws the same parse_error for a file it can't open as for a syntax error, so
        // both end in the handler below.
        top = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        std::ostringstream s;
        s << path << ": line " << e.source().begin.line << ": " << e.description();
        *error = s.str();
        return false;
    }
    sim::DeviceSpec d = sim::default_device();
    std::string err;
    for (const auto &[key, node] : top) {
        const std::string k(key.str());
        if (k != "board" && k != "versions" && k != "env" && k != "partition" && k != "timing" &&
            k != "expect" && k != "upgrader") {
            *error = path + ": " + where(node) + ": unknown section " + k;
            return false;
        }
    }
    // expect is devsim rehearse's (what this device should make of the
    // package); upgrader names the device program, beside devsim or
    // relative to the description.
    std::string expect, upgrader;
    // expect is checked for its type and characters only; its value isn't put into the spec. The
    // || stops at the first failure, so err holds that key's message.
    if (!get_text(top, "expect", &expect, &err) || !get_text(top, "upgrader", &upgrader, &err)) {
        *error = path + ": " + err;
        return false;
    }
    if (!upgrader.empty()) {
        // "devices/a.toml" gives "devices" and "a.toml" gives ".". For "/a.toml" the folder is
        // empty, and the "/" added below still makes a correct absolute path.
        const std::string folder = path.find('/') == std::string::npos
                                       ? std::string(".")
                                       : path.substr(0, path.rfind('/'));
        // A name without a slash goes through sim::build_path(), an absolute path is used as it
        // is, and anything else is taken from the description's folder: "bin/up" beside
        // "devices/a.toml" becomes "devices/bin/up". A program in that same folder must be written
        // as "./up" to count as a path.
        d.upgrader = upgrader.find('/') == std::string::npos ? sim::build_path(upgrader)
                     : upgrader[0] == '/'                    ? upgrader
                                                             : folder + "/" + upgrader;
    }
    // Every section's keys are checked: a misspelt one would otherwise be a
    // silent default.
    if (const toml::table *board = top["board"].as_table()) {
        for (const auto &[key, node] : *board) {
            const std::string k(key.str());
            if (k != "hwid" && k != "mcu_ver") {
                *error = path + ": " + where(node) + ": unknown key " + k +
                         " in [board] (known: hwid, mcu_ver)";
                return false;
            }
        }
        if (!get_text(*board, "hwid", &d.hwid, &err) ||
            !get_text(*board, "mcu_ver", &d.mcu_ver, &err)) {
            *error = path + ": " + err;
            return false;
        }
    }
    if (const toml::table *versions = top["versions"].as_table()) {
        // The section replaces the default versions as a whole and isn't merged with them, so an
        // empty [versions] leaves a device with none. [env] and the partition list work the same
        // way.
        d.versions.clear();
        for (const auto &[key, node] : *versions) {
            const std::string k(key.str());
            bool known = k == "RomVersion";
            // 11 is the length of the shortest name, "Mtd0Version". The length test comes first,
            // so that k.size() - 7 can't wrap and the prefix and suffix can't overlap.
            if (k.size() >= 11 && k.rfind("Mtd", 0) == 0 && k.compare(k.size() - 7, 7, "Version") == 0) {
                const std::string n = k.substr(3, k.size() - 10);
                // The digit and length tests have to precede std::stoi, which throws on text
                // without a number or on one too large. "Mtd13Version" passes; "Mtd14Version" is
                // past the last partition, and "Mtd07Version" is refused so that each partition
                // has just one spelling.
                known = !n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(n) <= 13 && (n.size() == 1 || n[0] != '0');
            }
            if (!known) {
                *error = path + ": " + where(node) + ": unknown key " + k +
                         " in [versions] (known: RomVersion, Mtd0Version .. Mtd13Version)";
                return false;
            }
            auto s = node.value<std::string>();
            if (!s) {
                *error = path + ": " + where(node) + ": version " + std::string(key.str()) +
                         " must be a string";
                return false;
            }
            if (!plain_text(node, "version " + k, *s, &err)) {
                *error = path + ": " + err;
                return false;
            }
            d.versions[std::string(key.str())] = *s;
        }
    }
    if (const toml::table *env = top["env"].as_table()) {
        d.env_lines.clear();
        for (const auto &[key, node] : *env) {
            const std::string k(key.str());
            // Quoted TOML keys may be empty or hold spaces. A name with a space would move the
            // border between name and value in the line built below. The empty name needs its own
            // test, as the search finds nothing wrong in it.
            if (k.empty() || k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                                 std::string::npos) {
                *error = path + ": " + where(node) + ": env name \"" + k +
                         "\" must be letters, digits and _ (one word of \"NAME VALUE\")";
                return false;
            }
            auto s = node.value<std::string>();
            if (!s) {
                *error = path + ": " + where(node) + ": env " + std::string(key.str()) +
                         " must be a string";
                return false;
            }
            if (!plain_text(node, "env " + k, *s, &err)) {
                *error = path + ": " + err;
                return false;
            }
            // A toml++ table is iterated in the order of its keys, so the lines come out sorted by
            // name and not as the file has them.
            d.env_lines.push_back(std::string(key.str()) + " " + *s);
        }
    }
    if (const toml::node *parts = top.get("partition")) {
        const toml::array *list = parts->as_array();
        if (list == nullptr) {
            *error = path + ": partition must be a [[partition]] list";
            return false;
        }
        d.partitions.clear();
        std::set<int> ids;
        for (const toml::node &n : *list) {
            const toml::table *t = n.as_table();
            sim::FlashPartition p;
            if (t == nullptr) {
                *error = path + ": " + where(n) + ": a partition must be a table";
                return false;
            }
            if (!read_partition(*t, &p, &err)) {
                *error = path + ": " + err;
                return false;
            }
            // insert() reports in second whether the id was new, so the later of two partitions
            // with one id is the one named.
            if (!ids.insert(p.id).second) {
                *error = path + ": " + where(n) + ": partition " + std::to_string(p.id) +
                         " given twice";
                return false;
            }
            d.partitions.push_back(p);
        }
    }
    // The timing model holds for every partition.
    if (const toml::table *timing = top["timing"].as_table()) {
        // A key left out of [timing] counts as 0, and all three values are written to each
        // partition. Without the section the partitions keep their own timing.
        uint32_t program_us = 0, erase_us = 0, read_us = 0;
        for (const auto &[key, node] : *timing) {
            const std::string k(key.str());
            uint32_t *out = k == "page_program_us" ? &program_us
                            : k == "block_erase_us" ? &erase_us
                            : k == "page_read_us"   ? &read_us
                                                    : nullptr;
            if (out == nullptr) {
                *error = path + ": " + where(node) + ": unknown key " + k +
                         " in [timing] (known: page_program_us, block_erase_us, page_read_us)";
                return false;
            }
            // err is still empty when the number was read but is too large, since every earlier
            // failure has returned; that tells the two messages apart.
            if (!get_u32(node, k.c_str(), out, &err) || *out > 10000000) {
                *error = path + ": " + (err.empty() ? where(node) + ": " + k + " must be at most 10000000 (10 s)" : err);
                return false;
            }
        }
        for (sim::FlashPartition &p : d.partitions) {
            p.program_us = program_us;
            p.erase_us = erase_us;
            p.read_us = read_us;
        }
    }
    *spec = d;
    return true;
}

nlohmann::ordered_json description_json(const sim::DeviceSpec &spec)
{
    nlohmann::ordered_json j;
    j["hwid"] = spec.hwid;
    j["mcu_ver"] = spec.mcu_ver;
    // Created as an object up front, so a device without versions shows {} and not null; the
    // partitions below are made an array for the same reason.
    j["versions"] = nlohmann::ordered_json::object();
    for (const auto &[k, v] : spec.versions)
        j["versions"][k] = v;
    j["env"] = spec.env_lines;
    j["partitions"] = nlohmann::ordered_json::array();
    for (const sim::FlashPartition &p : spec.partitions) {
        // The erase size is given as the one in effect: 0, which means none was set, is shown as
        // the device's usual block size. ordered_json keeps the keys in the order written here.
        j["partitions"].push_back({{"id", p.id},
                                   {"start", p.start},
                                   {"size", p.size},
                                   {"blocks", p.size / sim::DEVICE_ERASE_BLOCK},
                                   {"bad_blocks", p.bad_blocks},
                                   {"erase_fail", p.erase_fail},
                                   {"write_fail", p.write_fail},
                                   {"write_short", p.write_short},
                                   {"getbad_fail", p.getbad_fail},
                                   {"getinfo_fail", p.getinfo_fail},
                                   {"erasesize", p.erasesize != 0 ? p.erasesize
                                                                  : sim::DEVICE_ERASE_BLOCK},
                                   {"timing_us", {{"page_program", p.program_us},
                                                  {"block_erase", p.erase_us},
                                                  {"page_read", p.read_us}}}});
    }
    return j;
}

}  // namespace devsim
