// A plain model of the environment dump's rules, for the harnesses: which
// lines make entries and what the entries hold.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rompack/env_table.h"

namespace env_model
{

// Longest line that can make an entry: the reader collects 151 characters.
constexpr size_t LINE_MAX_CHARS = 151;

inline bool accepted_text_name(const std::string &name)
{
    return name == "MID_VERSION" || name == "SW_OEM" || name == "SW_protect" ||
           name == "Mtd2Version";
}

inline bool accepted_mtd_name(const std::string &name)
{
    for (int n = 0; n < 14; ++n)
        if (name == "mtd" + std::to_string(n))
            return true;
    return false;
}

// One "%x" number (blanks, a sign, a 0x prefix, hex digits) that fits 32 bits;
// a minus sign negates modulo 2^32.
inline bool hex_word(const char **p, uint32_t *out)
{
    const char *s = *p;
    while (isspace(static_cast<unsigned char>(*s)))
        ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        ++s;
    if (!isxdigit(static_cast<unsigned char>(*s)))
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(s, &end, 16);
    if (errno == ERANGE || v > UINT32_MAX)
        return false;
    *out = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    *p = end;
    return true;
}

inline void model_line(const std::string &raw, EnvTable *table, int *count)
{
    if (*count >= ENV_MAX_ENTRIES || raw.size() > LINE_MAX_CHARS)
        return;
    const std::string line = raw.substr(0, raw.find('\0'));  // a C string ends at its NUL
    const size_t sep = line.find_first_of(" \t");
    if (sep == std::string::npos)
        return;
    const std::string name = line.substr(0, sep);
    const std::string value = line.substr(sep + 1);
    if (name.size() > static_cast<size_t>(ENV_NAME_MAX) ||
        value.size() > static_cast<size_t>(ENV_VALUE_MAX))
        return;
    EnvEntry &e = table->entry[*count];
    if (accepted_text_name(name)) {
        memcpy(e.name, name.c_str(), name.size() + 1);
        memcpy(e.value, value.c_str(), value.size() + 1);
        ++*count;
        return;
    }
    if (!accepted_mtd_name(name))
        return;
    const char *p = value.c_str();
    uint32_t start = 0;
    uint32_t end = 0;
    if (!hex_word(&p, &start) || *p++ != ',' || !hex_word(&p, &end))
        return;
    memcpy(e.name, name.c_str(), name.size() + 1);
    e.start_addr = start;
    e.end_addr = end;
    ++*count;
}

// Fills table (cleared) from the dump text as the reader must; returns the
// number of entries.
inline int dump(const std::string &text, EnvTable *table)
{
    memset(table, 0, sizeof(*table));
    int count = 0;
    for (size_t begin = 0, nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1)
        model_line(text.substr(begin, nl - begin), table, &count);
    return count;
}

}  // namespace env_model
