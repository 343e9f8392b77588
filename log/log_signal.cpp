// A syslog writer for signal handlers: no stdio, no locks, no allocation.
// It opens its own datagram socket to /dev/log rather than touching the C
// library's syslog connection, which the interrupted code may be using.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"

namespace {

struct Line {
    char buf[512];
    int len;
};

void put(Line &l, const char *s)
{
    while (*s != '\0' && l.len < static_cast<int>(sizeof(l.buf)) - 1)
        l.buf[l.len++] = *s++;
}

void put_uint(Line &l, unsigned long v, int min_width = 1)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < static_cast<int>(sizeof(digits)));
    while (n < min_width && n < static_cast<int>(sizeof(digits)))
        digits[n++] = ' ';
    while (n > 0 && l.len < static_cast<int>(sizeof(l.buf)) - 1)
        l.buf[l.len++] = digits[--n];
}

void put_int(Line &l, long v)
{
    if (v < 0) {
        put(l, "-");
        put_uint(l, static_cast<unsigned long>(-v));
    } else {
        put_uint(l, static_cast<unsigned long>(v));
    }
}

void put_two(Line &l, int v)
{
    char s[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), '\0'};
    put(l, s);
}

// RFC 3164 timestamp "Mmm dd hh:mm:ss" in UTC (local time needs the time
// zone database, which is not safe here).
void put_timestamp(Line &l)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    long long secs = ts.tv_sec;
    long long days = secs / 86400;
    int rem = static_cast<int>(secs % 86400);
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    put(l, months[month - 1]);
    put(l, " ");
    put_uint(l, static_cast<unsigned long>(day), 2);
    put(l, " ");
    put_two(l, rem / 3600);
    put(l, ":");
    put_two(l, rem / 60 % 60);
    put(l, ":");
    put_two(l, rem % 60);
}

}  // namespace

void log_write_signal_safe(int level, const char *text)
{
    if (log_level() < level || text == nullptr || text[0] == '\0')
        return;
    Line l{};
    put(l, "<");
    put_int(l, 8 + level);  // facility LOG_USER
    put(l, ">");
    put_timestamp(l);
    put(l, " : ");
    put(l, log_name());
    put(l, " pid");
    put_int(l, log_pid());
    put(l, ",tid");
    put_int(l, static_cast<long>(syscall(SYS_gettid)));
    put(l, ",l");
    put_int(l, level);
    put(l, ": ");
    put(l, text);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char path[] = "/dev/log";
    for (unsigned i = 0; i < sizeof(path); ++i)
        addr.sun_path[i] = path[i];
    (void)sendto(fd, l.buf, static_cast<size_t>(l.len), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    (void)close(fd);
}
