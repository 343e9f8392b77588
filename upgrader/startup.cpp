#include "upgrader/startup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "log/log.h"
#include "upgrader/maclog_activation.h"
#include "upgrader/run.h"
#include "shell/shell.h"
#include "shell/trusted_paths.h"
#include "upgrader/version.h"

namespace {

constexpr const char *DEBUG_FILE = "/data/debug_file";
constexpr int LOG_LEVEL_ALL = 7;
constexpr int COPY_BINS_ATTEMPTS = 5;
constexpr int WATCHDOG_STARTUP = 120;
constexpr const char *REBOOT_LINK = "/tmp/reboot";
constexpr const char *REBOOT_LINK_TARGET = "/tmp/bin/busybox";
constexpr const char *COPY_BINS_COMMAND = "cp /bin/ /tmp/ -rf";

// Success rule for the standard system call: a normal exit with code 0.
bool shell_succeeded(int s)
{
    return s >= 0 && (((s >> 8) & 0xFF) | (s & 0x7F)) == 0;
}

// One attempt of the copy of /bin: into a directory that only root can
// write, checked again once the copy is done, since the tools there run as
// root.
bool copy_bins()
{
    return device_tools_dir_prepare() == 0 && shell_succeeded(system(COPY_BINS_COMMAND)) &&
           device_tools_dir_check() == 0;
}

bool file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// Async-signal-safe decimal conversion into buf; returns its end.
char *put_decimal(char *buf, char *end, long v)
{
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative && buf < end)
        *buf++ = '-';
    while (n > 0 && buf < end)
        *buf++ = digits[--n];
    return buf;
}

char *put_text(char *buf, char *end, const char *s)
{
    while (*s != '\0' && buf < end)
        *buf++ = *s++;
    return buf;
}

}  // namespace

void catch_signal(int signal_number)
{
    const long tid = syscall(SYS_gettid);
    const char *name = nullptr;
    switch (signal_number) {
    case SIGINT:
        name = "SIGINT";
        break;
    case SIGQUIT:
        name = "SIGQUIT";
        break;
    case SIGILL:
        name = "SIGILL";
        break;
    case SIGABRT:
        name = "SIGABRT";
        break;
    case SIGBUS:
        name = "SIGBUS";
        break;
    case SIGSEGV:
        name = "SIGSEGV";
        break;
    default:
        break;
    }
    char text[96];
    char *end = text + sizeof(text) - 1;
    char *p = put_text(text, end, "Catch a signal ");
    if (name != nullptr)
        p = put_text(p, end, name);
    else
        p = put_decimal(p, end, signal_number);
    p = put_text(p, end, ", thread id ");
    p = put_decimal(p, end, tid);
    p = put_text(p, end, ".");
    *p = '\0';
    log_write_signal_safe(3, text);
    // exit() would run atexit handlers and flush stdio from inside a signal
    // handler; _exit ends the process with the same status, safely.
    _exit(0);
}

int upgrader_main(int argc, char **argv)
{
    // Before the logger is open, so the constructor's debug line is not written.
    upgrade_run_create_ui();

    (void)log_open(UPGRADER_NAME, LOG_LEVEL_ALL);

    // Mark M2: the raw-Ethernet log transport, before the banner.
    _cfg_maclog_init();

    log_info("\n\nInit %s, Version %s, Build at %s %s\n", UPGRADER_NAME, UPGRADER_VERSION, __DATE__,
             __TIME__);

    if (!file_exists(DEBUG_FILE)) {
        for (int sig : {SIGINT, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS})
            (void)signal(sig, catch_signal);
    } else {
        log_error("debug mode!!!");
    }

    upgrade_run_prepare();

    // The link ("ln -fs /tmp/bin/busybox /tmp/reboot") is made before the
    // copy that creates /tmp/bin/busybox, directly: ln would follow a link
    // to a directory that someone put at /tmp/reboot. A failure of the link
    // or of the watchdog command is not a reason to stop.
    (void)make_root_link(REBOOT_LINK_TARGET, REBOOT_LINK);
    (void)CloseWatchDog(WATCHDOG_STARTUP);

    bool copied = false;
    for (int attempt = 0; attempt < COPY_BINS_ATTEMPTS && !copied; ++attempt) {
        copied = copy_bins();
        if (!copied)
            sleep(1);
    }
    if (!copied) {
        log_error("copy_bins failed!\n");
        return upgrade_run_early_exit(STARTUP_COPY_BINS_FAILED);
    }

    if (argc > 3) {
        log_info("\nusage: %s  or  %s rom_file\n", argv[0], argv[0]);
        return upgrade_run_early_exit(STARTUP_USAGE);
    }

    return upgrade_run(argc, argv);
}
