/*
 * Turns a TOML manifest, and the data files it names, into the RomPackageSpec that a package is
 * built from. load_manifest parses the whole text first, then converts [rom], then each
 * [[partition]] in order, loading its data file into memory as it goes. The helpers share a
 * Context that carries the manifest's path and the caller's list of data files. The first problem
 * found ends the work with an exception that gives its position, so a caller gets either a
 * complete spec or none.
 */
#include "manifest.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <toml++/toml.h>

namespace {

// Held as a signed 64-bit value, the type TOML integers are read into, so that negative numbers
// compare correctly against it.
constexpr int64_t WORD_MAX = 0xFFFFFFFF;

struct Context {
    std::string path;
    // May be null, when the caller does not want the list.
    std::vector<std::string> *data_files;

    std::string where_text(const toml::source_region &where) const
    {
        std::ostringstream msg;
        msg << path;
        if (where.begin.line > 0)
            msg << ':' << where.begin.line;
        return msg.str();
    }
    // Being noreturn, this lets callers use a pointer right after the null check that calls it.
    [[noreturn]] void fail(const toml::source_region &where, const std::string &what) const
    {
        throw ManifestError(where_text(where) + ": " + what);
    }
    // The exception derives from the one fail throws, so a handler that treats the two differently
    // must catch ManifestFileError first.
    [[noreturn]] void unreadable(const toml::source_region &where, const std::string &what) const
    {
        throw ManifestFileError(where_text(where) + ": " + what);
    }
};

std::string kind_of(const toml::node &node)
{
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::table:
        return "a table";
    default:
        return "a date or time";
    }
}

// Without this a misspelt optional key would go unnoticed and its field would keep the default.
// Looks at one table's own keys, not at nested ones.
void check_keys(const Context &ctx, const toml::table &table, const std::set<std::string> &allowed,
                const std::string &where)
{
    for (auto &&[key, value] : table) {
        if (allowed.count(std::string(key.str())) == 0)
            ctx.fail(key.source(), "unknown key '" + std::string(key.str()) + "' in " + where);
    }
}

// The range is checked on the 64-bit value, before the cast could drop high bits: with max 255,
// 256 is refused rather than becoming 0. A float such as 1.0 is not accepted as an integer.
uint32_t word(const Context &ctx, const toml::node &node, const std::string &name, int64_t max = WORD_MAX)
{
    const auto *v = node.as_integer();
    if (v == nullptr)
        ctx.fail(node.source(), name + ": expected an integer, found " + kind_of(node));
    const int64_t n = v->get();
    if (n < 0 || n > max)
        ctx.fail(node.source(), name + ": " + std::to_string(n) + " is outside 0.." + std::to_string(max));
    return static_cast<uint32_t>(n);
}

