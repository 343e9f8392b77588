/*
 * Carries byte buffers in raw Ethernet frames over a packet socket bound to one interface.
 * mac_protocol_new returns a table of operations with a zeroed state record; an init operation
 * then opens the socket, prepares the header and marks the state active, and until that has
 * happened sending and receiving return -1. The state holds one frame buffer per direction, which
 * each call overwrites. mac_protocol_free ends the life of both the socket and the object.
 */
#include "log/mac_protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>


namespace {

constexpr int MAC_LEN = 6;
// if_indextoname is tried for these indexes, in order.
constexpr unsigned IFINDEX_FIRST = 1;
constexpr unsigned IFINDEX_LAST = 253;
constexpr const char *BROADCAST_MAC = "FF:FF:FF:FF:FF:FF";

// Index of the interface named exactly ifname, or 0.
unsigned find_ifindex(const char *ifname)
{
    char name[IF_NAMESIZE];
    for (unsigned index = IFINDEX_FIRST; index <= IFINDEX_LAST; index++) {
        if (if_indextoname(index, name) != nullptr && strcmp(name, ifname) == 0)
            return index;
    }
    // Linux numbers interfaces from 1, so 0 is free to mean that no name matched.
    return 0;
}

// Reads six colon-separated hex groups into mac; false unless all six are read.
bool scan_mac(const char *text, unsigned char *mac)
{
    // %x stores a whole unsigned int, so the groups cannot be scanned straight into bytes.
    // Narrowing waits until all six are read, which leaves mac untouched on failure.
    unsigned int group[MAC_LEN];
    if (sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &group[0], &group[1], &group[2], &group[3],
               &group[4], &group[5]) != MAC_LEN)
        return false;
    for (int i = 0; i < MAC_LEN; i++)
        mac[i] = static_cast<unsigned char>(group[i]);
    return true;
}

int mac_init(MacProtocolOps *ops, uint16_t ethertype, const char *local_mac, const char *ifname,
             const char *server_mac)
{
    if (ops == nullptr || ops->state == nullptr || local_mac == nullptr || ifname == nullptr ||
        server_mac == nullptr)
        return -1;
    MacProtocolState *state = ops->state;
    // Opening a second socket here would overwrite the descriptor in state and leak the first one.
    if (state->active == 1)
        return 0;

    const unsigned ifindex = find_ifindex(ifname);
    if (ifindex == 0)
        return -1;
    unsigned char local[MAC_LEN];
    if (!scan_mac(local_mac, local))
        return -1;

    // Network byte order: 0xF123 must lie in memory as the bytes F1 23. The same converted value
    // serves the socket, the bind and the frame header.
    const uint16_t proto = htons(ethertype);
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        printf("socket failed! error:%d\n", errno);
        return -1;
    }
    sockaddr_ll addr;
    memset(&addr, 0, sizeof(addr));
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = proto;
    addr.sll_ifindex = static_cast<int>(ifindex);
    // mac_send gives sendto no address, so the outgoing interface comes from this bind.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        (void)close(fd);  // nothing more to report than the -1
        return -1;
    }
    unsigned char server[MAC_LEN];
    if (!scan_mac(server_mac, server)) {
        (void)close(fd);  // nothing more to report than the -1
        return -1;
    }

    // The header is built once; send only copies payloads behind it.
    memcpy(state->tx_frame, server, MAC_LEN);
    // The destination takes bytes 0 to 5, the source 6 to 11 and the type 12 to 13, together the
    // 14 bytes of MACLOG_HEADER_SIZE.
    memcpy(state->tx_frame + MAC_LEN, local, MAC_LEN);
    memcpy(state->tx_frame + 2 * MAC_LEN, &proto, sizeof(proto));
    memcpy(state->rx_frame + 2 * MAC_LEN, &proto, sizeof(proto));
    // Set only after every step that can fail, so a failed init leaves the object inactive and it
    // can be tried again.
    state->active = 1;
    state->ethertype = ethertype;
    state->socket = fd;
    return 0;
}

int mac_init_broadcast(MacProtocolOps *ops, uint16_t ethertype, const char *local_mac,
                       const char *ifname)
{
    return mac_init(ops, ethertype, local_mac, ifname, BROADCAST_MAC);
}

