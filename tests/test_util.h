// Small helpers shared by the test suites.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// The descriptors open in this process, in ascending order (read from
// /proc/self/fd; the directory's own descriptor left out).
inline std::vector<int> open_fds()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    const int own = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const int fd = atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Whether fd is open with FD_CLOEXEC set.
inline bool is_cloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// For states that announce themselves by no event (a thread blocked in a
// call, a descriptor it opened): checks cond every millisecond until it
// holds, at most timeout_ms. Returns whether it held.
inline bool wait_until(const std::function<bool()> &cond, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        (void)poll(nullptr, 0, 1);
    }
    return true;
}

// A directory made with mkdtemp as /tmp/<prefix>-XXXXXX, removed with all
// it holds when the object goes: on every way out of a test, a failed
// assertion too. path() is "" when it could not be made.
class TempDir
{
public:
    explicit TempDir(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// s without the lines that a dynamically linked qemu-user's own loader
// prints when the guest's LD_PRELOAD names a library of the guest's
// architecture ("ERROR: ld.so: object '...' from LD_PRELOAD cannot be
// preloaded (wrong ELF class: ELFCLASS32): ignored."): the emulator's noise
// on the programs' stderr, not theirs. Elsewhere s as it is.
inline std::string without_qemu_loader_noise(std::string s)
{
    static const std::string head = "ERROR: ld.so: object '";
    static const std::string tail = "): ignored.";
    for (size_t at = s.find(head); at != std::string::npos; at = s.find(head, at)) {
        size_t end = s.find(tail, at);
        if (end == std::string::npos)
            break;
        end += tail.size();
        if (s.compare(end, 2, "\r\n") == 0)  // a terminal's line end
            end += 2;
        else if (s.compare(end, 1, "\n") == 0)
            end += 1;
        s.erase(at, end - at);
    }
    return s;
}

}  // namespace testutil