// One version part: a signed or unsigned 32-bit value (-1 and 4294967295
// are the same word).
bool version_part(int64_t n, uint32_t *out)
{
    // For example, -1 is stored as 0xFFFFFFFF, while -2147483649 and 4294967296 are refused.
    if (n < INT32_MIN || n > WORD_MAX)
        return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

void version(const Context &ctx, const toml::node &node, const std::string &name, uint32_t *out)
{
    const std::string want = name + ": expected \"a.b.c.d\" or [a, b, c, d] with 32-bit integers";
    uint32_t parts[VERSION_WORDS];
    if (const auto *s = node.as_string()) {
        const std::string text = s->get();
        size_t at = 0;
        for (int i = 0; i < VERSION_WORDS; ++i) {
            // The last part takes all the remaining text, so "1.2.3.4.5" yields "4.5", which the
            // digit check refuses. "1.2.3" runs out of dots at the third part.
            const size_t end = i < VERSION_WORDS - 1 ? text.find('.', at) : text.size();
            if (end == std::string::npos)
                ctx.fail(node.source(), want);
            const std::string part = text.substr(at, end - at);
            // The order matters: part[0] needs a non-empty part, and std::stoll throws on text
            // without digits or on overflow. Eleven characters are enough for "-2147483648" and
            // far too few to overflow 64 bits. A lone "-" needs its own test, because the digit
            // search starts after the sign and finds nothing wrong.
            if (part.empty() || part.size() > 11 ||
                part.find_first_not_of("0123456789", part[0] == '-' ? 1 : 0) != std::string::npos ||
                part == "-" || !version_part(std::stoll(part), &parts[i]))
                ctx.fail(node.source(), want);
            at = end + 1;
        }
    } else if (const auto *a = node.as_array()) {
        if (a->size() != VERSION_WORDS)
            ctx.fail(node.source(), want);
        for (int i = 0; i < VERSION_WORDS; ++i) {
            const auto *v = (*a)[static_cast<size_t>(i)].as_integer();
            if (v == nullptr || !version_part(v->get(), &parts[i]))
                ctx.fail(node.source(), want);
        }
    } else {
        ctx.fail(node.source(), want + ", found " + kind_of(node));
    }
    // Copied only once every part has passed; out must have room for VERSION_WORDS words.
    memcpy(out, parts, sizeof(parts));
}

// Accepts a name or a number. A number is only checked to fit 32 bits here; load_partition decides
// whether the type suits the partition's id.
uint32_t partition_type(const Context &ctx, const toml::node &node)
{
    if (const auto *s = node.as_string()) {
        const std::string name = s->get();
        if (name == "flash")
            return PARTITION_TYPE_FLASH;
        if (name == "upgrader_tool")
            return PARTITION_TYPE_UPGRADER_TOOL;
        if (name == "config_modify")
            return PARTITION_TYPE_CONFIG_MODIFY;
        ctx.fail(node.source(), "partition.type: '" + name +
                                    "' is none of flash, upgrader_tool, config_modify");
    }
    return word(ctx, node, "partition.type");
}

std::vector<uint8_t> read_data(const Context &ctx, const toml::node &node, const std::string &file,
                               size_t index)
{
    namespace fs = std::filesystem;
    fs::path p(file);
    // Relative names start from the manifest's folder, not the working directory: "kernel.img" in
    // "out/rom.toml" becomes "out/kernel.img".
    if (p.is_relative())
        p = fs::path(ctx.path).parent_path() / p;
    std::error_code ec;
    // The error_code overload does not throw; a missing file gives false and is reported by the
    // open below.
    if (fs::is_directory(p, ec))
        ctx.unreadable(node.source(), "partition " + std::to_string(index) + ": data file '" + file +
                                    "' (" + p.string() + ") is a directory");
    std::ifstream in(p, std::ios::binary);
    if (!in)
        ctx.unreadable(node.source(), "partition " + std::to_string(index) + ": cannot read data file '" +
                                    file + "' (" + p.string() + "): " + std::strerror(errno));
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        ctx.unreadable(node.source(), "partition " + std::to_string(index) + ": error reading data file '" +
                                    file + "'");
    // Records the resolved path, and only after the read, so if a later partition fails the list
    // still holds the files before it.
    if (ctx.data_files != nullptr)
        ctx.data_files->push_back(p.string());
    return data;
}

RomPartitionSpec load_partition(const Context &ctx, const toml::table &t, size_t index)
{
    const std::string where = "[[partition]] " + std::to_string(index);
    check_keys(ctx, t, {"id", "type", "process_type", "data_type", "version", "file"}, where);
    auto require = [&](const char *key) -> const toml::node & {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            ctx.fail(t.source(), where + ": missing key '" + key + "'");
        return *n;
    };
    RomPartitionSpec p;
    const toml::node &id = require("id");
    p.partition_id = word(ctx, id, "partition.id");
    // Decides which types are allowed below. Ids 14 to 254 belong to neither group and are
    // refused.
    const bool flash = p.partition_id <= FLASH_PARTITION_ID_MAX;
    if (!flash && p.partition_id < SPECIAL_PARTITION_ID_MIN)
        ctx.fail(id.source(), "partition.id " + std::to_string(p.partition_id) +
                                  ": must be 0..13 (flash) or 255 and above (special)");
    if (const toml::node *type = t.get("type")) {
        p.partition_type = partition_type(ctx, *type);
        if (flash && p.partition_type != PARTITION_TYPE_FLASH)
            ctx.fail(type->source(), "partition.type: a flash partition (id 0..13) has type flash (0)");
        if (!flash && p.partition_type != PARTITION_TYPE_UPGRADER_TOOL &&
            p.partition_type != PARTITION_TYPE_CONFIG_MODIFY)
            ctx.fail(type->source(), "partition.type: a special partition (id 255 and above) has type "
                                     "upgrader_tool (1) or config_modify (3)");
    } else if (!flash) {
        ctx.fail(t.source(), where + ": a special partition (id 255 and above) needs a type "
                                     "(upgrader_tool or config_modify)");
    }
    // Absent optional keys leave the field as RomPartitionSpec initialises it.
    if (const toml::node *n = t.get("process_type"))
        p.process_type = word(ctx, *n, "partition.process_type");
    if (const toml::node *n = t.get("data_type"))
        p.partition_data_type = word(ctx, *n, "partition.data_type");
    version(ctx, require("version"), "partition.version", p.partition_version);
    const toml::node &file = require("file");
    const auto *name = file.as_string();
    if (name == nullptr || name->get().empty())
        ctx.fail(file.source(), "partition.file: expected a file name");
    // Read last, so that a mistake in this table's other keys is reported before its file is
    // opened.
    p.data = read_data(ctx, file, name->get(), index);
    return p;
}

}  // namespace

