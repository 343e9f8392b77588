// The IPC reader's message handling: ipc_serve_connection on a stream socket
// whose peer sends the input's bytes and closes (at any point of a message),
// with uimon's message decoding as the callback. Checks that a message is
// handed over exactly when the bytes hold a valid one, with its bytes intact.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/ipc.h"
#include "tools/uimon/uimon_format.h"

namespace
{

struct Delivery {
    const uint8_t *sent;
    size_t sent_len;
    int receiver;
    int calls;
};

void on_message(IpcMsg *msg, void *word)
{
    Delivery *d = static_cast<Delivery *>(word);
    ++d->calls;
    const int32_t len = msg->len;
    if (len < IPC_MSG_MIN || len > IPC_MSG_MAX || static_cast<size_t>(len) > d->sent_len)
        abort();
    // Every byte of the message, as sent; header fields beyond len read as 0.
    if (memcmp(msg, d->sent, static_cast<size_t>(len)) != 0)
        abort();
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(msg);
    for (int i = len; i < IPC_HEADER_SIZE; ++i)
        if (bytes[i] != 0)
            abort();
    const std::string text = uimon::describe(*msg, d->receiver);
    const std::string line = uimon::record_line(*msg, d->receiver, 1.5);
    if (text.empty() || line.empty() || line.back() != '\n')
        abort();
}

}  // namespace

// Input: a byte choosing the receiver id (UI or a state listener), then the bytes the peer sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2 * IPC_MSG_MAX)
        return 0;
    Delivery d{data + 1, size - 1, (data[0] & 1) ? IPC_ID_UI : 1, 0};

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    if (d.sent_len > 0 &&
        send(fds[1], d.sent, d.sent_len, MSG_NOSIGNAL) != static_cast<ssize_t>(d.sent_len))
        abort();
    close(fds[1]);  // the peer is gone before the reader is done
    const int served = ipc_serve_connection(fds[0], on_message, &d);

    int32_t len = 0;
    if (d.sent_len >= sizeof(len))
        memcpy(&len, d.sent, sizeof(len));
    const bool valid = d.sent_len >= sizeof(len) && len >= IPC_MSG_MIN && len <= IPC_MSG_MAX &&
                       static_cast<size_t>(len) <= d.sent_len;
    if (served != (valid ? 0 : -1) || d.calls != (valid ? 1 : 0))
        abort();
    // The connection is closed in every case.
    if (fcntl(fds[0], F_GETFD) != -1 || errno != EBADF)
        abort();
    return 0;
}
