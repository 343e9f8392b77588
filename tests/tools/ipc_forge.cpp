// Another local user's forger of UI messages: as uid UID (and its group) it
// sends each message, five numbers (receiver id, msg_id, sender_id, param1,
// param2), on a connection of its own with send(), as any process may: the
// sockets are open to every user.
//
//   ipc_forge UID ID MSG_ID SENDER_ID PARAM1 PARAM2 [ID MSG_ID ...]
//
// Exit status 0 when every message was sent; 1 when the user cannot be taken
// on or a message cannot be sent; 2 for a bad command line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 7 || (argc - 2) % 5 != 0) {
        fprintf(stderr, "usage: ipc_forge UID ID MSG_ID SENDER_ID PARAM1 PARAM2 ...\n");
        return 2;
    }
    const auto uid = static_cast<uid_t>(strtoul(argv[1], nullptr, 10));
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        perror("ipc_forge: setresuid");
        return 1;
    }
    for (int i = 2; i < argc; i += 5) {
        const int32_t msg[5] = {20, static_cast<int32_t>(strtol(argv[i + 1], nullptr, 0)),
                                static_cast<int32_t>(strtol(argv[i + 2], nullptr, 0)),
                                static_cast<int32_t>(strtol(argv[i + 3], nullptr, 0)),
                                static_cast<int32_t>(strtol(argv[i + 4], nullptr, 0))};
        struct sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "/var/ipc/%s", argv[i]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
            send(fd, msg, sizeof(msg), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(msg))) {
            perror("ipc_forge: send");
            return 1;
        }
        close(fd);
    }
    return 0;
}