bool is_active(const MacProtocolOps *ops)
{
    return ops != nullptr && ops->state != nullptr && ops->state->active == 1;
}

int mac_send(MacProtocolOps *ops, const void *data, int len)
{
    // A negative length would make the copy run past the frame.
    if (!is_active(ops) || data == nullptr || len < 0)
        return -1;
    // A longer payload is cut, not split over frames: 2000 bytes become 1400, sent as a frame of
    // 1414.
    if (len > MACLOG_PAYLOAD_MAX)
        len = MACLOG_PAYLOAD_MAX;
    MacProtocolState *state = ops->state;
    memcpy(state->tx_frame + MACLOG_HEADER_SIZE, data, static_cast<size_t>(len));
    return static_cast<int>(sendto(state->socket, state->tx_frame,
                                   static_cast<size_t>(len + MACLOG_HEADER_SIZE), 0, nullptr, 0));
}

int mac_recv(MacProtocolOps *ops, void *buffer, int len)
{
    if (!is_active(ops) || buffer == nullptr || len < 0)
        return -1;
    MacProtocolState *state = ops->state;
    // A raw packet socket delivers the Ethernet header along with the payload, so a 60-byte frame
    // holds 46 payload bytes.
    const ssize_t got = recv(state->socket, state->rx_frame, sizeof(state->rx_frame), 0);
    if (got < 0)
        return static_cast<int>(got);
    int payload = static_cast<int>(got) - MACLOG_HEADER_SIZE;
    // A frame shorter than the header counts as empty; a negative count would turn into a huge
    // size in memcpy.
    if (payload < 0)
        payload = 0;
    if (payload > len)
        payload = len;
    memcpy(buffer, state->rx_frame + MACLOG_HEADER_SIZE, static_cast<size_t>(payload));
    return payload;
}

int mac_recv_echo(MacProtocolOps *ops, void *buffer, int len)
{
    if (!is_active(ops) || buffer == nullptr || len < 0)
        return -1;
    MacProtocolState *state = ops->state;
    // Comparing before adding keeps len + 14 from overflowing for a very large len. A len of 100
    // asks for 114 bytes.
    const int want = len > MACLOG_PAYLOAD_MAX ? MACLOG_FRAME_SIZE : len + MACLOG_HEADER_SIZE;
    const ssize_t got = recv(state->socket, state->rx_frame, static_cast<size_t>(want), 0);
    if (got < 0)
        return static_cast<int>(got);

    unsigned char *frame = state->rx_frame;
    unsigned char mac[MAC_LEN];
    memcpy(mac, frame, MAC_LEN);
    // The sender's address moves to the front and becomes the destination; mac holds the old
    // destination, which this copy overwrites.
    memcpy(frame, frame + MAC_LEN, MAC_LEN);
    memcpy(frame + MAC_LEN, mac, MAC_LEN);
    // The echo goes back with the length it came in with; a lost echo is not reported.
    (void)sendto(state->socket, frame, static_cast<size_t>(got), 0, nullptr, 0);
    // The count includes the header: a 60-byte frame returns 60 when len is 100, and 50 when len
    // is 50.
    return got < len ? static_cast<int>(got) : len;
}

}  // namespace

MacProtocolOps *mac_protocol_new()
{
    auto *state = static_cast<MacProtocolState *>(calloc(1, sizeof(MacProtocolState)));
    if (state == nullptr)
        return nullptr;
    auto *ops = static_cast<MacProtocolOps *>(calloc(1, sizeof(MacProtocolOps)));
    if (ops == nullptr) {
        free(state);
        return nullptr;
    }
    state->active = 0;
    ops->init_broadcast = mac_init_broadcast;
    ops->init = mac_init;
    ops->recv = mac_recv;
    ops->recv_echo = mac_recv_echo;
    ops->send = mac_send;
    ops->state = state;
    return ops;
}

void mac_protocol_free(MacProtocolOps *ops)
{
    if (ops == nullptr)
        return;
    // Before a successful init the socket field is still 0 from calloc, so closing it without this
    // test would close descriptor 0.
    if (ops->state != nullptr && ops->state->active == 1)
        (void)close(ops->state->socket);  // the transport is gone either way
    free(ops->state);
    ops->state = nullptr;
    free(ops);
}
