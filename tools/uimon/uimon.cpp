// uimon: a stand-in for the device's UI process (IPC id 210) and, with
// --services, for the local services on ids 1..10. It shows what arrives and
// can record every message as one JSON line.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/cli_util.h"

#include "basicui/basic_ui.h"
#include "ipc/ipc.h"
#include "log/log.h"
#include "tools/uimon/uimon_format.h"

namespace
{

constexpr int BAR_WIDTH = 40;
constexpr int EXIT_SETUP_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_IN_USE = 3;  // another process listens on one of the ids

struct Options {
    std::string record;
    std::string ready;
    bool services = false;
    bool plain = false;
    bool quiet = false;
    bool syslog = false;
    long count = 0;
    // The upgrader's user: messages of other senders are marked foreign.
    uint32_t upgrader_uid = 0;
    std::vector<uint32_t> allow_uids;  // empty: every sender
};

// One listening id; its address is the word given with every message.
struct Receiver {
    int id;
    int fd;
};

struct Monitor {
    std::mutex mu;
    Options opt;
    bool tty = false;
    int record_fd = -1;
    int done_fd = -1;  // eventfd, written once count messages have arrived
    long received = 0;
    bool status_line = false;  // the terminal's last line is a bar or failure, not yet ended
    int status_msg_id = 0;
};

Monitor g_mon;

bool write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

double now()
{
    struct timespec ts {
    };
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Terminal drawing: progress and failure reports rewrite the current line;
// every other message gets a line of its own.
void show(const IpcMsg &msg, int receiver, const std::string &mark)
{
    // A broadcast reaches every service id; show it once.
    if (receiver != IPC_ID_UI && receiver != IPC_BROADCAST_FIRST &&
        msg.msg_id == uimon::IPC_MSG_UPGRADE_STATE)
        return;
    std::string text = mark + uimon::describe(msg, receiver);
    if (receiver != IPC_ID_UI)
        text = "[id " + std::to_string(receiver) + "] " + text;
    if (!g_mon.tty) {
        (void)write_all(STDOUT_FILENO, text + "\n");  // a closed stdout only loses the display
        return;
    }
    // A foreign message never takes the place of the upgrader's bar.
    const bool in_place = receiver == IPC_ID_UI && msg.len >= IPC_HEADER_SIZE && mark.empty() &&
                          (msg.msg_id == UI_MSG_PROGRESS || msg.msg_id == UI_MSG_FAILED);
    if (in_place && msg.msg_id == UI_MSG_PROGRESS)
        text = uimon::progress_bar(msg.param1, BAR_WIDTH);
    std::string out;
    if (g_mon.status_line && !(in_place && msg.msg_id == g_mon.status_msg_id))
        out += "\n";
    out += in_place ? "\r\033[K" + text : text + "\n";
    g_mon.status_line = in_place;
    g_mon.status_msg_id = in_place ? msg.msg_id : 0;
    (void)write_all(STDOUT_FILENO, out);
}

// Runs on libipc's reader thread (id 210) or on the main thread (ids 1..10).
void on_message(IpcMsg *msg, void *word)
{
    // ipc_unregister cancels the reader: never in the middle of a record line.
    int old_state = 0;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    const double time = now();
    const Receiver *receiver = static_cast<const Receiver *>(word);
    IpcSender sender{};
    const bool known = ipc_message_sender(&sender) == 0;
    // Anyone may connect to the sockets (mode 0777); the kernel says who did.
    const bool foreign = known && sender.uid != g_mon.opt.upgrader_uid;
    try {
        std::lock_guard<std::mutex> lock(g_mon.mu);
        if (g_mon.opt.count <= 0 || g_mon.received < g_mon.opt.count) {
            ++g_mon.received;
            if (g_mon.record_fd >= 0 &&
                !write_all(g_mon.record_fd, uimon::record_line(*msg, receiver->id, time,
                                                               known ? &sender : nullptr, foreign)))
                fprintf(stderr, "uimon: writing %s: %s\n", g_mon.opt.record.c_str(),
                        strerror(errno));
            if (!g_mon.opt.quiet)
                show(*msg, receiver->id, foreign ? uimon::foreign_mark(sender) : "");
            if (g_mon.opt.count > 0 && g_mon.received == g_mon.opt.count) {
                uint64_t one = 1;
                (void)write(g_mon.done_fd, &one,
                            sizeof(one));  // an eventfd write does not fail here
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "uimon: %s\n", e.what());
    }
    (void)pthread_setcancelstate(old_state, nullptr);
}

// A listener of our own for a service id, made the way libipc makes one.
int listen_on(int id)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un addr;
    (void)ipc_build_address(id, &addr);
    (void)unlink(addr.sun_path);        // a stale socket file of an earlier run
    (void)mkdir(IPC_SOCKET_DIR, 0755);  // usually exists
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&addr);
    if (bind(fd, sa, sizeof(addr)) != 0 || listen(fd, IPC_LISTEN_BACKLOG) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    (void)chmod(addr.sun_path, 0777);  // as libipc does; only the owner can connect otherwise
    return fd;
}

// The simulated flash takes no time, so the flasher's progress messages come
// in one burst, and on a loaded machine the reader thread may not serve them
// before the listen backlog of 64 is full: the sender then drops the rest
// without a word, and a record would miss the last of them. The device's UI
// process meets them spread over the flash's time. uimon therefore listens
// on its UI socket with the kernel's largest backlog (listen again on the
// same socket only changes the backlog). Returns whether the socket was found.
bool deepen_backlog(int id)
{
    struct sockaddr_un want;
    (void)ipc_build_address(id, &want);
    const int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = 0; fd < max_fd && fd < 4096; ++fd) {
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        struct sockaddr_un addr{};
        socklen_t len = sizeof(addr);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0 ||
            addr.sun_family != AF_UNIX || strcmp(addr.sun_path, want.sun_path) != 0)
            continue;
        return listen(fd, SOMAXCONN) == 0;
    }
    return false;
}

