#include "ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log.h"

namespace
{

constexpr char LIBIPC_NAME[] = "libipc";
constexpr char LIBIPC_VERSION[] = "1.0.0.24";
constexpr char READER_THREAD_NAME[] = "IPCread_thread";
constexpr char MKDIR_SOCKET_DIR[] = "mkdir -p /var/ipc/";

// One connection being served and what it holds: -1 / null once released.
struct Connection {
    int fd;
    unsigned char *buf;
};

// Unknown sender, in the drop line.
constexpr uint32_t UID_UNKNOWN = 0xFFFFFFFF;

// The sender of the message a callback on this thread was given, while it runs.
thread_local const IpcSender *t_sender = nullptr;

// Which senders are taken: written before the reader starts, read by it.
struct Allowed {
    std::atomic<int> count;
    uint32_t uids[IPC_ALLOWED_UIDS_MAX];
};
Allowed g_allowed = {{0}, {}};

// The kernel's credentials of the peer of a connected socket.
bool peer_of(int fd, IpcSender *sender)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    sender->pid = static_cast<int32_t>(cred.pid);
    sender->uid = static_cast<uint32_t>(cred.uid);
    sender->gid = static_cast<uint32_t>(cred.gid);
    return true;
}

// Whether a connection of sender (known: its credentials were read) is taken.
bool sender_allowed(const IpcSender &sender, bool known)
{
    const int count = g_allowed.count.load();
    if (count == 0)
        return true;
    for (int i = 0; known && i < count; ++i)
        if (g_allowed.uids[i] == sender.uid)
            return true;
    log_error("message from uid %u (pid %d) dropped: not an allowed sender",
              known ? sender.uid : UID_UNKNOWN, known ? static_cast<int>(sender.pid) : 0);
    return false;
}

// Calls callback with msg, its sender told through ipc_message_sender.
void call_back(IpcCallback callback, IpcMsg *msg, void *word, const IpcSender *sender)
{
    t_sender = sender;
    callback(msg, word);
    t_sender = nullptr;
}

struct IpcState {
    std::atomic<int> own_id;
    int listen_fd;
    IpcCallback callback;
    void *word;
    std::atomic<int> stop;
    // The reader thread, and who gets rid of it: the thread detaches itself
    // when its loop ends, unless ipc_unregister has already claimed it to
    // stop and join it. reader_mu orders the two.
    pthread_mutex_t reader_mu;
    pthread_t reader;
    bool reader_running;
    bool reader_claimed;
    // Written by ipc_unregister to wake the reader from its waits; -1 when none.
    int wake_fd;
    // The reader thread's connection. Should the thread be cancelled in the
    // callback, ipc_unregister releases it after the join.
    Connection serving;
};

IpcState g_ipc = {{0},   0,     nullptr, nullptr, {0}, PTHREAD_MUTEX_INITIALIZER, {},
                  false, false, -1,      {-1, nullptr}};

// What a wait ended with; Failed: poll itself failed (errno says why).
enum class Wait { Ready, TimedOut, Woken, Failed };

