// Raw-Ethernet log transport: frames seen on the host end of the sandbox's
// br0 veth pair, init failures, and recv/recv_echo against frames sent in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "frame_capture.h"
#include "log/log.h"
#include "log/mac_protocol.h"
#include "log/maclog.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace {

using logtest::Frame;
using logtest::FrameCapture;

// Captured frames show addresses in capitals, so tests spell these MACs again in upper case when
// they compare; kBroadcast is already in that form and is compared directly.
constexpr const char *kLocalMac = "0a:3e:91:aa:bb:cc";
constexpr const char *kServerMac = "12:34:56:78:9a:bc";
// Source address of the frames the host sends in. It also serves as the server address of repeated
// inits that must change nothing, so a frame addressed to it would show that one of them took
// effect.
constexpr const char *kHostMac = "02:00:00:00:00:01";
constexpr const char *kBroadcast = "FF:FF:FF:FF:FF:FF";

sim::SandboxOptions with_br0()
{
    sim::SandboxOptions options;
    options.network_br0 = true;
    return options;
}

// The lowest free descriptor: equal before and after a call that leaks none.
int lowest_free_fd()
{
    // open returns the lowest unused number, and closing it at once frees it again, so two calls
    // with nothing opened or leaked in between give the same value.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        (void)close(fd);  // only its number was wanted
    return fd;
}

// Text of the first syslog line containing marker ("" if none).
std::string syslog_text(const sim::Sandbox &sb, const std::string &marker)
{
    // Callers get "" when the line never arrives and have to check for it before comparing, as the
    // frame test does with ASSERT_NE.
    if (!sb.wait_for_log(marker))
        return "";
    for (const auto &line : sb.syslog()) {
        if (line.text.find(marker) != std::string::npos)
            return line.text;
    }
    return "";
}

// Each test gets its own sandbox with br0, because gtest builds a new fixture object per test. The
// fatal assertion in SetUp keeps the test body from running on a sandbox that failed to start.
class MacFrames : public ::testing::Test {
protected:
    sim::Sandbox sb{with_br0()};
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }
};

struct StartCase {
    const char *name;
    bool broadcast;  // maclog_init_broadcast instead of maclog_init
    // Written in capitals, the form in which captured frames report addresses.
    const char *expected_dst;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class MacFramesStart : public MacFrames, public ::testing::WithParamInterface<StartCase> {};

// The child sends a normal log line, an overlong one and a raw maclog_printf text; the parent
// reads the three frames in that order and compares them with what syslog received.
TEST_P(MacFramesStart, LogLinesGoOutAsFramesWithTheConfiguredHeader)
{
    const StartCase &c = GetParam();
    // The capture has to exist before the child runs, since frames sent earlier would not be seen.
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());

