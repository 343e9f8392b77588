// The process's raw-Ethernet log transport: created once and kept in the
// logger's transport slot, so every log line is also sent as a frame.
#pragma once

#include <cstdint>

// Creates the transport, stores it in the logger's slot and starts it with
// init towards server_mac. Returns 0 when it was started or a transport
// already exists (arguments ignored); -1 when it cannot be created ("mac
// protocol create failed" logged, slot stays empty) or init fails (the
// inactive transport stays in the slot and sends nothing).
[[nodiscard]] int maclog_init(uint16_t ethertype, const char *local_mac, const char *ifname,
                              const char *server_mac);

// The same towards the broadcast MAC.
[[nodiscard]] int maclog_init_broadcast(uint16_t ethertype, const char *local_mac,
                                        const char *ifname);

// Formats into 4096 bytes and sends the text without its NUL through the
// transport. Nothing happens without a transport or for a null or empty fmt.
void maclog_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
