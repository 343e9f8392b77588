/*
 * Shows a run's progress on a stream and finds through /proc what a process is waiting for. In
 * LiveView, message records the percentage and prints failures and states, update records the
 * phase and time, and bar_text joins these into the text that draw puts on the terminal. drawn_
 * tells whether a bar stands there unfinished, so that line erases it first and finish ends it.
 * The free functions yield facts of the kind a Phase holds; the /proc readers take a host PID,
 * which host_pid_of finds from the inner one.
 */
#include "live.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "uimon/uimon_format.h"

namespace devsim {

namespace {

constexpr int UI_ID = 210;
constexpr int MSG_FAILED = 0x360001;
constexpr int MSG_PROGRESS = 0x360002;
constexpr int MSG_STATE = 4;
constexpr int BAR_WIDTH = 30;
constexpr int MIN_BAR_WIDTH = 10;
constexpr char PREFIX[] = "devsim: ";

std::string link_of(const std::string &path)
{
    char buf[128];
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives "".
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

void LiveView::message(const sim::UiMessage &m)
{
    // Without a terminal, the values 3, 9, 12, 19, 20 print 3, 12 and 20: the first value, then
    // those whose tens digit has risen since the last printed one.
    if (m.receiver_id == UI_ID && m.msg_id == MSG_PROGRESS) {
        percent_ = m.param1;
        // On a terminal the next poll draws the bar once for all messages.
        if (!terminal_ && (printed_ < 0 || m.param1 / 10 > printed_ / 10 ||
                   (m.param1 == 100 && printed_ != 100))) {
            printed_ = m.param1;
            fprintf(out_, "devsim: progress %d%%\n", m.param1);
        }
    } else if (m.receiver_id == UI_ID && m.msg_id == MSG_FAILED) {
        line("upgrade failed: ID " + std::to_string(m.param1) + " (" +
             uimon::failure_meaning(m.param1) + "), countdown " + std::to_string(m.param2));
    } else if (m.receiver_id == 1 && m.msg_id == MSG_STATE) {
        line("state " + std::to_string(m.param1) + " " + uimon::state_name(m.param1));
    }
}

void LiveView::update(const Phase &phase, double elapsed_s)
{
    phase_ = phase;
    elapsed_ = elapsed_s;
    if (terminal_)
        draw();
}

void LiveView::line(const std::string &text)
{
    // Clears the bar's line, or the end of a longer bar would remain behind the text.
    if (terminal_ && drawn_)
        fputs("\r\033[K", out_);
    fprintf(out_, "devsim: %s\n", text.c_str());
    drawn_ = false;
    if (terminal_)
        draw();
}

void LiveView::finish()
{
    if (terminal_ && drawn_)
        fputs("\n", out_);
    drawn_ = false;
    fflush(out_);
}

std::string LiveView::bar_text(int columns) const
{
    std::string doing;
    // The first match wins. A pause hides the percentage, 100 % hides the partition last written,
    // and before the first progress value a flash call does not change the words.
    if (phase_.paused && phase_.pause_s > 0) {
        char p[96];
        snprintf(p, sizeof(p), "the program's pause %d: %.0f s, %.0f s left",
                 phase_.pause_number, phase_.pause_s, phase_.pause_left_s);
        doing = p;
    } else if (phase_.paused)
        doing = "waiting in the device program's fixed pause";
    else if (percent_ >= 100)
        doing = "finishing";
    else if (phase_.writing >= 0 && percent_ >= 0)
        doing = "writing mtd" + std::to_string(phase_.writing);
    else if (percent_ < 0)
        doing = "verifying the package";
    else
        doing = "flashing";
    char t[32];
    snprintf(t, sizeof(t), "%5.1f s  ", elapsed_);
    const std::string rest = std::string("  ") + t + doing;
    // The bar gives up width first, then the words are cut: devsim's
    // prefix, "[", "] 100%" and the line's last column stay free.
    int width = BAR_WIDTH;
    // With "flashing" and a time below 1000 s, rest has 19 characters. At 50 columns room is 50 -
    // 8 - 8 - 1 = 33, so the bar gets 14; at 40 columns it would get 4, is held at 10, and the
    // line is cut to 31 characters if longer.
    const int room = columns - static_cast<int>(sizeof(PREFIX) - 1) - 8 - 1;
    if (columns > 0)
        width = std::max(MIN_BAR_WIDTH, std::min(BAR_WIDTH, room - static_cast<int>(rest.size())));
    std::string line = uimon::progress_bar(percent_ < 0 ? 0 : percent_, width) + rest;
    const int fits = columns - static_cast<int>(sizeof(PREFIX) - 1) - 1;
    // Below 9 columns fits is negative, and without the max its cast to size_t would be a huge
    // length.
    if (columns > 0 && static_cast<int>(line.size()) > fits)
        line.resize(static_cast<size_t>(std::max(0, fits)));
    return line;
}

void LiveView::draw()
{
    // Asked at every redraw: the terminal may have been resized.
    struct winsize ws {};
    // A failed query gives 0, which bar_text takes as no limit.
    const int columns = ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    fprintf(out_, "\r\033[K%s%s", PREFIX, bar_text(columns).c_str());
    fflush(out_);
    drawn_ = true;
}

pid_t host_pid_of(pid_t host_init, pid_t inner_pid)
{
    if (host_init <= 0 || inner_pid <= 0)
        return 0;
    const std::string ns = link_of("/proc/" + std::to_string(host_init) + "/ns/pid");
    DIR *d = opendir("/proc");
    // An empty ns must end the search: link_of also gives "" for a process whose link cannot be
    // read, and the two would match.
    if (d == nullptr || ns.empty()) {
        if (d != nullptr)
            closedir(d);
        return 0;
    }
    pid_t found = 0;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || link_of("/proc/" + std::string(e->d_name) + "/ns/pid") != ns)
            continue;
        std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
        std::string l;
        while (std::getline(status, l)) {
            if (l.rfind("NSpid:", 0) != 0)
                continue;
            // NSpid lists the PIDs from the outer namespace to the innermost. With "NSpid: 5321 7"
            // last ends as 7, so inner_pid 7 yields the directory's number, 5321.
            std::istringstream in(l.substr(6));
            long v = 0, last = 0;
            while (in >> v)
                last = v;
            if (last == inner_pid)
                found = static_cast<pid_t>(pid);
            break;
        }
        if (found != 0)
            break;
    }
    closedir(d);
    return found;
}

bool sleeping_in_pause(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    // A process that is not blocked shows the word "running" here, which fails to parse as a
    // number.
    if (!(in >> nr))
        return false;
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep)
        return true;
#endif
    // Absolute sleeps count here too, while requested_pause gives 0 for them.
    return nr == SYS_clock_nanosleep;
}

