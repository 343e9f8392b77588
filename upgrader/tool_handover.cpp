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
#include "semctrl/semctrl.h"
#include "upgrader/version.h"

namespace {

// Descriptors looked at when the kernel cannot mark them all at once.
constexpr long FALLBACK_FD_SCAN_LIMIT = 65536;

// The tool runs as root: it starts only from the memory file that the
// extraction filled with the verified bytes and sealed, so that nothing
// that happens to /tmp/upgrader_tool after the extraction changes what runs.
// Returns whether fd is such a file, after an error line when not.
bool tool_copy_sealed(int fd)
{
    constexpr int wanted = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & wanted) == wanted)
        return true;
    log_error("%s is not kept sealed, not started\n", UPGRADER_TOOL_PATH);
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

// Executes the sealed copy from its descriptor in a grandchild process; the
// child in between ends at once, so the tool is adopted by init and this
// process neither waits for it nor keeps a zombie of it. A close-on-exec
// pipe tells whether the start was made: it closes with the exec, or
// carries the errno of the exec that failed. Returns 0, or that errno. The
// grandchild first makes itself the holder of upgrader_process with undo (a
// record of the process, which fork does not pass on and execve keeps), so
// that the lock stays held while the tool runs and comes back when the
// tool's process ends, however it ends; the pipe closes only after that.
int start_tool(int fd, const char *rom_path)
{
    char *argv[] = {const_cast<char *>(UPGRADER_TOOL_PATH), const_cast<char *>(rom_path),
                    nullptr};
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0)
        return errno;
    pid_t child = fork();
    if (child < 0) {
        const int e = errno;
        (void)close(started[0]);
        (void)close(started[1]);
        return e;
    }
    if (child == 0) {
        (void)close(started[0]);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            // A lock that is not held (a run not started as the installed
            // program) is left alone.
            (void)semctrl_adopt(SEM_KEY_UPGRADER_PROCESS);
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
        }
        if (grandchild > 0)
            _exit(0);
        const int e = errno;
        (void)!write(started[1], &e, sizeof(e));
        _exit(127);
    }
    (void)close(started[1]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int failure = 0;
    ssize_t n = 0;
    do {
        n = read(started[0], &failure, sizeof(failure));
    } while (n < 0 && errno == EINTR);
    (void)close(started[0]);
    return n == static_cast<ssize_t>(sizeof(failure)) ? failure : 0;
}

}  // namespace

int upgrader_tool_check(const char *program_path, const char *rom_path, const PackageView *view)
{
    if (view == nullptr || program_path == nullptr || strcmp(program_path, UPGRADER_TOOL_PATH) == 0)
        return TOOL_NOT_HANDED_OVER;
    if (!view->tool_extracted) {
        // Left from an earlier run, or planted: never started.
        struct stat found{};
        if (lstat(UPGRADER_TOOL_PATH, &found) == 0)
            log_error("%s was not extracted by this run, not started\n", UPGRADER_TOOL_PATH);
        return TOOL_NOT_HANDED_OVER;
    }
    char version[TOOL_VERSION_TEXT_SIZE];
    // Four words always fit in 100 bytes.
    (void)version_to_text(view->tool_version, version, TOOL_VERSION_TEXT_SIZE);
    if (strcmp(version, UPGRADER_VERSION) == 0)
        return TOOL_NOT_HANDED_OVER;
    // An older tool may not require signatures: no rollback where they are.
    if (view->signature_verified &&
        version_compare(view->tool_version, ROM_CHECK_OWN_VERSION_WORDS) <= 0) {
        log_error("%s %s is not newer than this program (%s), not started\n", UPGRADER_TOOL_PATH,
                  version, UPGRADER_VERSION);
        return TOOL_NOT_HANDED_OVER;
    }
    if (!tool_copy_sealed(view->tool_fd))
        return TOOL_START_FAILED;
    const int failure = start_tool(view->tool_fd, rom_path);
    if (failure != 0) {
        log_error("%s cannot be started: %s\n", UPGRADER_TOOL_PATH, strerror(failure));
        return TOOL_START_FAILED;
    }
    return 0;
}
