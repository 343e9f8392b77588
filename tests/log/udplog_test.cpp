// UDP log transport, on the loopback of a sandbox's network namespace. Each
// case runs in a fresh process, since the transport's state is process-wide.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "log/log.h"
#include "log/udplog.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace {

bool loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    // Reads the current flags first, because SIOCSIFFLAGS replaces the whole set and IFF_UP alone
    // would clear the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    (void)close(fd);
    return ok;
}

// A UDP socket on 127.0.0.1 with a kernel-chosen port.
class Receiver {
public:
    // Any failure leaves port_ at 0, so callers check port() to learn whether the receiver is
    // usable.
    Receiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed sin_port asks bind for a free port, and getsockname then reads back which one
        // was given.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        timeval tv{10, 0};  // guard against a datagram that never comes
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~Receiver()
    {
        if (fd_ >= 0)
            (void)close(fd_);  // test teardown
    }
    int port() const { return port_; }

    // The next datagram ("<none>" when nothing arrives in time).
    std::string next()
    {
        // Larger than the 4096 bytes a text may take, so a datagram that was not cut would show
        // its real length.
        char buf[8192];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        // Built with an explicit length, so the NUL that udplog sends stays part of the result.
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
    }

    // Sent from another socket: everything udplog sent before it arrives first.
    void mark()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        (void)sendto(fd, "marker", 6, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        (void)close(fd);  // a lost marker shows as a failed expectation
    }

private:
    // -1 and 0 stand for no socket and no usable port.
    int fd_ = -1;
    int port_ = 0;
};

// open takes the lowest free number, so the result also foretells the descriptor of the next
// socket created, which the refused-init test relies on.
int lowest_free_fd()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        (void)close(fd);  // only its number was wanted
    return fd;
}

// Six bytes without a NUL, which tells it from texts sent by udplog, since those end in one.
const std::string kMarker = "marker";

