/*
 * Reads fields out of a report's JSON without failing on gaps, and formats values as text for an
 * HTML page. The typed readers go through member(), so a missing key, a null and a parent that is
 * no object end alike in the fallback. They return raw text; esc() has to be applied separately
 * before it goes into the page.
 */
#include "tools/devsim/html_fields.h"

#include <cstdio>

namespace devsim::page
{

// The pointer leads into j and is valid only as long as j lives unchanged.
const json *member(const json &j, const char *key)
{
    if (!j.is_object())
        return nullptr;
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Numbers and booleans are printed as in JSON, such as 3 or true. Arrays and objects give the
// fallback.
std::string text_of(const json &j, const char *key, const std::string &fallback)
{
    const json *v = member(j, key);
    if (!v)
        return fallback;
    if (v->is_string())
        return v->get<std::string>();
    if (v->is_number() || v->is_boolean())
        return v->dump();
    return fallback;
}

bool has_number(const json &j, const char *key)
{
    const json *v = member(j, key);
    return v && v->is_number();
}

double number_of(const json &j, const char *key, double fallback)
{
    const json *v = member(j, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

long long integer_of(const json &j, const char *key, long long fallback)
{
    const json *v = member(j, key);
    if (!v || !v->is_number())
        return fallback;
    // A fraction is cut towards zero: 2.9 gives 2.
    if (v->is_number_float())
        return static_cast<long long>(v->get<double>());
    return v->is_number_unsigned() ? static_cast<long long>(v->get<unsigned long long>())
                                   : v->get<long long>();
}

const json &array_of(const json &j, const char *key)
{
    // Static, so that the reference returned for a missing array stays valid after the call. The
    // other reference leads into j, so j must not be a temporary that ends before the result is
    // used.
    static const json empty = json::array();
    const json *v = member(j, key);
    return v && v->is_array() ? *v : empty;
}

// One pass over the characters, so the & of an inserted entity is not escaped again. Both kinds of
// quotes are covered, which lets the result stand inside an attribute as well as in text.
std::string esc(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Control characters other than white space would make the
            // page invalid.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += "&#xfffd;";
            else
                out += c;
        }
    }
    return out;
}

// Fixed-point texts, so that the same report always gives the same bytes.
std::string fixed(int decimals, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// %g keeps six significant digits and drops trailing zeros: 0.50 gives "0.5", but 1234567 gives
// "1.23457e+06", so large exact counts need another function.
std::string shortest(double v)
{
    // Negative zero compares equal to 0, so the assignment replaces it with the positive one.
    if (v == 0)
        v = 0;  // no "-0"
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A path that ends in a slash gives an empty string.
std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only a JSON true counts; the number 1 or the text "true" gives false.
bool flag_of(const json &j, const char *key)
{
    const json *v = member(j, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The empty object lets lookups be chained: a field read from a missing section simply ends in its
// fallback.
const json &object_of(const json &j, const char *key)
{
    static const json empty = json::object();
    const json *v = member(j, key);
    return v && v->is_object() ? *v : empty;
}

}  // namespace devsim::page
