#include "shell/trusted_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace {

// Tries of a step that another process can undo in between (a name taken
// again right after it was freed).
constexpr int RACE_TRIES = 3;
// Names tried for moving a directory aside.
constexpr int ASIDE_NAMES = 16;
// Depth up to which a tree moved aside is removed; deeper levels are left.
constexpr int REMOVE_DEPTH_MAX = 32;
constexpr int PATH_SIZE = 128;

// The directory that device_tools_dir_prepare left at DEVICE_TOOLS_DIR.
struct TrustedPathsState {
    bool prepared;
    dev_t dev;
    ino_t ino;
};

TrustedPathsState state;

const char *kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFREG:
        return "a regular file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    default:
        return "a device";
    }
}

bool owner_trusted(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// "<kind> of uid U, mode M, L links"; the link count only when it is not 1.
void describe(const struct stat &st, char *reason)
{
    int n = snprintf(reason, TRUST_REASON_SIZE, "%s of uid %u, mode %04o", kind_of(st.st_mode),
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_nlink != 1 && !S_ISDIR(st.st_mode) && n > 0 && n < TRUST_REASON_SIZE)
        (void)snprintf(reason + n, static_cast<size_t>(TRUST_REASON_SIZE - n), ", %u links",
                       static_cast<unsigned>(st.st_nlink));
}

// Removes name under dirfd and everything below it without following a
// link: every level is opened relative to the one above, so a link or a
// rename inside the tree never leads the removal out of it.
void remove_tree(int dirfd, const char *name, int depth)
{
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return;
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (depth < REMOVE_DEPTH_MAX) {
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            (void)close(fd);
            return;
        }
        for (const dirent *e = readdir(dir); e != nullptr; e = readdir(dir)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                remove_tree(::dirfd(dir), e->d_name, depth + 1);
        }
        (void)closedir(dir);
    } else {
        (void)close(fd);
    }
    (void)unlinkat(dirfd, name, AT_REMOVEDIR);  // what is left stays
}

// Frees path of what st describes: a directory renamed aside (at once, so
// the name is free whatever its owner does to the tree) and then removed,
// anything else unlinked. Returns 0, or -1 after an error line.
int clear_path(const char *path, const struct stat &st)
{
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path) == 0 || errno == ENOENT)
            return 0;
        log_error("%s cannot be removed: %s\n", path, strerror(errno));
        return -1;
    }
    char aside[PATH_SIZE];
    for (int i = 0; i < ASIDE_NAMES; ++i) {
        (void)snprintf(aside, sizeof(aside), "%s.stale-%d-%d", path, static_cast<int>(getpid()), i);
        if (rename(path, aside) == 0) {
            remove_tree(AT_FDCWD, aside, 0);
            return 0;
        }
        if (errno == ENOENT)
            return 0;
        // The name is taken by something that a directory cannot replace.
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR)
            break;
    }
    log_error("%s cannot be moved aside: %s\n", path, strerror(errno));
    return -1;
}

bool sound_directory(const struct stat &st, char *reason)
{
    if (!S_ISDIR(st.st_mode)) {
        describe(st, reason);
        return false;
    }
    return only_root_writes(st, reason);
}

// Clears O_NONBLOCK, which only kept the open from waiting on a FIFO.
int blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

