#include "upgrader/tool_handover.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "rompack/rom_format.h"
#include "rompack/rom_check.h"
#include "upgrader/version.h"

namespace {

// Descriptors looked at when the kernel cannot mark them all at once.
constexpr long FALLBACK_FD_SCAN_LIMIT = 65536;

// The tool runs as this program's user (root on the device), so only the
// file this run created is started, and only while nobody else can have
// written or swapped it: a regular file of the own user, with no other name,
// that group and others cannot write. fd is the read-only descriptor kept
// from its creation. Returns whether it may start, after an error line
// saying why not.
bool tool_file_sound(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        log_error("%s cannot be checked: %s, not started\n", UPGRADER_TOOL_PATH, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        log_error("%s is not a regular file, not started\n", UPGRADER_TOOL_PATH);
    } else if (st.st_nlink != 1) {
        // Another name for the same file: where the kernel lets anyone link
        // to files of others, that could be any root-owned program.
        log_error("%s has %u links, not started\n", UPGRADER_TOOL_PATH,
                  static_cast<unsigned>(st.st_nlink));
    } else if (st.st_uid != geteuid()) {
        log_error("%s is owned by uid %u, not by uid %u, not started\n", UPGRADER_TOOL_PATH,
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log_error("%s is writable by group or others (mode %04o), not started\n",
                  UPGRADER_TOOL_PATH, static_cast<unsigned>(st.st_mode & 07777));
    } else {
        return true;
    }
    return false;
}

// The started tool gets standard input, output and error and nothing else of
// this process: every other descriptor is marked close-on-exec.
void close_on_exec_from_3()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: one by one, up to the descriptor limit.
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > FALLBACK_FD_SCAN_LIMIT)
        open_max = FALLBACK_FD_SCAN_LIMIT;
    for (int fd = 3; fd < open_max; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // an open descriptor takes the flag
    }
}

// Executes the checked file from its descriptor in a grandchild process; the
// child in between ends at once, so the tool is adopted by init and this
// process neither waits for it nor keeps a zombie of it.
void start_tool(int fd, const char *rom_path)
{
    char *argv[] = {const_cast<char *>(UPGRADER_TOOL_PATH), const_cast<char *>(rom_path),
                    nullptr};
    pid_t child = fork();
    if (child < 0)
        return;  // a start that cannot be made is not reported
    if (child == 0) {
        if (fork() == 0) {
            close_on_exec_from_3();
            fexecve(fd, argv, environ);
            // A script's interpreter opens it again as /dev/fd/N, which a
            // close-on-exec descriptor does not survive (ENOENT): retry with
            // the descriptor inherited.
            if (errno == ENOENT) {
                int flags = fcntl(fd, F_GETFD);
                if (flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0)
                    fexecve(fd, argv, environ);
            }
            _exit(127);
        }
        _exit(0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int upgrader_tool_check(const char *program_path, const char *rom_path, const PackageView *view)
{
    if (view == nullptr || program_path == nullptr || strcmp(program_path, UPGRADER_TOOL_PATH) == 0)
        return -1;
    if (!view->tool_extracted) {
        // Left from an earlier run, or planted: never started.
        struct stat found{};
        if (lstat(UPGRADER_TOOL_PATH, &found) == 0)
            log_error("%s was not extracted by this run, not started\n", UPGRADER_TOOL_PATH);
        return -1;
    }
    char version[TOOL_VERSION_TEXT_SIZE];
    // Four words always fit in 100 bytes.
    (void)version_to_text(view->tool_version, version, TOOL_VERSION_TEXT_SIZE);
    if (strcmp(version, UPGRADER_VERSION) == 0)
        return -1;
    // An older tool may not require signatures: no rollback where they are.
    if (view->signature_verified &&
        version_compare(view->tool_version, ROM_CHECK_OWN_VERSION_WORDS) <= 0) {
        log_error("%s %s is not newer than this program (%s), not started\n", UPGRADER_TOOL_PATH,
                  version, UPGRADER_VERSION);
        return -1;
    }
    if (!tool_file_sound(view->tool_fd))
        return -1;
    start_tool(view->tool_fd, rom_path);
    return 0;
}
