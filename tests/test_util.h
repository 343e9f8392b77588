// Small helpers shared by the test suites.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

// ASSERT for gtest code that runs in a sandbox child (a lambda returning
// int): records the failure and ends the child's body with 1.
#define CHILD_ASSERT(cond)                     \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            return 1;                          \
        }                                      \
    } while (0)

namespace testutil {

// The NUL-terminated parts of s (an argv written as "a\0b\0"); a last part
// without its NUL is dropped.
inline std::vector<std::string> split_nul(const std::string &s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Path of the running test program ("" when it cannot be read).
inline std::string self_exe()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "";
    path[n] = '\0';
    return path;
}

}  // namespace testutil
