#include "config/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_line_end(char c)
{
    return c == '\n' || c == '\r';
}

// The white space of the POSIX locale: what follows a matching header and
// precedes the section's first line is skipped over.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when text[begin, end), trimmed of spaces and tabs, equals name.
bool trimmed_equals(const char *text, int begin, int end, const char *name)
{
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    const size_t len = static_cast<size_t>(end - begin);
    return strlen(name) == len && memcmp(text + begin, name, len) == 0;
}

// Scans the lines of a section body from pos. Returns 1 with the value span
// when key is found; 0 when the section ends: *next is then the position of
// the "[" that ends it, or -1 at the end of the text.
int find_in_section(const char *key, const char *text, int pos, int *value_begin, int *value_end,
                    int *next)
{
    for (;;) {
        if (text[pos] == '\0') {
            *next = -1;
            return 0;
        }
        if (pos > 0 && is_line_end(text[pos - 1]) && text[pos] == '[') {
            *next = pos;
            return 0;
        }
        int line_end = pos;
        while (text[line_end] != '\0' && !is_line_end(text[line_end]))
            ++line_end;
        if (text[pos] != ';' && text[pos] != '=') {
            int eq = pos;
            while (eq < line_end && text[eq] != '=')
                ++eq;
            if (eq < line_end && trimmed_equals(text, pos, eq, key)) {
                *value_begin = eq + 1;
                *value_end = line_end;
                return 1;
            }
        }
        pos = text[line_end] == '\0' ? line_end : line_end + 1;
    }
}

}  // namespace

int ini_read_file(const char *path, char *buffer, int *length)
{
    if (length != nullptr)
        *length = 0;
    if (path == nullptr || buffer == nullptr)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int stored = 0;
    while (stored < INI_FILE_MAX) {
        ssize_t n = read(fd, buffer + stored, static_cast<size_t>(INI_FILE_MAX - stored));
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the text like the end of the file does.
        if (n <= 0)
            break;
        stored += static_cast<int>(n);
    }
    buffer[stored] = '\0';
    (void)close(fd);  // read-only: nothing to lose
    if (length != nullptr)
        *length = stored;
    return 1;
}

int ini_find_key(const char *section, const char *key, const char *text, int *value_begin,
                 int *value_end)
{
    if (section == nullptr || key == nullptr || text == nullptr || value_begin == nullptr ||
        value_end == nullptr)
        return 0;

    int pos = 0;
    while (text[pos] != '\0') {
        if (text[pos] != '[' || (pos > 0 && !is_line_end(text[pos - 1]))) {
            ++pos;
            continue;
        }
        // The name runs to the next "]", across line ends if need be.
        int close = pos + 1;
        while (text[close] != '\0' && text[close] != ']')
            ++close;
        if (text[close] == '\0')
            return 0;
        if (!trimmed_equals(text, pos + 1, close, section)) {
            pos = close;
            continue;
        }
        int body = close + 1;
        while (is_space(text[body]))
            ++body;
        int next = -1;
        if (find_in_section(key, text, body, value_begin, value_end, &next) == 1)
            return 1;
        if (next < 0)
            return 0;
        pos = next;
    }
    return 0;
}

char *ini_trim(char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t begin = 0;
    while (is_blank(text[begin]))
        ++begin;
    size_t end = begin + strlen(text + begin);
    while (end > begin && is_blank(text[end - 1]))
        --end;
    memmove(text, text + begin, end - begin);
    text[end - begin] = '\0';
    return text;
}

int ini_get_value(const char *section, const char *key, char *out, int out_size, const char *def,
                  const char *path)
{
    if (section == nullptr || key == nullptr || out == nullptr || path == nullptr || out_size < 1)
        return 0;

    // One file's worth plus the terminating NUL; zero-filled, so a short file
    // is NUL-terminated wherever it ends.
    char *buffer = static_cast<char *>(calloc(static_cast<size_t>(INI_FILE_MAX) + 1, 1));
    int length = 0;
    int value_begin = 0;
    int value_end = 0;
    const bool found = buffer != nullptr && ini_read_file(path, buffer, &length) == 1 &&
                       ini_find_key(section, key, buffer, &value_begin, &value_end) == 1;
    if (!found) {
        free(buffer);
        if (def != nullptr)
            strncpy(out, def, static_cast<size_t>(out_size));
        return 0;
    }

    int n = value_end - value_begin;
    if (n >= out_size)
        n = out_size - 1;
    memset(out, 0, static_cast<size_t>(out_size));
    memcpy(out, buffer + value_begin, static_cast<size_t>(n));
    out[n] = '\0';
    free(buffer);
    (void)ini_trim(out);  // trims out in place
    return 1;
}
