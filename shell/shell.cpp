#include "shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace {

constexpr const char *SHELL_PATH = "/bin/sh";
constexpr const char *KILLAPPS_SCRIPT = "/app/scripts/killapps.sh";
constexpr const char *WATCHDOG_COMMAND = "echo %d > /proc/misc_vq0/watchdog_time";
constexpr int WATCHDOG_COMMAND_SIZE = 128;
constexpr const char *MISC_DEVICE = "/dev/vqmisc";
constexpr unsigned long BACKLIGHT_REQUEST = 0x40046704;  // _IOW('g', 4, int)
constexpr int BACKLIGHT_MAGIC = 55000;

// Exit-code rule: a normal exit gives its code, anything else -1.
int exit_code_of(int status)
{
    if (status == -1 || (status & 0x7F) != 0)
        return -1;
    return (status >> 8) & 0xFF;
}

// Puts back the dispositions of SIGINT and SIGQUIT and the signal mask that
// system_ex found, each of them whatever happens to the others. Returns 0,
// or -1 when one of them could not be put back.
int restore_signals(const struct sigaction &saved_int, const struct sigaction &saved_quit,
                    const sigset_t &saved_mask)
{
    int result = 0;
    if (sigaction(SIGINT, &saved_int, nullptr) < 0)
        result = -1;
    if (sigaction(SIGQUIT, &saved_quit, nullptr) < 0)
        result = -1;
    if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) < 0)
        result = -1;
    return result;
}

}  // namespace

int system_ex(const char *command, int limit_s, int retries)
{
    if (command == nullptr)
        return -1;

    struct sigaction ignore{};
    struct sigaction saved_int{};
    struct sigaction saved_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    if (sigaction(SIGINT, &ignore, &saved_int) < 0)
        return -1;
    if (sigaction(SIGQUIT, &ignore, &saved_quit) < 0) {
        (void)sigaction(SIGINT, &saved_int, nullptr);  // the -1 says it all
        return -1;
    }

    sigset_t chld;
    sigset_t saved_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &chld, &saved_mask) < 0) {
        (void)sigaction(SIGINT, &saved_int, nullptr);  // the -1 says it all
        (void)sigaction(SIGQUIT, &saved_quit, nullptr);
        return -1;
    }

    const int last = retries < 0 ? 0 : retries;
    int status = -1;
    for (int attempt = -1;;) {
        pid_t pid = fork();
        if (pid < 0) {
            status = -1;
            break;
        }
        if (pid == 0) {
            // A process group of its own, so that a time-out ends whatever
            // the command started too, not only the shell.
            (void)setpgid(0, 0);
            (void)sigaction(SIGINT, &saved_int, nullptr);
            (void)sigaction(SIGQUIT, &saved_quit, nullptr);
            (void)sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
            execl(SHELL_PATH, "sh", "-c", command, static_cast<char *>(nullptr));
            _exit(127);
        }
        // Also from this side, so that the group exists before any kill below;
        // the child may have done it (or exec'd) first, which is as good.
        (void)setpgid(pid, pid);

        bool ended = false;
        bool failed = false;
        int countdown = limit_s;
        for (;;) {
            int wstatus = 0;
            // Without a time limit a blocking wait does what polling at once would.
            pid_t r = waitpid(pid, &wstatus, limit_s <= 0 ? 0 : WNOHANG);
            if (r == pid) {
                status = wstatus;
                ended = true;
                break;
            }
            if (r < 0 && errno != EINTR) {
                status = -1;
                failed = true;
                break;
            }
            if (limit_s <= 0)
                continue;
            --countdown;
            sleep(1);
            // No poll after the last pause: the attempt has timed out.
            if (countdown <= 0)
                break;
        }
        if (ended || failed)
            break;

        log_warning("%s:%s retry %d times...", "system_ex", command, attempt);
        // The whole group; the shell itself too, should it have left it.
        const int group_killed = kill(-pid, SIGKILL);
        const int shell_killed = kill(pid, SIGKILL);
        if (group_killed == 0 || shell_killed == 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        status = -1;
        ++attempt;
        if (attempt == last)
            break;
    }

    if (restore_signals(saved_int, saved_quit, saved_mask) < 0)
        return -1;
    return exit_code_of(status);
}

int popen_read_line(const char *command, char *line)
{
    FILE *stream = popen(command, "re");
    if (stream == nullptr) {
        log_error("fopen %s failed.", command);
        return -1;
    }
    if (fgets(line, POPEN_LINE_SIZE, stream) == nullptr) {
        log_error("fgets %s failed.", command);
        (void)pclose(stream);
        return -1;
    }
    // The command's exit status does not matter: its first line does.
    (void)pclose(stream);
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[len - 1] = '\0';
    return 0;
}

int killapps()
{
    int s = system(KILLAPPS_SCRIPT);
    if (s >= 0 && (((s >> 8) & 0xFF) | (s & 0x7F)) == 0)
        return 0;
    log_error("killapps failed!\n");
    return -1;
}

int CloseWatchDog(int time)
{
    char command[WATCHDOG_COMMAND_SIZE];
    memset(command, 0, sizeof(command));
    (void)snprintf(command, sizeof(command), WATCHDOG_COMMAND, time);
    int ret = system_ex(command, 10, 1);
    log_error("%s %d:system_ex(%s) ret=%d", "CloseWatchDog", 267, command, ret);
    return ret;
}

void set_bklight(int level)
{
    log_debug("%s level:%d", "set_bklight", level);
    int fd = open(MISC_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s failed.\n", MISC_DEVICE);
        return;
    }
    int arg[2] = {BACKLIGHT_MAGIC, level};
    // The board driver's answer changes nothing: the reboot goes on.
    (void)ioctl(fd, BACKLIGHT_REQUEST, arg);
    (void)close(fd);
}

void reboot_device()
{
    set_bklight(0);
    sync();
    sleep(1);
    // Returns only when the request fails; the caller goes on silently.
    (void)reboot(RB_AUTOBOOT);
}
