// Host side of the log-frame tests: a packet socket on the host end of a
// sandbox's br0 veth pair, receiving and sending frames of ethertype 0xF123.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace logtest {

constexpr uint16_t kEthertype = 0xF123;
constexpr int kHeader = 14;

struct Frame {
    std::string dst;      // "AA:BB:CC:DD:EE:FF"
    std::string src;
    unsigned type_hi = 0;  // the two ethertype bytes as they stand on the wire
    unsigned type_lo = 0;
    std::string payload;  // everything after the header
};

inline std::string mac_text(const unsigned char *mac)
{
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

inline bool mac_bytes(const std::string &text, unsigned char *mac)
{
    unsigned g[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<unsigned char>(g[i]);
    return true;
}

class FrameCapture {
public:
    // Binds to ifname; each receive gives up after timeout_s (a guard against
    // a frame that never comes, not a pause).
    explicit FrameCapture(const std::string &ifname, int timeout_s = 10)
    {
        // Opened for no protocol, so that it receives nothing until the bind
        // names both the ethertype and the interface: a socket opened for the
        // ethertype would also queue what other sandboxes' interfaces carry
        // in the meantime.
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(kEthertype);
        addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        timeval tv{timeout_s, 0};
        if (addr.sll_ifindex == 0 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FrameCapture()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FrameCapture(const FrameCapture &) = delete;
    FrameCapture &operator=(const FrameCapture &) = delete;

    bool ok() const { return fd_ >= 0; }

    // The next frame; false when none arrives in time.
    bool next(Frame &frame)
    {
        unsigned char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n < kHeader)
            return false;
        frame.dst = mac_text(buf);
        frame.src = mac_text(buf + 6);
        frame.type_hi = buf[12];
        frame.type_lo = buf[13];
        frame.payload.assign(reinterpret_cast<char *>(buf + kHeader),
                             static_cast<size_t>(n - kHeader));
        return true;
    }

    // The next frame whose payload contains text (earlier ones are dropped).
    bool next_containing(const std::string &text, Frame &frame)
    {
        while (next(frame)) {
            if (frame.payload.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Sends one frame of ethertype 0xF123 into the sandbox.
    bool send(const std::string &dst, const std::string &src, const std::string &payload)
    {
        unsigned char buf[2048];
        if (payload.size() > sizeof(buf) - kHeader || !mac_bytes(dst, buf) ||
            !mac_bytes(src, buf + 6))
            return false;
        buf[12] = kEthertype >> 8;
        buf[13] = kEthertype & 0xFF;
        memcpy(buf + kHeader, payload.data(), payload.size());
        const size_t len = kHeader + payload.size();
        return ::send(fd_, buf, len, 0) == static_cast<ssize_t>(len);
    }

private:
    int fd_ = -1;
};

}  // namespace logtest
