/*
 * Keeps one UDP socket and its destination in g_udp and sends each text there as one datagram.
 * udplog_init fills that state; udplog_printf formats into a local buffer and hands over to
 * udplog_send_text, which builds the socket address anew on each call. Once udplog_close_socket
 * has set the descriptor to -1, both senders turn texts away.
 */
#include "log/udplog.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int UDPLOG_ADDRESS_SIZE = 16;  // dotted IPv4 text and NUL
constexpr int UDPLOG_TEXT_SIZE = 4096;

struct UdpLogState {
    int initialised;
    int socket;
    int port;
    char address[UDPLOG_ADDRESS_SIZE];
};

UdpLogState g_udp;

}  // namespace

int udplog_init(const char *ip, int port)
{
    if (g_udp.initialised == 1)
        return 0;
    if (ip == nullptr || port <= 0)
        return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    g_udp.socket = fd;
    strncpy(g_udp.address, ip, sizeof(g_udp.address) - 1);
    g_udp.address[sizeof(g_udp.address) - 1] = '\0';
    g_udp.port = port;
    // Set last, after the socket exists, so a failed init leaves the state untouched and a later
    // call can try again.
    g_udp.initialised = 1;
    return 0;
}

void udplog_printf(const char *fmt, ...)
{
    if (g_udp.initialised != 1 || g_udp.socket < 0 || fmt == nullptr || fmt[0] == '\0')
        return;
    char text[UDPLOG_TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (n < 0)
        return;
    // Nobody listens for the outcome of a log datagram.
    (void)udplog_send_text(text);
}

int udplog_send_text(const char *text)
{
    // Before init the zeroed state holds descriptor 0, which passes the socket test; the empty
    // address is what stops the send then.
    if (text == nullptr || g_udp.address[0] == '\0' || g_udp.port <= 0 || g_udp.socket < 0)
        return -1;
    const size_t n = strlen(text) + 1;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(g_udp.address);
    to.sin_port = htons(static_cast<uint16_t>(g_udp.port & 0xFFFF));
    const ssize_t sent =
        sendto(g_udp.socket, text, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    return sent == static_cast<ssize_t>(n) ? static_cast<int>(n) : -1;
}

void udplog_close_socket()
{
    // Descriptor 0 is a valid socket once initialised (stdin may be closed).
    if (g_udp.initialised == 1 && g_udp.socket >= 0) {
        (void)close(g_udp.socket);
        g_udp.socket = -1;
    }
}