RomPackageSpec load_manifest(const std::string &path, std::vector<std::string> *data_files)
{
    const Context ctx{path, data_files};
    toml::table root;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw ManifestFileError(path + ": cannot read the manifest: it is a directory");
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        // parse_file throws the same exception for a file it cannot open as for bad syntax;
        // opening it again tells the two apart.
        std::ifstream probe(path);
        if (!probe)
            throw ManifestFileError(path + ": cannot read the manifest: " + std::strerror(errno));
        ctx.fail(e.source(), std::string(e.description()));
    }
    check_keys(ctx, root, {"rom", "partition"}, "the manifest (expected [rom] and [[partition]])");

    RomPackageSpec spec;
    const toml::table *rom = root["rom"].as_table();
    // If rom exists but is not a table, as in "rom = 3", the error points at it; if it is absent
    // there is no position to give.
    if (rom == nullptr)
        ctx.fail(root["rom"].node() != nullptr ? root["rom"].node()->source() : toml::source_region{},
                 "missing table [rom]");
    check_keys(ctx, *rom,
               {"rom_type", "process_type", "device_id", "oem_id", "rom_version", "mid_version", "sw_protect",
                "compat_flags", "encrypt_type", "scramble_key"},
               "[rom]");
    struct WordField {
        const char *key;
        uint32_t *field;
    };
    // Each key serves both for the lookup and, with "rom." in front, as the name in error
    // messages.
    for (const WordField &f : {WordField{"rom_type", &spec.rom_type}, WordField{"process_type", &spec.process_type},
                               WordField{"device_id", &spec.device_id}, WordField{"oem_id", &spec.oem_id},
                               WordField{"sw_protect", &spec.sw_protect},
                               WordField{"compat_flags", &spec.compat_flags},
                               WordField{"encrypt_type", &spec.encrypt_type}}) {
        if (const toml::node *n = rom->get(f.key))
            *f.field = word(ctx, *n, std::string("rom.") + f.key);
    }
    // Sets only the first key byte; the limit of 255 keeps the cast from losing bits.
    if (const toml::node *n = rom->get("scramble_key"))
        spec.scramble_key[0] = static_cast<uint8_t>(word(ctx, *n, "rom.scramble_key", 255));
    const toml::node *rom_version = rom->get("rom_version");
    if (rom_version == nullptr)
        ctx.fail(rom->source(), "[rom]: missing key 'rom_version'");
    version(ctx, *rom_version, "rom.rom_version", spec.rom_version);
    if (const toml::node *n = rom->get("mid_version"))
        version(ctx, *n, "rom.mid_version", spec.mid_version);

    if (const toml::node *parts = root.get("partition")) {
        const toml::array *list = parts->as_array();
        // The as_table() results below are dereferenced unchecked and rely on this test.
        if (list == nullptr || !list->is_array_of_tables())
            ctx.fail(parts->source(), "partition: expected [[partition]] tables");
        // A pass of its own, so that too many partitions are refused before any data file is read.
        // The error points at the first table over the limit but gives the total: with a limit of
        // 14 and 16 tables, it names the fifteenth's line and says 16.
        for (size_t i = 0; i < list->size(); ++i) {
            const toml::table &t = *(*list)[i].as_table();
            if (i == static_cast<size_t>(ROM_MAX_PARTITIONS))
                ctx.fail(t.source(), std::to_string(list->size()) + " partitions; a package holds at most " +
                                         std::to_string(ROM_MAX_PARTITIONS));
        }
        // The index passed on counts from 0, so messages call the first table "[[partition]] 0".
        for (size_t i = 0; i < list->size(); ++i)
            spec.partitions.push_back(load_partition(ctx, *(*list)[i].as_table(), i));
    }
    return spec;
}
