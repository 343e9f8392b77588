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

// Returns a new, inactive transport, or null (logged) when memory runs out.
MacProtocolOps *mac_protocol_new();

// Releases the state record and the table; null is ignored.
void mac_protocol_free(MacProtocolOps *ops);