// Milliseconds left until deadline (CLOCK_MONOTONIC), at least 0; -1 (no
// limit) for a null deadline.
int ms_until(const struct timespec *deadline)
{
    if (deadline == nullptr)
        return -1;
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    const long long ms = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000 +
                         (deadline->tv_nsec - now.tv_nsec) / 1000000;
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

// Waits until fd has something to read (data, end of stream, a connection
// or an error, which the following call reports), the deadline (null: none)
// passes, or wake_fd (-1: none) becomes readable. fd -1 waits for the deadline
// or the wake only, and never fails.
Wait wait_for(int fd, int wake_fd, const struct timespec *deadline)
{
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int r = poll(p, 2, ms_until(deadline));
        if (r > 0)
            return (p[1].revents & POLLIN) != 0 ? Wait::Woken : Wait::Ready;
        if (r == 0)
            return Wait::TimedOut;
        if (errno == EINTR)
            continue;
        if (fd >= 0)
            return Wait::Failed;
        // A pause must pause even where poll cannot run.
        const int ms = ms_until(deadline);
        if (ms > 0) {
            struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
        return Wait::TimedOut;
    }
}

// The CLOCK_MONOTONIC time ms milliseconds from now.
struct timespec ms_from_now(int ms)
{
    struct timespec t {};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);  // cannot fail for CLOCK_MONOTONIC
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

// Waits ms milliseconds, or until wake_fd is readable (Wait::Woken).
Wait pause_ms(int ms, int wake_fd)
{
    const struct timespec until = ms_from_now(ms);
    return wait_for(-1, wake_fd, &until);
}

void release_connection(Connection *conn)
{
    if (conn->fd >= 0)
        (void)close(conn->fd);
    conn->fd = -1;
    free(conn->buf);
    conn->buf = nullptr;
}

// Reads one message from conn->fd as the reader does: the length word with
// one read, the rest with one more, within IPC_READ_TIMEOUT_MS of the call.
// Returns 0 with the message in conn->buf and the connection closed; -1 after
// logging why the message was dropped, or without a word when wake_fd woke it.
int receive(Connection *conn, int wake_fd)
{
    const struct timespec deadline = ms_from_now(IPC_READ_TIMEOUT_MS);

    // Should poll fail, the read goes ahead without the deadline.
    Wait w = wait_for(conn->fd, wake_fd, &deadline);
    if (w == Wait::TimedOut || w == Wait::Woken) {
        if (w == Wait::TimedOut)
            log_error("read timed out after %d ms, connection dropped", IPC_READ_TIMEOUT_MS);
        return -1;
    }
    int32_t msg_len = 0;
    ssize_t read_len = read(conn->fd, &msg_len, sizeof(msg_len));
    if (read_len < static_cast<ssize_t>(sizeof(msg_len))) {
        log_error("read len failed: read_len = %d", static_cast<int>(read_len));
        return -1;
    }
    if (msg_len < IPC_MSG_MIN || msg_len > IPC_MSG_MAX) {
        log_error("msg len failed: msg_len = %d", msg_len);
        return -1;
    }
    // At least the whole header, zero-filled, so that a callback reading a
    // header field of a short (8..19 byte) message stays inside the buffer.
    const size_t alloc_len =
        static_cast<size_t>(msg_len < IPC_HEADER_SIZE ? IPC_HEADER_SIZE : msg_len);
    conn->buf = static_cast<unsigned char *>(calloc(1, alloc_len));
    if (conn->buf == nullptr) {
        log_error("malloc msg buffer failed.");
        return -1;
    }
    memcpy(conn->buf, &msg_len, sizeof(msg_len));
    const size_t rest = static_cast<size_t>(msg_len) - sizeof(msg_len);
    w = wait_for(conn->fd, wake_fd, &deadline);
    if (w == Wait::TimedOut || w == Wait::Woken) {
        if (w == Wait::TimedOut)
            log_error("read timed out after %d ms, connection dropped", IPC_READ_TIMEOUT_MS);
        return -1;
    }
    read_len = read(conn->fd, conn->buf + sizeof(msg_len), rest);
    (void)close(conn->fd);
    conn->fd = -1;
    if (read_len != static_cast<ssize_t>(rest)) {
        free(conn->buf);
        conn->buf = nullptr;
        log_error("msg_len != read_len: msg_len = %d, read_len = %d", static_cast<int>(rest),
                  static_cast<int>(read_len));
        return -1;
    }
    return 0;
}

// Whether a failed accept is worth retrying at once: the errors of one
// connection (aborted or interrupted) are; a lack of descriptors or memory
// and anything else lasting is not, or the loop would spin.
bool accept_error_passes(int err)
{
    return err == EINTR || err == ECONNABORTED;
}

// The callback is the one place where the reader can be cancelled: by
// ipc_unregister, when the callback waits in a cancellation point.
void deliver(IpcMsg *msg, const IpcSender *sender)
{
    (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);  // cannot fail
    // A cancel in the callback ends the thread: t_sender dies with it.
    call_back(g_ipc.callback, msg, g_ipc.word, sender);
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

void *IPCread_thread(void *arg)
{
    // Everywhere else the reader waits with the wake descriptor, so that
    // ipc_unregister can end it without unwinding it from the middle of a
    // connection.
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);  // cannot fail
    const int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    const int wake_fd = g_ipc.wake_fd;
    log_debug("This is ipc thread, thread id is %u, gettid()=%d\n",
              static_cast<unsigned>(pthread_self()), static_cast<int>(syscall(SYS_gettid)));
    (void)prctl(PR_SET_NAME, READER_THREAD_NAME, 0, 0, 0);  // a name is only a debugging aid

    int backoff_ms = 0;
    while (g_ipc.stop.load() == 0) {
        const Wait w = wait_for(listen_fd, wake_fd, nullptr);
        if (w == Wait::Woken)
            break;
        int err = 0;
        int conn = -1;
        if (w == Wait::Failed) {
            err = errno;
            log_error("poll failed: %s", strerror(err));
        } else {
            // The listening socket does not block: a connection that went
            // away since the poll costs an EAGAIN, not a wait the wake cannot end.
            conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    continue;
                log_error("accept failed: %s", strerror(err));
            }
        }
        if (conn < 0) {
            if (!accept_error_passes(err)) {
                backoff_ms = backoff_ms == 0 ? IPC_ACCEPT_BACKOFF_MIN_MS : backoff_ms * 2;
                if (backoff_ms > IPC_ACCEPT_BACKOFF_MAX_MS)
                    backoff_ms = IPC_ACCEPT_BACKOFF_MAX_MS;
                if (pause_ms(backoff_ms, wake_fd) == Wait::Woken)
                    break;
            }
            continue;
        }
        backoff_ms = 0;
        g_ipc.serving.fd = conn;
        IpcSender sender{};
        const bool known = peer_of(conn, &sender);
        // A dropped message is logged.
        if (sender_allowed(sender, known) && receive(&g_ipc.serving, wake_fd) == 0)
            deliver(reinterpret_cast<IpcMsg *>(g_ipc.serving.buf), known ? &sender : nullptr);
        release_connection(&g_ipc.serving);
    }

    pthread_mutex_lock(&g_ipc.reader_mu);
    if (!g_ipc.reader_claimed) {
        g_ipc.reader_running = false;
        (void)pthread_detach(pthread_self());  // cannot fail for the calling, joinable thread
    }
    pthread_mutex_unlock(&g_ipc.reader_mu);
    return nullptr;
}

}  // namespace

