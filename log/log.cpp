/*
 * Keeps one process-wide record and turns each logging call into one line for syslog and, when the
 * transport slot is filled, for that transport as well. The entry points filter by level and hand
 * what passes to log_write, which adds the prefix and expands the arguments once per destination.
 * log_open fills the record and log_close empties the slot, but neither is needed before a message
 * is written.
 */
#include "log/log.h"

#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "log/mac_protocol.h"
#include "log/udplog.h"

namespace {

struct LoggerState {
    char name[LOG_NAME_SIZE];
    int pid;
    int level;
    int open;
    MacProtocolOps *transport;
};

LoggerState g_log;

}  // namespace

int log_open(const char *name, int level)
{
    if (g_log.open == 1)
        return 0;
    g_log.open = 1;
    closelog();
    if (name != nullptr)
        strncpy(g_log.name, name, sizeof(g_log.name));
    // strncpy writes no terminator when name has 16 or more characters; this store cuts a
    // 20-character name to its first 15.
    g_log.name[sizeof(g_log.name) - 1] = '\0';
    g_log.pid = getpid();
    g_log.level = level;
    openlog("", LOG_NDELAY, LOG_USER);
    return 0;
}

void log_close()
{
    if (g_log.open == 0)
        return;
    g_log.open = 0;
    closelog();
    udplog_close_socket();
    if (g_log.transport != nullptr) {
        mac_protocol_free(g_log.transport);
        // Emptied because later messages would otherwise call send through the freed table.
        g_log.transport = nullptr;
    }
}

void log_set_level(int level)
{
    g_log.level = level;
}

MacProtocolOps *log_transport()
{
    return g_log.transport;
}

void log_set_transport(MacProtocolOps *ops)
{
    g_log.transport = ops;
}

const char *log_name()
{
    return g_log.name;
}

int log_pid()
{
    return g_log.pid;
}

int log_level()
{
    return g_log.level;
}

// The caller's format is pasted behind the prefix with its conversions still
// live, then expanded twice: once here for the transport and once by vsyslog.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_write(int level, const char *fmt, va_list args)
{
    char format[LOG_BUF_SIZE];
    char text[LOG_BUF_SIZE];

    memset(format, 0, sizeof(format));
    const int tid = static_cast<int>(syscall(SYS_gettid));
    (void)snprintf(format, sizeof(format), "%s pid%d,tid%d,l%d: %s", g_log.name, g_log.pid, tid,
                   level, fmt);

    MacProtocolOps *transport = g_log.transport;
    if (transport != nullptr) {
        va_list copy;
        // vsnprintf uses up the list it is given, and vsyslog below still needs args.
        va_copy(copy, args);
        int n = vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        if (n > 0) {
            // vsnprintf returns the length the untruncated text would have had: 5000 becomes 4095,
            // the last index of text.
            if (n > LOG_BUF_SIZE - 1)
                n = LOG_BUF_SIZE - 1;
            text[n] = '\0';
            // A lost log frame is not worth reporting.
            (void)transport->send(transport, text, n + 1);
        }
    }
    vsyslog(level, format, args);
}
#pragma GCC diagnostic pop

// The level test precedes any formatting: at level 4, log_error passes (4 < 3 is false) and
// log_notice returns.
#define LOG_ENTRY(fn, lvl)                            \
    void fn(const char *fmt, ...)                     \
    {                                                 \
        if (g_log.level < (lvl) || fmt == nullptr || fmt[0] == '\0') \
            return;                                   \
        va_list args;                                 \
        va_start(args, fmt);                          \
        log_write((lvl), fmt, args);                  \
        va_end(args);                                 \
    }

LOG_ENTRY(log_emerg, 0)
LOG_ENTRY(log_alert, 1)
LOG_ENTRY(log_crit, 2)
LOG_ENTRY(log_error, 3)
LOG_ENTRY(log_warning, 4)
LOG_ENTRY(log_notice, 5)
LOG_ENTRY(log_info, 6)
LOG_ENTRY(log_debug, 7)