class UdpLog : public ::testing::Test {
protected:
    sim::Sandbox sb;
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Runs body in a fresh process in the sandbox with lo up and a receiver.
    void run(const std::function<void(Receiver &)> &body)
    {
        // The receiver is built inside the child because a socket belongs to the network namespace
        // of the process that creates it. Exit codes: 20 for lo, 21 for the receiver, 1 for a
        // failed expectation.
        auto out = sb.run_fn([&] {
            if (!loopback_up())
                return 20;
            Receiver rx;
            if (rx.port() == 0)
                return 21;
            body(rx);
            // A fatal assertion in body returns from body alone, so this check still runs and
            // turns it into exit status 1.
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_TRUE(out.exited(0)) << out.describe();
    }
};

// udplog_printf returns nothing to check, so the marker arriving first is the proof that nothing
// was sent.
TEST_F(UdpLog, NothingIsSentBeforeInit)
{
    run([](Receiver &rx) {
        udplog_printf("early %d", 1);
        EXPECT_EQ(udplog_send_text("early"), -1);
        rx.mark();
        EXPECT_EQ(rx.next(), kMarker);
    });
}

TEST_F(UdpLog, RefusedInitOpensNoSocketAndALaterInitSucceeds)
{
    run([](Receiver &rx) {
        // Remembered for two uses: refused inits must leave this number free, and the successful
        // one must then take it.
        const int fd_before = lowest_free_fd();
        EXPECT_EQ(udplog_init("127.0.0.1", 0), -1);
        EXPECT_EQ(udplog_init("127.0.0.1", -5), -1);
        EXPECT_EQ(udplog_init(nullptr, rx.port()), -1);
        EXPECT_EQ(lowest_free_fd(), fd_before);
        EXPECT_EQ(udplog_send_text("x"), -1);
        EXPECT_EQ(udplog_init("127.0.0.1", rx.port()), 0);
        // The socket took the lowest free descriptor; a child must not inherit it.
        EXPECT_TRUE(testutil::is_cloexec(fd_before));
        // The count includes the terminating NUL, so one character gives 2.
        EXPECT_EQ(udplog_send_text("x"), 2);
        // The two-argument constructor copies the literal's own NUL as the second byte.
        EXPECT_EQ(rx.next(), std::string("x", 2));
    });
}

TEST_F(UdpLog, SecondInitKeepsTheFirstAddress)
{
    run([](Receiver &rx) {
        Receiver other;
        ASSERT_NE(other.port(), 0);
        EXPECT_EQ(udplog_init("127.0.0.1", rx.port()), 0);
        // Returns 0 although the address is not taken over; the datagram below still reaches the
        // first receiver.
        EXPECT_EQ(udplog_init("127.0.0.2", other.port()), 0);
        udplog_printf("to the first");
        // 12 characters and the NUL.
        EXPECT_EQ(rx.next(), std::string("to the first", 13));
        other.mark();
        EXPECT_EQ(other.next(), kMarker);
    });
}

TEST_F(UdpLog, TextsGoOutWithTheirNulCutAt4096Bytes)
{
    run([](Receiver &rx) {
        ASSERT_EQ(udplog_init("127.0.0.1", rx.port()), 0);
        EXPECT_EQ(udplog_send_text("hello"), 6);
        EXPECT_EQ(rx.next(), std::string("hello", 6));
        udplog_printf("%s", std::string(5000, 'y').c_str());
        // The cut keeps the NUL within the limit: 4095 characters and the NUL make 4096 bytes.
        EXPECT_EQ(rx.next(), std::string(4095, 'y') + std::string(1, '\0'));
        udplog_printf("%d-%s", 42, "z");
        EXPECT_EQ(rx.next(), std::string("42-z", 5));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
        udplog_printf("");  // empty and null formats send nothing
        udplog_printf(nullptr);
#pragma GCC diagnostic pop
        rx.mark();
        EXPECT_EQ(rx.next(), kMarker);
        EXPECT_EQ(udplog_send_text(nullptr), -1);
    });
}

// Closing is final for the process: a later init still returns 0, yet nothing is sent, so that 0
// does not mean the transport works.
TEST_F(UdpLog, LogCloseEndsTheTransportForGood)
{
    run([](Receiver &rx) {
        (void)log_open("upgrader", 7);
        ASSERT_EQ(udplog_init("127.0.0.1", rx.port()), 0);
        udplog_printf("open");
        // Shows that the transport worked before the close; otherwise the silence afterwards would
        // prove nothing.
        EXPECT_EQ(rx.next(), std::string("open", 5));
        log_close();
        udplog_printf("closed");
        EXPECT_EQ(udplog_send_text("closed"), -1);
        EXPECT_EQ(udplog_init("127.0.0.1", rx.port()), 0);
        udplog_printf("revived?");
        EXPECT_EQ(udplog_send_text("revived?"), -1);
        rx.mark();
        EXPECT_EQ(rx.next(), kMarker);
    });
}

// Descriptor 0 is valid, so cleanup that tested for a number above 0 would leave this socket open.
TEST_F(UdpLog, LogCloseAlsoClosesASocketOnDescriptorZero)
{
    run([](Receiver &rx) {
        (void)log_open("upgrader", 7);
        (void)close(0);  // a process started without stdin
        // Descriptor 0 is freed after log_open and after the receiver was created, so neither of
        // them can take it before this call does.
        ASSERT_EQ(udplog_init("127.0.0.1", rx.port()), 0);
        int type = 0;
        socklen_t len = sizeof(type);
        // Confirms the setup: if the socket had landed elsewhere, the checks on descriptor 0 below
        // would pass for the wrong reason.
        ASSERT_EQ(getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        ASSERT_EQ(type, SOCK_DGRAM);  // the transport's socket took descriptor 0
        EXPECT_EQ(udplog_send_text("open"), 5);
        EXPECT_EQ(rx.next(), std::string("open", 5));
        log_close();
        EXPECT_EQ(udplog_send_text("closed"), -1);
        // F_GETFD fails on a closed descriptor, so -1 means the socket is really gone and not
        // merely unused.
        EXPECT_EQ(fcntl(0, F_GETFD), -1);
        rx.mark();
        EXPECT_EQ(rx.next(), kMarker);
    });
}

}  // namespace
