// Plain Unix-socket peers for the IPC tests: a receiver that is not libipc's
// reader, and a sender that is not ipc_send. For use inside a device sandbox
// (the sockets live in its /var/ipc/).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "ipc/ipc.h"

namespace ipctest
{

inline sockaddr_un address_of(int id)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/var/ipc/%d", id);
    return addr;
}

// Listens on /var/ipc/<id> (making /var/ipc/). Returns the socket, or -1.
inline int listen_raw(int id)
{
    (void)mkdir("/var/ipc", 0755);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(id);
    (void)unlink(addr.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 64) != 0)
        return -1;
    return fd;
}

// Whether a connection is waiting on listen_fd. A Unix-socket connect
// completes at once, so after a send has returned its connection is here.
inline bool pending(int listen_fd)
{
    pollfd p{listen_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Takes a waiting connection and reads it to its end. Returns false (bytes
// untouched) when no connection is waiting.
inline bool take_message(int listen_fd, std::string *bytes)
{
    if (!pending(listen_fd))
        return false;
    int conn = accept(listen_fd, nullptr, nullptr);
    if (conn < 0)
        return false;
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = read(conn, buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(conn);
    *bytes = got;
    return true;
}

// The 20 header bytes of a message, in the machine's byte order.
inline std::string header(int32_t len, int32_t msg_id, int32_t sender_id, int32_t param1,
                          int32_t param2)
{
    const int32_t words[5] = {len, msg_id, sender_id, param1, param2};
    return std::string(reinterpret_cast<const char *>(words), sizeof(words));
}

// Connects to /var/ipc/<id>, writes bytes with one write (none when empty)
// and closes. Returns false when the connect or the write fails.
inline bool send_raw(int id, const std::string &bytes)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(id);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool ok = bytes.empty() ||
              write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

// Connects to /var/ipc/<id> and writes bytes (none when empty), leaving the
// connection open. Returns the socket, or -1.
inline int connect_raw(int id, const std::string &bytes = "")
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(id);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        (!bytes.empty() &&
         write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The errno of a connect to /var/ipc/<id>, or 0 when it is accepted.
inline int connect_error(int id)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_un addr = address_of(id);
    const int err =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    close(fd);
    return err;
}

}  // namespace ipctest
