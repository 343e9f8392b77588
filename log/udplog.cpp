#include "log/udplog.h"

#include <unistd.h>

namespace {

struct UdpLogState {
    int initialised;
    int socket;
    int port;
    char address[16];
};

UdpLogState g_udp;

}  // namespace

void udplog_close_socket()
{
    if (g_udp.socket > 0) {
        (void)close(g_udp.socket);
        g_udp.socket = -1;
    }
}