int ipc_set_own_id(int id)
{
    g_ipc.own_id.store(id);
    return 0;
}

int ipc_get_own_id()
{
    return g_ipc.own_id.load();
}

int ipc_build_address(int id, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // "/var/ipc/" and at most 11 characters of an int always fit the 108 bytes.
    (void)snprintf(addr->sun_path, sizeof(addr->sun_path), "%s%d", IPC_SOCKET_DIR, id);
    return 0;
}

int ipc_serve_connection(int conn_fd, IpcCallback callback, void *word)
{
    Connection conn = {conn_fd, nullptr};
    IpcSender sender{};
    const bool known = peer_of(conn_fd, &sender);
    const int result = sender_allowed(sender, known) ? receive(&conn, -1) : -1;
    if (result == 0)
        call_back(callback, reinterpret_cast<IpcMsg *>(conn.buf), word, known ? &sender : nullptr);
    release_connection(&conn);
    return result;
}

int ipc_message_sender(IpcSender *sender)
{
    if (t_sender == nullptr || sender == nullptr)
        return -1;
    *sender = *t_sender;
    return 0;
}

int ipc_set_allowed_uids(const uint32_t *uids, int count)
{
    if (count < 0 || count > IPC_ALLOWED_UIDS_MAX || (count > 0 && uids == nullptr))
        return -1;
    for (int i = 0; i < count; ++i)
        g_allowed.uids[i] = uids[i];
    g_allowed.count.store(count);
    return 0;
}

int ipc_register(IpcCallback callback, void *word)
{
    const int own_id = g_ipc.own_id.load();
    if (own_id < 1) {
        log_error("registe ipc failed");
        return -1;
    }
    g_ipc.callback = callback;
    g_ipc.word = word;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        log_error("create socket failed: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_un addr;
    (void)ipc_build_address(own_id, &addr);
    (void)unlink(addr.sun_path);  // usually there is no old socket file

    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&addr);
    if (bind(fd, sa, sizeof(addr)) != 0) {
        // Most likely the socket directory does not exist yet.
        int rc = system(MKDIR_SOCKET_DIR);
        (void)rc;  // the second bind tells whether it helped
        if (bind(fd, sa, sizeof(addr)) != 0) {
            const int err = errno;
            close(fd);
            (void)unlink(addr.sun_path);
            log_error("bind failed: %s", strerror(err));
            return -1;
        }
    }
    if (listen(fd, IPC_LISTEN_BACKLOG) != 0) {
        const int err = errno;
        close(fd);
        (void)unlink(addr.sun_path);
        log_error("listen failed: %s", strerror(err));
        return -1;
    }
    const int wake_fd = eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int err = errno;
        close(fd);
        (void)unlink(addr.sun_path);
        log_error("eventfd failed: %s", strerror(err));
        return -1;
    }
    // Processes of every user may connect; without it only the owner's can.
    (void)chmod(addr.sun_path, 0777);
    g_ipc.listen_fd = fd;
    g_ipc.wake_fd = wake_fd;

    pthread_t thread;
    pthread_mutex_lock(&g_ipc.reader_mu);
    int err = pthread_create(&thread, nullptr, IPCread_thread,
                             reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    if (err != 0) {
        pthread_mutex_unlock(&g_ipc.reader_mu);
        log_error("pthread_create failed: %s", strerror(err));
        return 0;
    }
    g_ipc.reader = thread;
    g_ipc.reader_running = true;
    g_ipc.reader_claimed = false;
    pthread_mutex_unlock(&g_ipc.reader_mu);
    log_debug("ipc create thread sucess\n");
    return 0;
}

