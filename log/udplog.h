// UDP log transport: printf-style texts sent as single datagrams.
#pragma once

// Starts the transport towards ip:port. Returns 0 on success or when already
// initialised (arguments ignored), -1 for a null ip, a port <= 0 or a socket
// that cannot be created.
[[nodiscard]] int udplog_init(const char *ip, int port);

// Formats into 4096 bytes and sends the text with its NUL; nothing happens
// before init, after log_close, or for a null or empty fmt.
void udplog_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Sends text and its NUL as one datagram. Returns strlen(text) + 1, or -1.
[[nodiscard]] int udplog_send_text(const char *text);

// Called by log_close: closes the socket if its descriptor is above 0 and
// sets it to -1. The transport stays initialised, so it cannot be revived.
void udplog_close_socket();