bool only_root_writes(const struct stat &st, char *reason)
{
    if (owner_trusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    describe(st, reason);
    return false;
}

int device_tools_dir_prepare()
{
    state.prepared = false;
    for (int round = 0; round < RACE_TRIES; ++round) {
        struct stat st{};
        char reason[TRUST_REASON_SIZE];
        if (lstat(DEVICE_TOOLS_DIR, &st) == 0) {
            if (sound_directory(st, reason)) {
                state = {true, st.st_dev, st.st_ino};
                return 0;
            }
            log_error("%s (%s) is not a directory only root can write: moved aside and removed\n",
                      DEVICE_TOOLS_DIR, reason);
            if (clear_path(DEVICE_TOOLS_DIR, st) != 0)
                return -1;
        } else if (errno != ENOENT) {
            log_error("%s cannot be looked at: %s\n", DEVICE_TOOLS_DIR, strerror(errno));
            return -1;
        }
        // Made here, then looked at again: the next round judges whatever
        // took the name in between.
        if (mkdir(DEVICE_TOOLS_DIR, 0755) != 0 && errno != EEXIST) {
            log_error("%s cannot be made: %s\n", DEVICE_TOOLS_DIR, strerror(errno));
            return -1;
        }
    }
    log_error("%s cannot be made: another process keeps taking its name\n", DEVICE_TOOLS_DIR);
    return -1;
}

int device_tools_dir_check()
{
    struct stat st{};
    char reason[TRUST_REASON_SIZE] = "gone";
    if (lstat(DEVICE_TOOLS_DIR, &st) == 0 && sound_directory(st, reason)) {
        if (state.prepared && st.st_dev == state.dev && st.st_ino == state.ino)
            return 0;
        (void)snprintf(reason, sizeof(reason), "another directory than the one prepared");
    }
    log_error("%s (%s) changed during the copy, not used\n", DEVICE_TOOLS_DIR, reason);
    return -1;
}

int device_tool_start(const char *name, int in_fd, int *out_fd, pid_t *pid)
{
    char relative[PATH_SIZE];
    (void)snprintf(relative, sizeof(relative), "./%s", name);  // the device's tool names fit
    char full[PATH_SIZE];
    (void)snprintf(full, sizeof(full), "%s/%s", DEVICE_TOOLS_DIR, name);
    const int dir = open(DEVICE_TOOLS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        log_error("%s cannot be run: %s\n", full, strerror(errno));
        return -1;
    }
    struct stat st{};
    char reason[TRUST_REASON_SIZE];
    if (fstat(dir, &st) != 0 || !only_root_writes(st, reason)) {
        log_error("%s (in %s, %s) is not a program only root can write, not run\n", full,
                  DEVICE_TOOLS_DIR, reason);
        (void)close(dir);
        return -1;
    }
    // What the name leads to, links followed as the start follows them.
    if (fstatat(dir, name, &st, 0) != 0) {
        log_error("%s cannot be run: %s\n", full, strerror(errno));
        (void)close(dir);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || !only_root_writes(st, reason)) {
        if (S_ISREG(st.st_mode) == 0)
            describe(st, reason);
        log_error("%s (%s) is not a program only root can write, not run\n", full, reason);
        (void)close(dir);
        return -1;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        log_error("%s cannot be run: %s\n", full, strerror(errno));
        (void)close(dir);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        char *argv[] = {full, nullptr};
        if (fchdir(dir) == 0 && dup2(in_fd, STDIN_FILENO) >= 0 && dup2(out[1], STDOUT_FILENO) >= 0)
            execv(relative, argv);
        _exit(127);
    }
    const int fork_errno = errno;
    (void)close(out[1]);
    (void)close(dir);
    if (child < 0) {
        (void)close(out[0]);
        log_error("%s cannot be run: %s\n", full, strerror(fork_errno));
        return -1;
    }
    *out_fd = out[0];
    *pid = child;
    return 0;
}

int open_root_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP)
            log_error("%s (a symbolic link) is not a regular file only root can write, not read\n",
                      path);
        else
            log_error("%s cannot be read: %s\n", path, strerror(e));
        errno = e;
        return -1;
    }
    struct stat st{};
    char reason[TRUST_REASON_SIZE];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        !only_root_writes(st, reason)) {
        describe(st, reason);
        log_error("%s (%s) is not a regular file only root can write, not read\n", path, reason);
        (void)close(fd);
        errno = EPERM;
        return -1;
    }
    if (blocking(fd) != 0) {
        log_error("%s cannot be read: %s\n", path, strerror(errno));
        (void)close(fd);
        return -1;
    }
    return fd;
}

int open_root_file_for_writing(const char *path)
{
    const int fd =
        open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ELOOP)
            log_error("%s (a symbolic link) is not a regular file of root, not written\n", path);
        else
            log_error("%s cannot be opened: %s\n", path, strerror(errno));
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !owner_trusted(st)) {
        char reason[TRUST_REASON_SIZE];
        describe(st, reason);
        log_error("%s (%s) is not a regular file of root, not written\n", path, reason);
        (void)close(fd);
        return -1;
    }
    if (blocking(fd) != 0) {
        log_error("%s cannot be opened: %s\n", path, strerror(errno));
        (void)close(fd);
        return -1;
    }
    return fd;
}

int make_root_link(const char *target, const char *link_path)
{
    for (int round = 0; round < RACE_TRIES; ++round) {
        if (symlink(target, link_path) == 0)
            return 0;
        if (errno != EEXIST)
            break;
        struct stat st{};
        if (lstat(link_path, &st) != 0)
            continue;  // gone again: make it anew
        char current[PATH_SIZE];
        const ssize_t n = S_ISLNK(st.st_mode) ? readlink(link_path, current, sizeof(current)) : -1;
        const bool own_link = S_ISLNK(st.st_mode) && owner_trusted(st);
        if (own_link && n >= 0 && static_cast<size_t>(n) == strlen(target) &&
            memcmp(current, target, static_cast<size_t>(n)) == 0)
            return 0;
        if (!own_link) {
            char reason[TRUST_REASON_SIZE];
            describe(st, reason);
            log_error("%s (%s) was not root's link, replaced\n", link_path, reason);
        }
        if (clear_path(link_path, st) != 0)
            return -1;
    }
    log_error("%s cannot be made: %s\n", link_path, strerror(errno));
    return -1;
}
