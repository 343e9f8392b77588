// The raw-Ethernet transport's receive paths (recv, recv_echo) on frames of
// any length and any buffer length. The transport's socket is one end of a
// datagram socket pair, which keeps frame boundaries as a packet socket
// does; the test sends the input's frame from the other end. Checks the
// payload copied (or the echo sent back) against the frame.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "log/mac_protocol.h"

namespace
{

constexpr int MAC_LEN = 6;

struct Link {
    MacProtocolOps *ops;
    int peer;
};

Link &link()
{
    static Link l = [] {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            abort();
        MacProtocolOps *ops = mac_protocol_new();
        if (ops == nullptr)
            abort();
        ops->state->active = 1;
        ops->state->socket = fds[0];
        return Link{ops, fds[1]};
    }();
    return l;
}

}  // namespace

// Input: a byte choosing recv or recv_echo, two bytes of the buffer length
// (signed, little-endian), then the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 3 + 2 * MACLOG_FRAME_SIZE)
        return 0;
    const bool echo = data[0] & 1;
    const int len = static_cast<int16_t>(data[1] | data[2] << 8);
    const uint8_t *frame = data + 3;
    const size_t frame_len = size - 3;
    Link &l = link();

    if (send(l.peer, frame, frame_len, 0) != static_cast<ssize_t>(frame_len))
        abort();
    // Exactly len bytes, so that a copy past them shows.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(std::max(len, 0))]);
    uint8_t *out = buffer.get();
    const int got = echo ? l.ops->recv_echo(l.ops, out, len) : l.ops->recv(l.ops, out, len);

    if (len < 0) {
        // Refused before receiving: take the frame out again.
        if (got != -1 ||
            recv(l.ops->state->socket, l.ops->state->rx_frame, 0, MSG_DONTWAIT | MSG_TRUNC) < 0)
            abort();
        return 0;
    }
    if (!echo) {
        const int in_frame =
            static_cast<int>(std::min(frame_len, static_cast<size_t>(MACLOG_FRAME_SIZE)));
        const int payload = std::min(std::max(in_frame - MACLOG_HEADER_SIZE, 0), len);
        if (got != payload ||
            memcmp(out, frame + MACLOG_HEADER_SIZE, static_cast<size_t>(payload)) != 0)
            abort();
        return 0;
    }
    const size_t want = len > MACLOG_PAYLOAD_MAX ? MACLOG_FRAME_SIZE
                                                 : static_cast<size_t>(len) + MACLOG_HEADER_SIZE;
    const size_t in_frame = std::min(frame_len, want);
    if (got != static_cast<int>(std::min(in_frame, static_cast<size_t>(len))))
        abort();
    // The echo: the received bytes with the two addresses swapped.
    uint8_t back[MACLOG_FRAME_SIZE + 1];
    const ssize_t n = recv(l.peer, back, sizeof(back), MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(in_frame))
        abort();
    std::vector<uint8_t> expect(frame, frame + in_frame);
    if (in_frame >= 2 * MAC_LEN)
        std::swap_ranges(expect.begin(), expect.begin() + MAC_LEN, expect.begin() + MAC_LEN);
    if (in_frame >= 2 * MAC_LEN && memcmp(back, expect.data(), in_frame) != 0)
        abort();
    return 0;
}
