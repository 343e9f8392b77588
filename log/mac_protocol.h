// Raw-Ethernet log transport object: an operations table with its state.
#pragma once

#include <cstdint>

constexpr uint16_t MACLOG_ETHERTYPE = 0xF123;
constexpr int MACLOG_HEADER_SIZE = 14;
constexpr int MACLOG_PAYLOAD_MAX = 1400;
constexpr int MACLOG_FRAME_SIZE = MACLOG_HEADER_SIZE + MACLOG_PAYLOAD_MAX;  // 1414

struct MacProtocolState {
    uint16_t ethertype;  // host order
    int32_t active;
    int32_t socket;
    unsigned char tx_frame[MACLOG_FRAME_SIZE];
    unsigned char rx_frame[MACLOG_FRAME_SIZE];
};

// The operations of one transport. Each returns -1 for a null ops (or data
// or buffer) and, except init, for a transport that is not active.
//   init: finds ifname among the interface indexes 1..253, scans both MACs
//     ("%02x:" six times), opens a raw packet socket for ethertype bound to
//     that interface and builds the frame header. 0 on success or when already
//     active (nothing changed); -1 when the interface is missing, a MAC does
//     not scan, or the socket cannot be opened ("socket failed! error:%d" on
//     standard output) or bound (the socket is closed again).
//   init_broadcast: init towards FF:FF:FF:FF:FF:FF.
//   send: sends one frame of min(len, 1400) payload bytes; returns what
//     sendto returns (the frame length or -1); -1 for a negative len.
//   recv: receives one frame, copies at most len payload bytes into buffer and
//     returns their number; a failed receive returns its negative result;
//     -1 for a negative len.
//   recv_echo: receives one frame of at most len + 14 bytes, sends it back with
//     source and destination swapped and returns the received length, at most
//     len; buffer is not written. Failures as for recv.
struct MacProtocolOps {
    int (*init_broadcast)(MacProtocolOps *ops, uint16_t ethertype, const char *local_mac,
                          const char *ifname);
    int (*init)(MacProtocolOps *ops, uint16_t ethertype, const char *local_mac,
                const char *ifname, const char *server_mac);
    int (*recv)(MacProtocolOps *ops, void *buffer, int len);
    int (*recv_echo)(MacProtocolOps *ops, void *buffer, int len);
    int (*send)(MacProtocolOps *ops, const void *data, int len);
    MacProtocolState *state;
};

// Returns a new, inactive transport, or null when memory runs out (the
// caller logs it: the transport logs nothing, since the logger it feeds
// releases it).
MacProtocolOps *mac_protocol_new();

// Closes the socket of an active transport, then releases the state record
// and the table; null is ignored.
void mac_protocol_free(MacProtocolOps *ops);
