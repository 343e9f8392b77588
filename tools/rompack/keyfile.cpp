/*
 * Turns the text of a key file into a RomKeys. The file is read whole and handed to the parser,
 * which goes line by line, checks each entry's form as it arrives and keeps the values as text.
 * Only after the last line does it check that the three required entries came, decode them and
 * test the substitution table. The caller's keys are written as the very last step, so a failed
 * parse leaves them as they were.
 */
#include "keyfile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string trim(const std::string &s)
{
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

bool is_hex(const std::string &s)
{
    // An empty string passes too, so callers check the length as well.
    return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The caller must have checked the digits first, since std::stoul throws on text that is not a
// number. In "1a2b", at = 2 gives 0x2B, or 43.
uint8_t hex_byte(const std::string &s, size_t at)
{
    return static_cast<uint8_t>(std::stoul(s.substr(at, 2), nullptr, 16));
}

}  // namespace

bool parse_key_text(const std::string &text, const std::string &path, RomKeys *keys, std::string *error)
{
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    bool in_section = false;
    // The fourth, package_signing_public_key, is the device's: checked, not used.
    int seen[4] = {0, 0, 0, 0};
    std::string values[4];
    const char *names[4] = {"partition_head_key", "partition_head_iv", "header_subst_table",
                            "package_signing_public_key"};
    auto fail = [&](int at, const std::string &why) {
        *error = path + (at > 0 ? ":" + std::to_string(at) : "") + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++line;
        // The file is read in binary, so a CRLF line ending still has its carriage return here,
        // and trim does not remove it.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        const std::string entry = trim(raw);
        if (entry.empty() || entry[0] == ';' || entry[0] == '#')
            continue;
        if (entry.front() == '[' && entry.back() == ']') {
            in_section = trim(entry.substr(1, entry.size() - 2)) == "rompack";
            if (!in_section)
                return fail(line, "unknown section (only [rompack] is allowed)");
            continue;
        }
        // Only the first '=' splits the entry, so a value may itself contain '=', ';' or '#'.
        const auto eq = entry.find('=');
        const std::string name = eq == std::string::npos ? "" : trim(entry.substr(0, eq));
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                                std::string::npos)
            return fail(line, "expected 'name = value', a [section] or a comment");
        if (!in_section)
            return fail(line, name + " outside the [rompack] section");
        int which = -1;
        for (int i = 0; i < 4; ++i)
            if (name == names[i])
                which = i;
        if (which < 0)
            return fail(line, "unknown key " + name);
        if (seen[which] != 0)
            return fail(line, name + " given twice");
        // The line number doubles as the "seen" mark: lines count from 1, so 0 means absent, and
        // the table check after the loop can still name the line.
        seen[which] = line;
        const std::string value = trim(entry.substr(eq + 1));
        if (which == 0) {
            bool printable = value.size() == 16;
            // Blanks inside the key count, but trim has already removed those at its ends. Bytes
            // above 0x7E fail whether char is signed or not.
            for (char c : value)
                printable = printable && c >= 0x20 && c <= 0x7E;
            if (!printable)
                return fail(line, "partition_head_key must be 16 printable ASCII characters");
        } else if (which == 1) {
            if (value.size() != 32 || !is_hex(value))
                return fail(line, "partition_head_iv must be 32 hex digits");
        } else if (which == 2) {
            if (value.size() != 512 || !is_hex(value))
                return fail(line, "header_subst_table must be 512 hex digits");
        } else {
            std::istringstream list(value);
            std::string key;
            int count = 0;
            // Commas split first, then blanks within each piece. Empty pieces add nothing to the
            // count, so a value of commas alone is refused below.
            while (std::getline(list, key, ',')) {
                std::istringstream words(key);
                std::string word;
                while (words >> word) {
                    if (word.size() != 64 || !is_hex(word))
                        return fail(line, "package_signing_public_key: each key must be 64 hex digits, "
                                          "separated by commas or blanks");
                    ++count;
                }
            }
            if (count == 0)
                return fail(line, "package_signing_public_key needs at least one key");
        }
        values[which] = value;
    }
    for (int i = 0; i < 3; ++i)
        if (seen[i] == 0)
            return fail(0, std::string(names[i]) + " is missing from [rompack]");

    RomKeys parsed{};
    memcpy(parsed.partition_head_key, values[0].data(), 16);
    for (size_t i = 0; i < 16; ++i)
        parsed.partition_head_iv[i] = hex_byte(values[1], 2 * i);
    // 256 entries with 256 distinct values must be a permutation. If one value appears twice,
    // distinct ends at 255 and one value is reported missing.
    bool present[256] = {};
    int distinct = 0;
    for (size_t i = 0; i < 256; ++i) {
        parsed.header_subst_table[i] = hex_byte(values[2], 2 * i);
        if (!present[parsed.header_subst_table[i]]) {
            present[parsed.header_subst_table[i]] = true;
            ++distinct;
        }
    }
    if (distinct != 256)
        return fail(seen[2], "header_subst_table is not a permutation of 0..255 (" +
                                 std::to_string(256 - distinct) + " byte values are missing)");
    *keys = parsed;
    return true;
}

bool read_key_file(const std::string &path, RomKeys *keys, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read the key file: " + std::strerror(errno);
        return false;
    }
    // An empty file gives empty text, which the parser refuses because partition_head_key is
    // missing.
    std::ostringstream text;
    text << in.rdbuf();
    return parse_key_text(text.str(), path, keys, error);
}