// Whether a process listens on id's socket now: a connection is accepted.
// The listener sees one empty connection, which it drops (libipc logs it as
// a short length word).
bool served(int id)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un addr;
    (void)ipc_build_address(id, &addr);
    const bool connected =
        connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return connected;
}

// "/var/ipc/210 (IPC id 210)", "/var/ipc/1, /var/ipc/2 (IPC ids 1, 2)".
std::string socket_list(const std::vector<int> &ids)
{
    std::string paths, numbers;
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string sep = i == 0 ? "" : ", ";
        paths += sep + IPC_SOCKET_DIR + std::to_string(ids[i]);
        numbers += sep + std::to_string(ids[i]);
    }
    return paths + (ids.size() == 1 ? " (IPC id " : " (IPC ids ") + numbers + ")";
}

bool write_ready_file(const std::string &path)
{
    // Written aside and renamed, so that a watcher never sees it half-made.
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, std::to_string(getpid()) + "\n");
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int run(const Options &opt)
{
    g_mon.opt = opt;
    g_mon.tty = !opt.plain && isatty(STDOUT_FILENO) == 1;
    if (opt.syslog)
        (void)log_open("uimon", 7);  // always 0

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    // Blocked before any thread exists, so that only the signalfd sees them.
    (void)pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    g_mon.done_fd = eventfd(0, EFD_CLOEXEC);
    if (sig_fd < 0 || g_mon.done_fd < 0) {
        fprintf(stderr, "uimon: %s\n", strerror(errno));
        return EXIT_SETUP_FAILED;
    }

    if (!opt.record.empty()) {
        g_mon.record_fd =
            open(opt.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (g_mon.record_fd < 0) {
            fprintf(stderr, "uimon: cannot open %s: %s\n", opt.record.c_str(), strerror(errno));
            return EXIT_SETUP_FAILED;
        }
    }

    // Another UI process or monitor keeps its sockets: taking a socket file
    // over would leave it listening on a name no one can reach.
    std::vector<int> ids = {IPC_ID_UI};
    if (opt.services)
        for (int id = IPC_BROADCAST_FIRST; id <= IPC_BROADCAST_LAST; ++id)
            ids.push_back(id);
    std::vector<int> taken;
    for (int id : ids)
        if (served(id))
            taken.push_back(id);
    if (!taken.empty()) {
        fprintf(stderr,
                "uimon: another process already listens on %s; stop it first (uimon does not "
                "take a socket over)\n",
                socket_list(taken).c_str());
        return EXIT_IN_USE;
    }

    std::vector<Receiver> services;
    if (opt.services) {
        for (int id = IPC_BROADCAST_FIRST; id <= IPC_BROADCAST_LAST; ++id) {
            int fd = listen_on(id);
            if (fd < 0) {
                fprintf(stderr, "uimon: cannot listen on %s%d: %s\n", IPC_SOCKET_DIR, id,
                        strerror(errno));
                return EXIT_SETUP_FAILED;
            }
            services.push_back(Receiver{id, fd});
        }
    }

    if (ipc_set_allowed_uids(opt.allow_uids.data(), static_cast<int>(opt.allow_uids.size())) != 0) {
        fprintf(stderr, "uimon: at most %d --allow-uid\n", IPC_ALLOWED_UIDS_MAX);
        return EXIT_USAGE;
    }
    static Receiver ui{IPC_ID_UI, -1};
    (void)ipc_set_own_id(IPC_ID_UI);  // always 0
    if (ipc_register(on_message, &ui) != 0) {
        fprintf(stderr, "uimon: cannot listen on %s%d\n", IPC_SOCKET_DIR, IPC_ID_UI);
        return EXIT_SETUP_FAILED;
    }
    if (!deepen_backlog(IPC_ID_UI))
        fprintf(stderr, "uimon: cannot deepen the listen backlog of %s%d\n", IPC_SOCKET_DIR,
                IPC_ID_UI);
    if (!opt.quiet) {
        std::string where = std::string(IPC_SOCKET_DIR) + std::to_string(IPC_ID_UI) + " (IPC id " +
                            std::to_string(IPC_ID_UI) + ")";
        if (opt.services)
            where += " and " + std::string(IPC_SOCKET_DIR) + "1 .. " + IPC_SOCKET_DIR +
                     "10 (the service ids)";
        fprintf(stderr, "uimon: listening on %s\n", where.c_str());
    }
    if (!opt.ready.empty() && !write_ready_file(opt.ready)) {
        fprintf(stderr, "uimon: cannot write %s: %s\n", opt.ready.c_str(), strerror(errno));
        (void)ipc_unregister();  // always 0
        return EXIT_SETUP_FAILED;
    }
    log_info("uimon ready");

    std::vector<struct pollfd> fds = {{sig_fd, POLLIN, 0}, {g_mon.done_fd, POLLIN, 0}};
    for (const Receiver &r : services)
        fds.push_back({r.fd, POLLIN, 0});
    bool running = true;
    while (running) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0 || (fds[1].revents & POLLIN) != 0)
            running = false;
        for (size_t i = 2; running && i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            Receiver &r = services[i - 2];
            int conn = accept4(r.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
                (void)ipc_serve_connection(conn, on_message, &r);  // bad messages are logged
        }
    }

    (void)ipc_unregister();  // always 0
    for (const Receiver &r : services) {
        struct sockaddr_un addr;
        (void)ipc_build_address(r.id, &addr);
        close(r.fd);
        (void)unlink(addr.sun_path);  // no one is listening there any more
    }
    std::lock_guard<std::mutex> lock(g_mon.mu);
    if (g_mon.status_line)
        (void)write_all(STDOUT_FILENO, "\n");
    if (g_mon.record_fd >= 0 && close(g_mon.record_fd) != 0) {
        fprintf(stderr, "uimon: closing %s: %s\n", opt.record.c_str(), strerror(errno));
        return EXIT_SETUP_FAILED;
    }
    log_close();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options opt;
    CLI::App app{"uimon: stands in for the device's UI process (IPC id 210) and shows or records "
                 "the messages it receives",
                 "uimon"};
    app.set_version_flag("--version", "uimon " UPGRADER_TOOLS_VERSION);
    app.footer("Exit status: 0 after SIGINT, SIGTERM, SIGHUP or --count messages; 1 a socket, the\n"
               "record file or the ready file could not be set up; 2 bad command line; 3 another\n"
               "process already listens on one of the ids.");
    app.add_option("--record", opt.record,
                   "write every message as one JSON line to FILE (emptied at start)")
        ->type_name("FILE");
    app.add_flag("--services", opt.services, "also listen on the service ids 1 to 10");
    app.add_flag("--plain", opt.plain, "plain lines even when stdout is a terminal");
    app.add_flag("-q,--quiet", opt.quiet, "show nothing (record only)");
    app.add_option("--ready", opt.ready, "write FILE (our pid) once every id is listening")
        ->type_name("FILE");
    app.add_option("--count", opt.count, "exit after N messages")
        ->type_name("N")
        ->check(CLI::Validator(
            [](const std::string &v) {
                return v.empty() || v[0] == '-' ? "N must be a whole number from 0 (0: no limit), not " + v
                                                : std::string();
            },
            "", "count"));
    app.add_option("--upgrader-uid", opt.upgrader_uid,
                   "the upgrader's user (default 0): messages of other users' processes are "
                   "marked foreign")
        ->type_name("UID");
    app.add_option("--allow-uid", opt.allow_uids,
                   "take messages only from processes of UID (repeatable, at most 16; default: "
                   "every sender)")
        ->type_name("UID");
    app.add_flag("--syslog", opt.syslog,
                 "open the device logger as \"uimon\" (libipc's errors, \"uimon ready\")");
    const int parsed = tools::parse_command_line(app, argc, argv, EXIT_USAGE);
    if (parsed >= 0)
        return parsed;
    return run(opt);
}
