// The INI lookup on any file text (NUL bytes, long lines, no newline at the
// end, more than the reader takes), with or without a default. Input:
// out_size - 1, a flags byte (0x80: past the limit; bit 0: a default), the
// section and the key (each up to its NUL), then the file's bytes. Checks that a found
// value fits out_size and is trimmed, and that the file path (ini_get_value)
// and the text path (ini_find_key) agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/ini.h"

namespace
{

constexpr size_t NAME_MAX_CHARS = 40;

// Takes the bytes up to the next NUL (at most NAME_MAX_CHARS of them).
std::string take_name(const uint8_t *&data, size_t &size)
{
    std::string name;
    while (size > 0) {
        const char c = static_cast<char>(*data++);
        --size;
        if (c == '\0')
            break;
        if (name.size() < NAME_MAX_CHARS)
            name += c;
    }
    return name;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int out_size = data[0] + 1;
    const uint8_t flags = data[1];
    data += 2;
    size -= 2;
    const std::string section = take_name(data, size);
    const std::string key = take_name(data, size);
    // Flags 0x80: the text starts just before the reader's limit, so only its
    // first part is read (one value only: the long scan is slow).
    std::string text;
    if (flags == 0x80)
        text.assign(static_cast<size_t>(INI_FILE_MAX) - 64, '\n');
    text.append(reinterpret_cast<const char *>(data), size);

    static const int fd = memfd_create("ini", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        !write_all(fd, text.data(), text.size()))
        abort();

    // Flags bit 0: a default, shorter than out as the callers' defaults are.
    const std::string def = std::string("default").substr(0, static_cast<size_t>(out_size) - 1);
    const char *def_arg = (flags & 1) != 0 ? def.c_str() : nullptr;
    // The out buffer is exactly out_size bytes on the heap, so any write past it shows.
    std::vector<char> out(static_cast<size_t>(out_size), 'x');
    const int found =
        ini_get_value(section.c_str(), key.c_str(), out.data(), out_size, def_arg, path.c_str());

    // The text as the file path sees it: at most INI_FILE_MAX bytes, NUL-terminated.
    std::vector<char> buffer(
        text.begin(),
        text.begin() + static_cast<long>(std::min(text.size(), static_cast<size_t>(INI_FILE_MAX))));
    buffer.push_back('\0');
    int begin = -1;
    int end = -1;
    const int found_text = ini_find_key(section.c_str(), key.c_str(), buffer.data(), &begin, &end);
    if (found != found_text)
        abort();
    if (found == 1) {
        const size_t len = strnlen(out.data(), out.size());
        if (len >= out.size() || begin < 0 || begin > end ||
            static_cast<size_t>(end) >= buffer.size())
            abort();
        if (len > 0 &&
            (out[0] == ' ' || out[0] == '\t' || out[len - 1] == ' ' || out[len - 1] == '\t'))
            abort();
        // The value is the span, cut to out_size - 1 and to its first NUL, trimmed.
        std::string span(buffer.data() + begin, static_cast<size_t>(end - begin));
        span = span.substr(0, std::min(span.size(), out.size() - 1));
        span = span.substr(0, span.find('\0'));
        const size_t first = span.find_first_not_of(" \t");
        span = first == std::string::npos
                   ? ""
                   : span.substr(first, span.find_last_not_of(" \t") - first + 1);
        if (span != std::string(out.data(), len))
            abort();
    } else {
        // Unchanged, or the default with NUL bytes after it.
        std::vector<char> want(static_cast<size_t>(out_size), def_arg != nullptr ? '\0' : 'x');
        if (def_arg != nullptr)
            memcpy(want.data(), def.data(), def.size());
        if (out != want)
            abort();
    }
    return 0;
}
