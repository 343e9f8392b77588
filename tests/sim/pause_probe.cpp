// A stand-in device program for the clock's record: it asks for a pause of
// every kind the simulated clock's library sees, each followed by a syslog
// line, and sends one IPC message to the UI (IPC id 210) when a UI listens.
// First it polls a child that has already ended, as a parent polls the
// child it just started, and logs what the poll said.
// The pauses add up to 2.625 s. Built twice: pause_probe, and
// pause_probe_busy, which works for PROBE_BUSY_MS between two of its lines
// without a pause (a program made slow by its machine).
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#ifndef PROBE_BUSY_MS
#define PROBE_BUSY_MS 0
#endif

namespace {

int64_t now_ms()
{
    struct timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// One message as the device's IPC carries it: length, msg_id, sender_id,
// param1, param2 (20 bytes), on a connection of its own.
void send_to_ui(int32_t msg_id, int32_t param1)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, "/var/ipc/210");
    const int32_t msg[5] = {20, msg_id, 65, param1, 0};
    if (fd >= 0 && connect(fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to)) == 0)
        (void)send(fd, msg, sizeof(msg), MSG_NOSIGNAL);
    if (fd >= 0)
        (void)close(fd);
}

}  // namespace

int main()
{
    openlog("", LOG_NDELAY, LOG_USER);
    syslog(LOG_INFO, "probe: start");
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    siginfo_t info{};
    (void)waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    const bool running = waitpid(child, nullptr, WNOHANG) == 0;
    syslog(LOG_INFO, "probe: new child %s", running ? "running" : "ended");
    (void)waitpid(child, nullptr, 0);
    (void)sleep(1);
    syslog(LOG_INFO, "probe: after sleep");
    (void)usleep(250000);
    send_to_ui(0x360002, 50);
    syslog(LOG_INFO, "probe: after usleep");
    const struct timespec half = {0, 500000000};
    (void)nanosleep(&half, nullptr);
    syslog(LOG_INFO, "probe: after nanosleep");
    const struct timespec eighth = {0, 125000000};
    (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &eighth, nullptr);
    syslog(LOG_INFO, "probe: after clock_nanosleep");
    (void)poll(nullptr, 0, 250);
    syslog(LOG_INFO, "probe: after poll");
    // The machine's work between two lines, without a pause.
    for (const int64_t until = now_ms() + PROBE_BUSY_MS; now_ms() < until;) {
    }
    syslog(LOG_INFO, "probe: after work");
    struct timeval quarter = {0, 250000};
    (void)select(0, nullptr, nullptr, nullptr, &quarter);
    syslog(LOG_INFO, "probe: after select");
    (void)ppoll(nullptr, 0, &eighth, nullptr);
    syslog(LOG_INFO, "probe: after ppoll");
    (void)pselect(0, nullptr, nullptr, nullptr, &eighth, nullptr);
    syslog(LOG_INFO, "probe: end");
    return 0;
}