int ipc_unregister()
{
    pthread_mutex_lock(&g_ipc.reader_mu);
    const bool have_reader = g_ipc.reader_running;
    const pthread_t reader = g_ipc.reader;
    g_ipc.reader_claimed = have_reader;
    g_ipc.reader_running = false;
    pthread_mutex_unlock(&g_ipc.reader_mu);
    if (have_reader) {
        // The wake ends the reader's waits; the cancel reaches a callback
        // waiting in a cancellation point. The join makes sure the thread no
        // longer uses the socket or the callback cleared below.
        const uint64_t one = 1;
        (void)!write(g_ipc.wake_fd, &one, sizeof(one));  // an eventfd write of 1 does not fail here
        (void)pthread_cancel(reader);         // fails only for a thread that has ended
        (void)pthread_join(reader, nullptr);  // the thread is joinable: it was claimed
        release_connection(&g_ipc.serving);
    }
    log_debug("leave thread\n");
    g_ipc.callback = nullptr;
    g_ipc.word = nullptr;
    g_ipc.own_id.store(0);
    if (g_ipc.listen_fd > 0)
        close(g_ipc.listen_fd);
    g_ipc.listen_fd = 0;
    if (g_ipc.wake_fd >= 0)
        close(g_ipc.wake_fd);
    g_ipc.wake_fd = -1;
    return 0;
}

int ipc_send(int dest_id, int msg_id, int param1, int param2, const void *data, int data_len)
{
    IpcMsg *msg = static_cast<IpcMsg *>(calloc(1, sizeof(IpcMsg)));
    if (msg == nullptr) {
        log_error("memery alloc failed: %s\n", strerror(errno));
        return -1;
    }
    msg->param1 = param1;
    msg->param2 = param2;
    msg->msg_id = msg_id;
    const int own_id = g_ipc.own_id.load();
    msg->sender_id = own_id;

    if (data_len > IPC_MAX_DATA) {
        log_error("data len %d is larger than %d\n", data_len, IPC_MAX_DATA);
        free(msg);
        return 1;
    }
    if (data != nullptr && data_len > 0) {
        memcpy(msg->data, data, static_cast<size_t>(data_len));
        msg->len = data_len + IPC_HEADER_SIZE;
    } else {
        msg->len = IPC_HEADER_SIZE;
    }
    if (own_id < 1) {
        free(msg);
        return -1;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("socket failed: %s", strerror(errno));
        free(msg);
        return -1;
    }
    int nonblocking = 1;
    if (ioctl(fd, FIONBIO, &nonblocking) != 0) {
        log_error("ioctl failed: %s", strerror(errno));
        close(fd);
        free(msg);
        return -1;
    }
    struct sockaddr_un addr;
    (void)ipc_build_address(dest_id, &addr);
    // No listener, or its backlog is full: a missing receiver is not an error to report.
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        free(msg);
        return -1;
    }
    // send() with MSG_NOSIGNAL rather than write(): a receiver that goes away
    // between connect and write must cost an EPIPE, not the sender's life.
    int result = 0;
    if (send(fd, msg, static_cast<size_t>(msg->len), MSG_NOSIGNAL) < 0) {
        log_error("write failed: %s\n", strerror(errno));
        result = -1;
    }
    close(fd);
    free(msg);
    return result;
}

int ipc_broadcast(int msg_id, int param1, int param2, const void *data, int data_len)
{
    for (int id = IPC_BROADCAST_FIRST; id <= IPC_BROADCAST_LAST; ++id)
        (void)ipc_send(id, msg_id, param1, param2, data, data_len);  // ids without a listener fail
    return 0;
}

int ipc_set_stop(int flag)
{
    g_ipc.stop.store(flag);
    return 0;
}

int ipc_get_stop()
{
    return g_ipc.stop.load();
}

void libipc_print_version()
{
    log_info("Init %s, Version %s, Build at %s %s", LIBIPC_NAME, LIBIPC_VERSION, __DATE__,
             __TIME__);
}