double requested_pause(pid_t pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    std::string a[4];
    // The call number is decimal and the arguments are hexadecimal, hence the strings. A process
    // blocked outside a system call shows only -1 and two values, so the read fails and gives 0.
    if (!(in >> nr >> a[0] >> a[1] >> a[2] >> a[3]))
        return 0;
    unsigned long long at = 0;
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep)
        at = strtoull(a[0].c_str(), nullptr, 16);
#endif
    // clock_nanosleep(clock, flags, request, remain); an absolute time
    // (TIMER_ABSTIME) is no length.
    if (nr == SYS_clock_nanosleep && (strtoull(a[1].c_str(), nullptr, 16) & TIMER_ABSTIME) == 0)
        at = strtoull(a[2].c_str(), nullptr, 16);
    if (at == 0)
        return 0;
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    struct timespec req {};
    // The offset in /proc/PID/mem is the address in that process; a short read counts as failure.
    const bool read_it = fd >= 0 && pread(fd, &req, sizeof(req), static_cast<off_t>(at)) ==
                                        static_cast<ssize_t>(sizeof(req));
    if (fd >= 0)
        close(fd);
    // The process may have moved on since its syscall line was read, so values that no valid
    // request has are refused.
    if (!read_it || req.tv_sec < 0 || req.tv_nsec < 0 || req.tv_nsec >= 1000000000L)
        return 0;
    return static_cast<double>(req.tv_sec) + static_cast<double>(req.tv_nsec) / 1e9;
}

int last_flash_partition(const std::vector<std::string> &ops)
{
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        std::istringstream in(*it);
        std::string device, op;
        in >> device >> op;
        if (op != "erase" && op != "write")
            continue;
        const size_t digits = device.find_first_of("0123456789");
        // "mtd12 write" gives 12. The newest erase or write line decides alone: if its device has
        // no digit, the result is -1 and older lines are not tried.
        return digits == std::string::npos ? -1 : atoi(device.c_str() + digits);
    }
    return -1;
}

}  // namespace devsim
