/*
 * Shows a running simulation on a stream and finds out what the device program is doing. message()
 * and update() store the last percentage, phase and time; on a terminal update() redraws the bar
 * from them, while line() wipes the bar, prints its text and draws the bar again below. finish()
 * comes last, so that later output starts on a line of its own. The free functions at the end read
 * /proc and the operation log for the values that a Phase holds.
 */
#include "live.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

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

std::string link_of(const std::string &path)
{
    char buf[128];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

void LiveView::message(const sim::UiMessage &m)
{
    if (m.receiver_id == UI_ID && m.msg_id == MSG_PROGRESS) {
        percent_ = m.param1;
        // On a terminal the next poll draws the bar once for all messages.
        if (!terminal_ && (printed_ < 0 || m.param1 / 10 > printed_ / 10 ||
                   (m.param1 == 100 && printed_ != 100))) {
            // The first value is printed whatever it is; after that the whole tens decide: after
            // 9, 12 is printed (1 > 0), 19 is not and 20 is. A value that falls back prints
            // nothing.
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

std::string LiveView::bar_text() const
{
    std::string doing;
    // The order matters: a pause hides everything else, and a flash call seen before the first
    // progress value still shows as verifying.
    if (phase_.paused)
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
    return uimon::progress_bar(percent_ < 0 ? 0 : percent_, BAR_WIDTH) + "  " + t + doing;
}

void LiveView::draw()
{
    fprintf(out_, "\r\033[Kdevsim: %s", bar_text().c_str());
    fflush(out_);
    drawn_ = true;
}

pid_t host_pid_of(pid_t host_init, pid_t inner_pid)
{
    if (host_init <= 0 || inner_pid <= 0)
        return 0;
    const std::string ns = link_of("/proc/" + std::to_string(host_init) + "/ns/pid");
    DIR *d = opendir("/proc");
    // An empty ns must end the search here: link_of() also gives "" for a process it cannot read,
    // which would then match.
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
            std::istringstream in(l.substr(6));
            // NSpid lists the pids from the outer namespace to the innermost, so the last one is
            // compared: with "NSpid: 4321 7" and inner_pid 7 the result is 4321.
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
    // The file starts with the number of the system call the process is blocked in; for a running
    // process it holds a word instead, so the read fails and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(in >> nr))
        return false;
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep)
        return true;
#endif
    return nr == SYS_clock_nanosleep;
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
        // "mtd3" gives 3; a name without digits gives -1 at once, without a look at older lines.
        return digits == std::string::npos ? -1 : atoi(device.c_str() + digits);
    }
    return -1;
}

}  // namespace devsim