    auto out = sb.run_fn([&] {
        (void)log_open("upgrader", 7);
        // Both variants feed the same expectations; only the destination address differs. Exit
        // code 10 marks a failed init, which the exited(0) check then reports.
        const int r = c.broadcast ? maclog_init_broadcast(MACLOG_ETHERTYPE, kLocalMac, "br0")
                                  : maclog_init(MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac);
        if (r != 0)
            return 10;
        log_info("frame line %d", 1);
        // 3000 characters exceed the 1400 payload bytes a frame carries, so this line must arrive
        // cut.
        log_info("%s", std::string(3000, 'x').c_str());
        maclog_printf("raw %d", 7);
        return 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();

    Frame f;
    ASSERT_TRUE(cap.next(f));
    EXPECT_EQ(f.dst, c.expected_dst);
    EXPECT_EQ(f.src, "0A:3E:91:AA:BB:CC");
    // The two type bytes go out high byte first: 0xF1 then 0x23.
    EXPECT_EQ(f.type_hi, 0xF1u);
    EXPECT_EQ(f.type_lo, 0x23u);
    const std::string line = syslog_text(sb, "frame line 1");
    ASSERT_NE(line, "");
    // The frame holds the complete syslog text, prefix included, plus one terminating NUL. The NUL
    // is appended explicitly because std::string comparison counts it.
    EXPECT_EQ(f.payload, line + std::string(1, '\0'));

    ASSERT_TRUE(cap.next(f));
    const std::string long_line = syslog_text(sb, "xxxxxxxxxx");
    // Makes sure syslog kept the whole line; otherwise the substr below might not be a cut at all.
    ASSERT_GT(long_line.size(), 3000u);
    EXPECT_EQ(f.payload, long_line.substr(0, 1400));  // cut, so no NUL

    ASSERT_TRUE(cap.next(f));
    EXPECT_EQ(f.payload, "raw 7");  // maclog_printf sends no NUL
    EXPECT_EQ(f.dst, c.expected_dst);
}

// The name field becomes the test's suffix, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Init, MacFramesStart,
                         ::testing::Values(StartCase{"server", false, "12:34:56:78:9A:BC"},
                                           StartCase{"broadcast", true, kBroadcast}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Later inits report success although their addresses are ignored, so 0 does not tell a caller
// that its own addresses are in use. The captured frame shows which ones are.
TEST_F(MacFrames, SecondInitKeepsTheFirstConfiguration)
{
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());
    auto out = sb.run_fn([&] {
        (void)log_open("upgrader", 7);
        EXPECT_EQ(maclog_init(MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac), 0);
        // Kept to show that the later calls neither replace nor drop the transport object.
        MacProtocolOps *first = log_transport();
        EXPECT_EQ(maclog_init(MACLOG_ETHERTYPE, "02:02:02:02:02:02", "br0", kHostMac), 0);
        EXPECT_EQ(maclog_init_broadcast(MACLOG_ETHERTYPE, "02:02:02:02:02:02", "br0"), 0);
        EXPECT_EQ(log_transport(), first);
        log_info("after second init");
        // Expectations that fail in the child are recorded in the child's copy of gtest only, so
        // they are carried to the parent as exit status 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    Frame f;
    ASSERT_TRUE(cap.next_containing("after second init", f));
    EXPECT_EQ(f.dst, "12:34:56:78:9A:BC");
    EXPECT_EQ(f.src, "0A:3E:91:AA:BB:CC");
}

// Proves an absence without waiting for a timeout: a marker frame is sent last, and it must
// directly follow the frame from before the close.
TEST_F(MacFrames, NothingIsSentAfterLogClose)
{
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());
    auto out = sb.run_fn([&] {
        (void)log_open("upgrader", 7);
        EXPECT_EQ(maclog_init(MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac), 0);
        log_info("before close");
        log_close();
        // log_close detaches the transport from the logger, so the next line can reach syslog
        // only, which the last check of the test confirms.
        EXPECT_EQ(log_transport(), nullptr);
        log_info("after close");
        // A transport of its own marks the end of what the logger might have sent.
        MacProtocolOps *ops = mac_protocol_new();
        EXPECT_EQ(ops->init_broadcast(ops, MACLOG_ETHERTYPE, kLocalMac, "br0"), 0);
        // send returns the length of the whole frame, here a 14-byte header and 6 payload bytes,
        // 20 in all.
        EXPECT_EQ(ops->send(ops, "marker", 6), 14 + 6);
        mac_protocol_free(ops);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    Frame f;
    ASSERT_TRUE(cap.next(f));
    EXPECT_NE(f.payload.find("before close"), std::string::npos);
    // Had the line after the close gone out, it would be returned here in place of the marker.
    ASSERT_TRUE(cap.next(f));
    EXPECT_EQ(f.payload, "marker");
    EXPECT_TRUE(sb.wait_for_log("after close")) << sb.syslog_dump();
}

// One transport object goes through all the refused inits and then a valid one, which also shows
// that a failure leaves it usable.
TEST_F(MacFrames, InitFailuresAndRepeatedInit)
{
    auto out = sb.run_fn([&] {
        // Arguments of one init call that must fail; a null member is passed on as a null
        // argument.
        struct Bad {
            const char *local;
            const char *ifname;
            const char *server;
        };
        // Besides nulls, these cover an interface that does not exist, a MAC of five bytes, text
        // that is no MAC on either side, and "br", which must not match br0 as a prefix.
        const Bad cases[] = {
            {nullptr, "br0", kServerMac},      {kLocalMac, nullptr, kServerMac},
            {kLocalMac, "br0", nullptr},       {kLocalMac, "br1", kServerMac},
            {"0a:3e:91:aa:bb", "br0", kServerMac}, {"logserver", "br0", kServerMac},
            {kLocalMac, "br0", "logserver"},   {kLocalMac, "br", kServerMac},
        };
        MacProtocolOps *ops = mac_protocol_new();
        for (const Bad &b : cases) {
            const int fd_before = lowest_free_fd();
            EXPECT_EQ(ops->init(ops, MACLOG_ETHERTYPE, b.local, b.ifname, b.server), -1)
                << (b.local ? b.local : "null") << " " << (b.ifname ? b.ifname : "null") << " "
                << (b.server ? b.server : "null");
            EXPECT_EQ(lowest_free_fd(), fd_before);  // the socket, if opened, was closed
            EXPECT_EQ(ops->state->active, 0);
        }
        // The function is reached through a valid object but receives null as its own object
        // argument, which it must refuse.
        EXPECT_EQ(ops->init(nullptr, MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac), -1);

        // A plain return replaces an expectation because the lines below read the socket and
        // header that only a successful init sets up.
        if (ops->init(ops, MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac) != 0)
            return 10;
        EXPECT_EQ(ops->state->ethertype, MACLOG_ETHERTYPE);
        EXPECT_TRUE(testutil::is_cloexec(ops->state->socket)) << "a child would inherit it";
        // A negative length is refused on an active transport too.
        EXPECT_EQ(ops->send(ops, "x", -1), -1);
        // Bytes 0 to 5 are the destination, 6 to 11 the source, and 12 and 13 the ethertype.
        const unsigned char header[14] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x0a,
                                          0x3e, 0x91, 0xaa, 0xbb, 0xcc, 0xf1, 0x23};
        EXPECT_EQ(memcmp(ops->state->tx_frame, header, 14), 0);
        // Init fills in the ethertype of the receive frame as well, at the same offsets 12 and 13.
        EXPECT_EQ(ops->state->rx_frame[12], 0xf1);
        EXPECT_EQ(ops->state->rx_frame[13], 0x23);
        // Already active: 0, nothing changed, no new socket.
        const int socket_before = ops->state->socket;
        // The other ethertype and addresses would alter all three header fields if this call had
        // any effect.
        EXPECT_EQ(ops->init(ops, 0x1234, "02:02:02:02:02:02", "br0", kHostMac), 0);
        EXPECT_EQ(ops->init_broadcast(ops, 0x1234, "02:02:02:02:02:02", "br0"), 0);
        EXPECT_EQ(memcmp(ops->state->tx_frame, header, 14), 0);
        EXPECT_EQ(ops->state->socket, socket_before);
        EXPECT_EQ(ops->state->ethertype, MACLOG_ETHERTYPE);
        mac_protocol_free(ops);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST(MacNoBridge, InactiveTransportStaysAndLinesGoToSyslogOnly)
{
    sim::Sandbox sb;  // its network namespace has no br0
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto out = sb.run_fn([&] {
        (void)log_open("upgrader", 7);
        // A failed maclog_init returns -1 but leaves its transport object in place, so a non-null
        // log_transport() does not mean that frames can be sent.
        EXPECT_EQ(maclog_init(MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac), -1);
        MacProtocolOps *ops = log_transport();
        // Leaves before the dereferences below; exit code 2 tells this case from a failed
        // expectation, which exits with 1.
        if (ops == nullptr)
            return 2;
        EXPECT_EQ(ops->state->active, 0);
        EXPECT_EQ(ops->send(ops, "x", 1), -1);
        // No second attempt: the inactive transport counts as existing.
        EXPECT_EQ(maclog_init(MACLOG_ETHERTYPE, kLocalMac, "br0", kServerMac), 0);
        EXPECT_EQ(log_transport(), ops);
        // An inactive transport must not keep the logger from writing to syslog. maclog_printf
        // gives no result here, so the child's normal exit is all that is checked for it.
        log_error("still logged %d", 5);
        maclog_printf("not sent");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    EXPECT_TRUE(sb.wait_for_log("still logged 5")) << sb.syslog_dump();
}

// Needs no sandbox, because none of these calls gets as far as a working interface.
TEST(MacProtocolObject, NewTransportIsInactiveAndRefusesEverything)
{
    MacProtocolOps *ops = mac_protocol_new();
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(ops->state, nullptr);
    EXPECT_EQ(ops->state->active, 0);
    // The text must survive both refused receives, showing that they write nothing into the
    // caller's buffer.
    char buf[16] = "untouched";
    EXPECT_EQ(ops->send(ops, "x", 1), -1);
    EXPECT_EQ(ops->recv(ops, buf, sizeof(buf)), -1);
    EXPECT_EQ(ops->recv_echo(ops, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "untouched");
    // From here the object argument is null, which each function must answer with -1.
    EXPECT_EQ(ops->send(nullptr, "x", 1), -1);
    EXPECT_EQ(ops->recv(nullptr, buf, 1), -1);
    EXPECT_EQ(ops->recv_echo(nullptr, buf, 1), -1);
    EXPECT_EQ(ops->init(ops, MACLOG_ETHERTYPE, nullptr, "br0", kServerMac), -1);
    EXPECT_EQ(ops->init_broadcast(nullptr, MACLOG_ETHERTYPE, kLocalMac, "br0"), -1);
    mac_protocol_free(ops);
    mac_protocol_free(nullptr);
}

// The child binds, announces itself with a frame, then receives what the host
// sends in reply to that announcement.
TEST_F(MacFrames, RecvCopiesPayloadsUpToLen)
{
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());
    bool sent = false;
    // The thread starts before run_fn because run_fn returns only when the child has ended, and
    // the child's recv waits for these frames. Waiting for "ready" keeps the host from sending
    // before the child's socket is bound.
    std::thread host([&] {
        Frame f;
        // The chain stops at the first failing step, so sent is true only if both replies went
        // out.
        sent = cap.next_containing("ready", f) && cap.send(kBroadcast, kHostMac, "ping from host") &&
               cap.send(kBroadcast, kHostMac, "abcdefgh");
    });
    auto out = sb.run_fn([&] {
        MacProtocolOps *ops = mac_protocol_new();
        if (ops->init_broadcast(ops, MACLOG_ETHERTYPE, kLocalMac, "br0") != 0)
            return 10;
        // 14 header bytes and 5 payload bytes make 19.
        EXPECT_EQ(ops->send(ops, "ready", 5), 19);
        char buf[64];
        // The zero fill supplies the terminator that EXPECT_STREQ needs, since the frame carries
        // just the 14 characters.
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(ops->recv(ops, buf, sizeof(buf)), 14);
        EXPECT_STREQ(buf, "ping from host");
        // The dots show how far recv writes: with len 4, "abcdefgh" gives "abcd" and the next two
        // bytes stay dots, so no NUL is added.
        memset(buf, '.', sizeof(buf));
        EXPECT_EQ(ops->recv(ops, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 6), "abcd..");
        EXPECT_EQ(ops->recv(ops, buf, -1), -1);
        mac_protocol_free(ops);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    // Joining first makes the thread's write to sent visible here without a lock.
    host.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(MacFrames, RecvEchoSendsTheFrameBackWithAddressesSwapped)
{
    FrameCapture cap(sb.host_veth());
    ASSERT_TRUE(cap.ok());
    bool sent = false;
    std::thread host([&] {
        Frame f;
        sent = cap.next_containing("ready", f) && cap.send(kBroadcast, kHostMac, "echo me") &&
               cap.send(kBroadcast, kHostMac, "0123456789");
    });
    auto out = sb.run_fn([&] {
        MacProtocolOps *ops = mac_protocol_new();
        if (ops->init_broadcast(ops, MACLOG_ETHERTYPE, kLocalMac, "br0") != 0)
            return 10;
        EXPECT_EQ(ops->send(ops, "ready", 5), 19);
        // Stays all dots through both calls: recv_echo reports a count but does not hand the
        // payload to the caller.
        char buf[64];
        memset(buf, '.', sizeof(buf));
        EXPECT_EQ(ops->recv_echo(ops, buf, sizeof(buf)), 14 + 7);  // bytes received
        // Asked for 4 + 14 bytes of a 24-byte frame: the echo is the cut frame.
        EXPECT_EQ(ops->recv_echo(ops, buf, 4), 4);
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '.'));
        mac_protocol_free(ops);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    host.join();
    // Fatal, because without the host's frames there is no echo to read below.
    ASSERT_TRUE(sent);
    EXPECT_TRUE(out.exited(0)) << out.describe();
    Frame f;
    ASSERT_TRUE(cap.next(f));
    EXPECT_EQ(f.dst, "02:00:00:00:00:01");
    // The echo's source is the broadcast address, not kLocalMac: the two address fields are
    // swapped exactly as they arrived.
    EXPECT_EQ(f.src, kBroadcast);
    EXPECT_EQ(f.type_hi, 0xF1u);
    EXPECT_EQ(f.type_lo, 0x23u);
    EXPECT_EQ(f.payload, "echo me");
    ASSERT_TRUE(cap.next(f));
    EXPECT_EQ(f.dst, "02:00:00:00:00:01");
    // The 18-byte echo leaves 4 payload bytes after the 14-byte header.
    EXPECT_EQ(f.payload, "0123");
}

}  // namespace
