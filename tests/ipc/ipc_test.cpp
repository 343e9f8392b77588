/*
 * Runs the IPC library against real Unix sockets and checks the bytes sent, the callback's view,
 * the open descriptors and the log. Test bodies run in a child through sb.run_fn; their result
 * comes back as an exit status, and the parent then reads the captured log. In the child, messages
 * go either from ipc_send to a raw listening socket or from a raw client through the reader thread
 * into collect(), which fills g_inbox for wait_deliveries(). A process sets its own id before it
 * registers or sends, and again after ipc_unregister. SyscallRecorder adds the order and time of
 * system calls where the kernel allows it.
 */
#include "ipc/ipc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/raw_socket.h"
#include "log/log.h"
#include "seccomp_util.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace
{

using ipctest::header;

// What the reader thread handed to the callback.
struct Delivery {
    std::string bytes;       // msg->len bytes
    int32_t fields[5] = {};  // the five header fields as the callback reads them
    void *word = nullptr;
    std::string thread_name;
    bool sender_known = false;
    IpcSender sender{};
};

// Shared by the reader thread, which appends in collect(), and the test body, which waits and
// compares. mu guards got, and cv is signalled after each append.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Delivery> got;
};
// Filled in the child only, so each test body starts with an empty inbox.
Inbox g_inbox;

// Copies all it needs out of msg, so that the later checks do not depend on how long the message
// lives after the callback returns.
void collect(IpcMsg *msg, void *word)
{
    Delivery d;
    // len counts the header too: a message with 4096 data bytes has len 4116, and one with len 8
    // yields just its first 8 bytes.
    d.bytes.assign(reinterpret_cast<const char *>(msg), static_cast<size_t>(msg->len));
    // Read through the struct and not from bytes, because a message shorter than the 20-byte
    // header leaves some fields outside bytes. With len 8 that is sender_id and both params.
    d.fields[0] = msg->len;
    d.fields[1] = msg->msg_id;
    d.fields[2] = msg->sender_id;
    d.fields[3] = msg->param1;
    d.fields[4] = msg->param2;
    d.word = word;
    // PR_GET_NAME writes at most 16 bytes, terminator included.
    char name[17] = {};
    (void)prctl(PR_GET_NAME, name, 0, 0, 0);
    d.thread_name = name;
    // Has to be asked here, on the reader's thread: outside a callback ipc_message_sender returns
    // -1.
    d.sender_known = ipc_message_sender(&d.sender) == 0;
    std::lock_guard<std::mutex> lock(g_inbox.mu);
    g_inbox.got.push_back(d);
    g_inbox.cv.notify_all();
}

// Waits until the callback has had n messages in all.
bool wait_deliveries(size_t n)
{
    // The predicate also counts messages that came before the call, so no wakeup is lost. n is a
    // running total, not a number of new messages: after wait_deliveries(1) the next message is
    // waited for with 2. More than n also passes, so tests that care about extra messages compare
    // got.size() afterwards. After 20 s the result is false.
    std::unique_lock<std::mutex> lock(g_inbox.mu);
    return g_inbox.cv.wait_for(lock, std::chrono::seconds(20),
                               [n] { return g_inbox.got.size() >= n; });
}

// Expectations that fail in the child are recorded in that process alone. The exit status carries
// them to the parent, which checks out.exited(0).
int child_result()
{
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Gives each test a sandbox of its own, since gtest builds a new fixture object per test. The
// helpers read the sandbox's captured log, so they belong in the parent, after the child has run.
class IpcTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps gtest from running the test body.
    void SetUp() override { ASSERT_TRUE(sb.ok()) << sb.error(); }

    // Index of the first captured line containing text at level, or -1.
    int find_line(const std::string &text, int level) const
    {
        // The level must match exactly: a line with the right text at another level is not found.
        // The index lets a caller compare the order of two lines.
        std::vector<sim::SyslogLine> lines = sb.syslog();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].level == level && lines[i].text.find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    // The messages (the text behind the logger's "name pidN,tidN,lN: "
    // prefix) of the captured lines at error level or more severe.
    std::vector<std::string> error_lines() const
    {
        std::vector<std::string> out;
        for (const sim::SyslogLine &l : sb.syslog()) {
            // Syslog levels grow less severe as they rise: 3 is error, 4 is warning.
            if (l.level > 3)
                continue;
            out.push_back(l.message());
        }
        return out;
    }

    sim::Sandbox sb;
};

// A raw listener stands in for the receiver, so the test sees the bytes as sent, without the
// library's own reader in between.
TEST_F(IpcTest, SendPutsExactlyTheMessageOnTheWire)
{
    // wire_len is 20 for the header plus data_len, but the data counts only when there is a
    // pointer and a positive length. A null pointer with length 10 and a real pointer with length
    // -3 both give 20.
    struct Case {
        const char *what;
        bool with_data;
        int data_len;
        size_t wire_len;
    };
    const Case cases[] = {
        {"no data", false, 0, 20},         {"one data byte", true, 1, 21},
        {"full data", true, 4096, 4116},   {"null data with a length", false, 10, 20},
        {"negative length", true, -3, 20},
    };
    sim::Outcome out = sb.run_fn([&] {
        (void)log_open("ipc_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        // Listening has to start before the first send, which would otherwise return -1.
        const int server = ipctest::listen_raw(IPC_ID_UI);
        EXPECT_GE(server, 0);
        // One byte more than the largest message takes, so the oversized send below has real
        // memory behind its length. The pattern 1, 8, 15, ... repeats only after 256 bytes, which
        // makes a shifted or cut copy visible.
        std::string data(4097, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7 + 1);
        // Each case gets its own id, from 0x360001 on, so a message left over from an earlier case
        // cannot pass for the current one.
        int msg_id = 0x360000;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ++msg_id;
            EXPECT_EQ(ipc_send(IPC_ID_UI, msg_id, 30, -4, c.with_data ? data.data() : nullptr,
                               c.data_len),
                      0);
            std::string wire;
            CHILD_ASSERT(ipctest::take_message(server, &wire));
            EXPECT_EQ(wire.size(), c.wire_len);
            // Checked hard, because substr(20) below throws on a string shorter than 20 bytes.
            CHILD_ASSERT(wire.size() == c.wire_len);
            EXPECT_EQ(wire.substr(0, 20),
                      header(static_cast<int32_t>(c.wire_len), msg_id, IPC_ID_UPGRADER, 30, -4));
            EXPECT_EQ(wire.substr(20), data.substr(0, c.wire_len - 20));
        }
        // Too much data has a result of its own, 1 and not -1, and is refused before anything
        // reaches the receiver.
        EXPECT_EQ(ipc_send(IPC_ID_UI, 1, 0, 0, data.data(), 4097), 1);
        EXPECT_FALSE(ipctest::pending(server));
        // A marker for the parent: once this line is captured, the lines logged before it can be
        // compared as a complete list.
        log_error("end of test");
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("end of test"));
    // The exact list also shows that the five accepted sends logged no error. The text is compared
    // with its newline where the logged message has one.
    EXPECT_EQ(error_lines(),
              (std::vector<std::string>{"data len 4097 is larger than 4096\n", "end of test"}))
        << sb.syslog_dump();
}

// Covers three ways to get -1: no own id yet, no listener for the receiver's id, and an own id
// forgotten by ipc_unregister. None of them may log an error.
TEST_F(IpcTest, SendFailsSilentlyWithoutOwnIdOrReceiver)
{
    sim::Outcome out = sb.run_fn([&] {
        (void)log_open("ipc_test", 7);
        const int server = ipctest::listen_raw(IPC_ID_UI);
        EXPECT_GE(server, 0);
        EXPECT_EQ(ipc_send(IPC_ID_UI, 1, 2, 3, nullptr, 0), -1) << "before ipc_set_own_id";
        EXPECT_FALSE(ipctest::pending(server));

        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        EXPECT_EQ(ipc_send(IPC_ID_UI + 1, 1, 2, 3, nullptr, 0), -1) << "no listener";

        // Registering and unregistering concerns the upgrader's id, while the raw listener for
        // IPC_ID_UI stays open throughout. The -1 that follows therefore comes from the lost own
        // id, not from a missing receiver.
        EXPECT_EQ(ipc_register(collect, nullptr), 0);
        EXPECT_EQ(ipc_unregister(), 0);
        EXPECT_EQ(ipc_send(IPC_ID_UI, 1, 2, 3, nullptr, 0), -1) << "after ipc_unregister";
        EXPECT_FALSE(ipctest::pending(server));
        log_error("end of test");
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("end of test"));
    EXPECT_EQ(error_lines(), std::vector<std::string>{"end of test"}) << sb.syslog_dump();
}

TEST_F(IpcTest, SendSurvivesAReceiverThatHangsUpAtOnce)
{
    // A receiver that closes each connection as soon as it has it: some
    // sends then write to a closed peer, which must cost them -1, not the
    // sender's life by SIGPIPE.
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        const int server = ipctest::listen_raw(IPC_ID_UI);
        CHILD_ASSERT(server >= 0);
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            // stop is looked at only between two accepts, and accept blocks, so setting the flag
            // alone does not end this thread.
            while (!stop) {
                int conn = accept(server, nullptr, nullptr);
                if (conn >= 0)
                    close(conn);
            }
        });
        // Whether the close comes before or after the write is a race, so both results are right
        // and many rounds are needed to meet both orders.
        for (int i = 0; i < 5000; ++i) {
            int rc = ipc_send(IPC_ID_UI, 1, 0, 0, nullptr, 0);
            EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        }
        // Set before the last send. The other way round, the receiver could take that connection,
        // still see false and block in accept again, and join() would never return.
        stop = true;
        (void)ipc_send(IPC_ID_UI, 1, 0, 0, nullptr, 0);  // wakes the receiver
        receiver.join();
        return child_result();
    });
    // A child killed by SIGPIPE has no exit status 0, so this is where a lost signal guard shows.
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

// Records system calls of the calling thread (and of the threads it starts
// afterwards), in order, through a seccomp user-notification filter that
// lets each call proceed.
class SyscallRecorder
{
public:
    // path and cloexec keep their defaults for calls other than connect.
    struct Call {
        std::chrono::steady_clock::time_point at;  // when the call was made
        std::string path;  // connect: the Unix-socket path it connects to
        bool cloexec = false;  // connect: whether its socket is close-on-exec
    };

    // False when the kernel (or an emulator) offers no user notification.
    bool start(std::vector<long> nrs, size_t expected)
    {
        std::vector<seccomptest::Rule> rules;
        for (long nr : nrs)
            rules.push_back({nr, {}});
        // From here on the listed calls of this thread stop until serve() answers them.
        notify_fd_ = seccomptest::notify_calls(rules);
        if (notify_fd_ < 0)
            return false;
        // Started before the caller goes on: the sanitizers' checks at a
        // thread's start need descriptors that a test may then use up.
        std::promise<void> running;
        // Lets start() wait until the new thread is running.
        std::future<void> started = running.get_future();
        done_ = done_promise_.get_future();
        // The thread inherits the filter, so it must not make a recorded call itself: it would
        // wait for its own answer. It alone writes calls_, and done_ is set after the last write,
        // so wait_calls() can read the vector without a mutex.
        thread_ = std::thread([this, expected, &running] {
            running.set_value();
            serve(expected);
            // The thread ends only when the test is done with the calls: the
            // sanitizers' checks at its end need descriptors too.
            done_promise_.set_value();
            release_.get_future().wait();
        });
        started.wait();
        return true;
    }
    // Waits for the expected calls (at most 20 s without one); the calls
    // after them wait until finish().
    std::vector<Call> wait_calls()
    {
        // Not joinable means that start() failed or finish() has already run. After a failed
        // start() done_ has no state to wait on, and the result is an empty list.
        if (thread_.joinable())
            done_.wait();
        return calls_;
    }
    // wait_calls(), then ends the recording: from then on the recorded calls
    // fail with ENOSYS.
    std::vector<Call> finish()
    {
        // The calls are collected before the thread is released, so finish() also works without an
        // earlier wait_calls().
        std::vector<Call> calls = wait_calls();
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
        // The filter cannot be removed from the process, and without this descriptor nobody
        // answers it. Calls still waiting for an answer are released with the same error.
        if (notify_fd_ >= 0)
            close(notify_fd_);
        // With the thread joined and the descriptor at -1, a second finish() just returns the same
        // calls.
        notify_fd_ = -1;
        return calls;
    }

private:
    void serve(size_t expected)
    {
        // Ends after the expected number of calls or when one fails to come. The 20 s start anew
        // with each poll, so they limit the gap between calls and not the whole recording.
        while (calls_.size() < expected) {
            struct pollfd p = {notify_fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1)
                return;
            struct seccomp_notif req;
            // The kernel refuses a request buffer that is not zeroed.
            memset(&req, 0, sizeof(req));
            if (ioctl(notify_fd_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                // ENOENT means that the caller was interrupted or gone before its notification was
                // fetched. There is nothing to answer, so the next one is awaited.
                if (errno == EINTR || errno == ENOENT)
                    continue;
                return;
            }
            Call call;
            call.at = std::chrono::steady_clock::now();
            // Must happen before the answer is sent: until then the caller is held inside connect,
            // and its address and descriptor stay as they were passed.
            if (req.data.nr == SYS_connect) {
                // The caller is this very process: its address and its
                // descriptor can be looked at directly.
                const auto *addr = reinterpret_cast<const sockaddr_un *>(req.data.args[1]);
                call.path = addr->sun_path;
                call.cloexec = testutil::is_cloexec(static_cast<int>(req.data.args[0]));
            }
            // Recorded before the answer, so a call is in the list by the time its caller goes on.
            calls_.push_back(call);
            struct seccomp_notif_resp resp;
            memset(&resp, 0, sizeof(resp));
            // The id ties the answer to the waiting call. With the continue flag the kernel
            // carries out the original call, and val and error have to stay 0, as memset left
            // them.
            resp.id = req.id;
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            (void)ioctl(notify_fd_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
    }

    // -1 while nothing is being recorded.
    int notify_fd_ = -1;
    std::thread thread_;
    std::vector<Call> calls_;
    std::promise<void> done_promise_;
    std::shared_future<void> done_;
    std::promise<void> release_;
};

// Exit status of a child that could not use seccomp. It differs from the 0 and 1 of
// child_result(), so the parent can report a skip instead of a failure.
constexpr int kNoOrderCheck = 77;

TEST_F(IpcTest, BroadcastReachesIdsOneToTenInOrder)
{
    // The gaps lie between listening ids, so a broadcast that stopped at the first failed connect
    // would miss ids 4 to 10.
    const std::vector<int> listening = {1, 2, 4, 5, 6, 8, 10};  // 3, 7 and 9 have no listener
    sim::Outcome out = sb.run_fn([&] {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        // Eleven slots let an id be its own index; slot 0 is unused and -1 marks an id without a
        // listener.
        std::vector<int> servers(11, -1);
        for (int id : listening) {
            servers[id] = ipctest::listen_raw(id);
            EXPECT_GE(servers[id], 0) << "id " << id;
        }

        SyscallRecorder recorder;
        // Ten covers one connect per id, including the three that fail. An eleventh would be held
        // until finish(), which runs only after ipc_broadcast has returned.
        const bool recording = recorder.start({SYS_connect}, 10);
        EXPECT_EQ(ipc_broadcast(4, 2, 0, nullptr, 0), 0);
        std::vector<SyscallRecorder::Call> calls = recorder.finish();

        // Delivery is checked whether or not the recorder could start. Each listener must hold
        // exactly one message, with the sender's id in its header.
        for (int id = 1; id <= 10; ++id) {
            std::string wire;
            if (servers[id] < 0)
                continue;
            EXPECT_TRUE(ipctest::take_message(servers[id], &wire)) << "id " << id;
            EXPECT_EQ(wire, header(20, 4, IPC_ID_UPGRADER, 2, 0)) << "id " << id;
            EXPECT_FALSE(ipctest::pending(servers[id])) << "id " << id;
        }
        // A failed delivery check outranks the skip, so it still reaches the parent as 1.
        if (!recording)
            return ::testing::Test::HasFailure() ? 1 : kNoOrderCheck;
        std::vector<std::string> expected;
        // A socket file is named after the id in decimal: /var/ipc/1 up to /var/ipc/10.
        for (int id = 1; id <= 10; ++id)
            expected.push_back("/var/ipc/" + std::to_string(id));
        std::vector<std::string> order;
        for (const SyscallRecorder::Call &c : calls) {
            order.push_back(c.path);
            EXPECT_TRUE(c.cloexec) << c.path << ": a child started meanwhile would inherit it";
        }
        EXPECT_EQ(order, expected);
        return child_result();
    });
    if (out.exited(kNoOrderCheck))
        GTEST_SKIP() << "no seccomp user notification here: the order was not checked";
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

// Four bad connections come first and three good ones after them, so the good ones arrive only if
// the reader carries on after each kind of error.
TEST_F(IpcTest, ReaderDropsBadConnectionsAndDeliversGoodOnes)
{
    // Only compared, never followed: the library has to hand the word back unchanged.
    void *const word = reinterpret_cast<void *>(0x5eed);
    // Runs from 255 down to 5 and starts over every 251 bytes. That does not line up with
    // power-of-two blocks: byte 0 is 255 but byte 256 is 250, so a misplaced block shows.
    std::string full_data(4096, '\0');
    for (size_t i = 0; i < full_data.size(); ++i)
        full_data[i] = static_cast<char>(255 - i % 251);
    // An 8-byte message: only len and msg_id arrive.
    const std::string short_msg = header(8, 9, 0, 0, 0).substr(0, 8);
    const std::string msg_a = header(20, 0x42, 7, 1, 2);
    const std::string msg_full = header(4116, 0x43, 7, -1, -2) + full_data;

    sim::Outcome out = sb.run_fn([&] {
        (void)log_open("ipc_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        EXPECT_EQ(ipc_register(collect, word), 0);
        // 5 is too short to be accepted, while 8 is accepted below. 4117 is one more than the
        // largest message, 20 + 4096. Both are refused on the length word alone, as nothing
        // follows it.
        const int len5 = 5, len4117 = 4117, len100 = 100;
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER,
                                      std::string(reinterpret_cast<const char *>(&len5), 4)));
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER,
                                      std::string(reinterpret_cast<const char *>(&len4117), 4)));
        // Closes without even a length word, which the reader logs as a read of 0 bytes.
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER, ""));
        // Announces 100 bytes in all. After the 4-byte length word 96 are due but only 56 come,
        // which gives the two numbers in the log line.
        EXPECT_TRUE(ipctest::send_raw(
            IPC_ID_UPGRADER,
            std::string(reinterpret_cast<const char *>(&len100), 4) + std::string(56, 'x')));
        // Two messages on one connection: only the first one counts.
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER, msg_a + msg_a));
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER, short_msg));
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER, msg_full));
        // Connections are handled in the order they came, so the third delivery means that the bad
        // ones before it are done with.
        EXPECT_TRUE(wait_deliveries(3));
        (void)ipc_unregister();

        std::lock_guard<std::mutex> lock(g_inbox.mu);
        EXPECT_EQ(g_inbox.got.size(), 3u);
        for (const Delivery &d : g_inbox.got) {
            EXPECT_EQ(d.word, word);
            EXPECT_EQ(d.thread_name, "IPCread_thread");
        }
        // The size check above does not stop the test, so the indexes need a guard of their own.
        if (g_inbox.got.size() == 3) {
            EXPECT_EQ(g_inbox.got[0].bytes, msg_a);
            EXPECT_EQ(g_inbox.got[1].bytes, short_msg);
            // Header fields beyond len read as 0.
            EXPECT_EQ(std::vector<int32_t>(g_inbox.got[1].fields, g_inbox.got[1].fields + 5),
                      (std::vector<int32_t>{8, 9, 0, 0, 0}));
            EXPECT_EQ(g_inbox.got[2].bytes, msg_full);
        }
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();

    const char *expected[] = {
        "msg len failed: msg_len = 5",
        "msg len failed: msg_len = 4117",
        "read len failed: read_len = 0",
        "msg_len != read_len: msg_len = 96, read_len = 56",
    };
    int previous = -1;
    for (const char *text : expected) {
        ASSERT_TRUE(sb.wait_for_log(text)) << text << "\n" << sb.syslog_dump();
        int at = find_line(text, 3);
        EXPECT_GT(at, previous) << text << "\n" << sb.syslog_dump();
        previous = at;
    }
    // No fifth error: neither the second message on one connection nor the stop of the reader logs
    // one.
    EXPECT_EQ(error_lines().size(), 4u) << sb.syslog_dump();
}

// The header's sender_id is the sender's word; the kernel's is its uid and
// pid. A listener told to take only some users' messages drops the others
// before it reads them.
TEST_F(IpcTest, SenderIsTheKernelsWordAndOnlyAllowedUsersGetIn)
{
    // Only root can switch a child to uid 1000, and the second round expects this process itself
    // to have uid 0.
    ASSERT_EQ(geteuid(), 0u) << "a sender of another user (uid 1000) needs root";
    // Names the upgrader as its sender, although uid 1000 sends it: the header alone cannot tell
    // the two messages' origins apart.
    const std::string forged = header(20, 0x360001, IPC_ID_UPGRADER, 55, 3);
    const std::string own = header(20, 0x360002, IPC_ID_UPGRADER, 30, 0);
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)log_open("ipc_test", 7);
        IpcSender none{};
        EXPECT_EQ(ipc_message_sender(&none), -1) << "outside a callback";
        uint32_t too_many[IPC_ALLOWED_UIDS_MAX + 1] = {};
        // One entry too many and a null list with a count are both refused. Neither call leaves a
        // restriction behind, as uid 1000 still gets through in the first round.
        EXPECT_EQ(ipc_set_allowed_uids(too_many, IPC_ALLOWED_UIDS_MAX + 1), -1);
        EXPECT_EQ(ipc_set_allowed_uids(nullptr, 1), -1);
        // Sends bytes as uid 1000 from a process of its own; its pid, or -1
        // when it could not become uid 1000. Whether the write got through
        // is not its answer: a listener that drops the sender closes the
        // connection unread, maybe before the write (EPIPE, no SIGPIPE).
        auto send_as_user = [](const std::string &bytes) -> pid_t {
            // A process of its own is needed, because the kernel reports the pid and uid of the
            // connecting process. The child leaves through _exit so that it does not run the exit
            // handlers it shares with the test.
            const pid_t pid = fork();
            if (pid == 0) {
                (void)signal(SIGPIPE, SIG_IGN);
                if (setresuid(1000, 1000, 1000) != 0)
                    _exit(1);
                (void)ipctest::send_raw(IPC_ID_UPGRADER, bytes);
                _exit(0);
            }
            int status = 0;
            (void)waitpid(pid, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
        };
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        CHILD_ASSERT(ipc_register(collect, nullptr) == 0);
        const pid_t user = send_as_user(forged);
        CHILD_ASSERT(user > 0);
        // Waited for hard, since got[0] and got[1] are used below without a size check.
        CHILD_ASSERT(wait_deliveries(1));
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER, own));
        CHILD_ASSERT(wait_deliveries(2));
        (void)ipc_unregister();
        {
            std::lock_guard<std::mutex> lock(g_inbox.mu);
            const Delivery &a = g_inbox.got[0], &b = g_inbox.got[1];
            EXPECT_TRUE(a.sender_known && b.sender_known);
            EXPECT_EQ(a.bytes, forged);
            EXPECT_EQ(a.sender.uid, 1000u);
            // The uid and pid come from the connection, so they match the forked process whatever
            // the header claims.
            EXPECT_EQ(a.sender.pid, user);
            EXPECT_EQ(b.sender.uid, 0u);
            EXPECT_EQ(b.sender.pid, getpid());
            // wait_deliveries counts from the start of the list, so the second round needs it
            // empty to wait for 1 again.
            g_inbox.got.clear();
        }

        const uint32_t root = 0;
        // Second round: now only uid 0 may send. The own id has to be set again after this,
        // because ipc_unregister forgot it.
        EXPECT_EQ(ipc_set_allowed_uids(&root, 1), 0);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        CHILD_ASSERT(ipc_register(collect, nullptr) == 0);
        const pid_t dropped = send_as_user(forged);
        CHILD_ASSERT(dropped > 0);
        EXPECT_TRUE(ipctest::send_raw(IPC_ID_UPGRADER, own));
        // The user's message was queued first, so once root's has arrived the other has already
        // been dealt with, and a count of 1 proves that it was dropped.
        CHILD_ASSERT(wait_deliveries(1));
        (void)ipc_unregister();
        std::lock_guard<std::mutex> lock(g_inbox.mu);
        EXPECT_EQ(g_inbox.got.size(), 1u);
        EXPECT_EQ(g_inbox.got[0].bytes, own);
        // The parent cannot know the pid of a process that its child started, so the log carries
        // it over.
        log_error("dropped pid %d", static_cast<int>(dropped));
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("dropped pid")) << sb.syslog_dump();
    const std::vector<std::string> errors = error_lines();
    ASSERT_EQ(errors.size(), 2u) << sb.syslog_dump();
    // Cuts the number out of the child's line to build the expected text of the reader's line,
    // which was logged earlier and is errors[0].
    const std::string pid = errors[1].substr(strlen("dropped pid "));
    EXPECT_EQ(errors[0], "message from uid 1000 (pid " + pid + ") dropped: not an allowed sender");
}

// Without an own id there is no socket name to listen on, so registering fails, logs one error and
// leaves no file for id 0.
TEST_F(IpcTest, RegisterNeedsAnOwnId)
{
    sim::Outcome out = sb.run_fn([&] {
        (void)log_open("ipc_test", 7);
        EXPECT_EQ(ipc_register(collect, nullptr), -1);
        struct stat st {
        };
        EXPECT_NE(stat("/var/ipc/0", &st), 0);
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("registe ipc failed"));
    EXPECT_EQ(error_lines(), std::vector<std::string>{"registe ipc failed"}) << sb.syslog_dump();
}

TEST_F(IpcTest, RegisterMakesTheSocketDirectoryAndAnOpenSocket)
{
    // Shows that the directory found later was made by ipc_register.
    ASSERT_FALSE(sb.exists("/var/ipc"));
    sim::Outcome out = sb.run_fn([&] {
        (void)log_open("ipc_test", 7);
        libipc_print_version();
        (void)ipc_set_own_id(IPC_ID_UI);
        EXPECT_EQ(ipc_register(collect, nullptr), 0);
        struct stat st {
        };
        EXPECT_EQ(stat("/var/ipc/210", &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask keeps the permission bits and drops the file type. Linux asks for write
        // permission on the socket file to connect, so 0777 lets processes of other users in.
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(ipc_unregister(), 0);
        EXPECT_EQ(stat("/var/ipc/210", &st), 0) << "the socket file stays";
        // Refused, not "no such file": the file is still there but has no listener behind it.
        EXPECT_EQ(ipctest::connect_error(IPC_ID_UI), ECONNREFUSED) << "nobody listens any more";

        // A new registration for the same id replaces the old socket file.
        (void)ipc_set_own_id(IPC_ID_UI);
        // bind() fails with EADDRINUSE on a path that exists, so this succeeds only because the
        // old file is removed first.
        EXPECT_EQ(ipc_register(collect, nullptr), 0);
        // The process sends to itself, so its own id appears as the sender in the expected header.
        EXPECT_EQ(ipc_send(IPC_ID_UI, 5, 6, 7, nullptr, 0), 0);
        EXPECT_TRUE(wait_deliveries(1));
        (void)ipc_unregister();
        std::lock_guard<std::mutex> lock(g_inbox.mu);
        if (!g_inbox.got.empty()) {
            EXPECT_EQ(g_inbox.got[0].bytes, header(20, 5, IPC_ID_UI, 6, 7));
        }
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("leave thread"));
    // Level 6 is info and 7 is debug, so these lines are not among error_lines().
    EXPECT_GE(find_line("Init libipc, Version 1.0.0.24, Build at ", 6), 0) << sb.syslog_dump();
    EXPECT_GE(find_line("ipc create thread sucess\n", 7), 0) << sb.syslog_dump();
    EXPECT_GE(find_line("This is ipc thread, thread id is ", 7), 0) << sb.syslog_dump();
    EXPECT_TRUE(error_lines().empty()) << sb.syslog_dump();
}

// Sets the stop flag from the callback: the reader's loop then ends before
// it takes another connection.
void collect_and_stop(IpcMsg *msg, void *word)
{
    (void)ipc_set_stop(1);
    // Comes after the flag is set: collect() wakes the test, which then reads ipc_get_stop() and
    // must find 1.
    collect(msg, word);
}

TEST_F(IpcTest, StopFlagEndsTheReaderLoop)
{
    sim::Outcome out = sb.run_fn([&] {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        EXPECT_EQ(ipc_get_stop(), 0);
        EXPECT_EQ(ipc_register(collect_and_stop, nullptr), 0);
        EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 1, 0, 0, nullptr, 0), 0);
        EXPECT_TRUE(wait_deliveries(1));
        EXPECT_EQ(ipc_get_stop(), 1);
        // The listening socket outlives the reader's loop, so the connection goes into its backlog
        // and the send still succeeds.
        EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 2, 0, 0, nullptr, 0), 0) << "queued, never read";
        EXPECT_EQ(ipc_unregister(), 0);

        // A reader started with the flag set ends at once.
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        // The flag survives both ipc_unregister and the new registration, so this reader stops
        // before it takes message 3.
        EXPECT_EQ(ipc_register(collect, nullptr), 0);
        EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 3, 0, 0, nullptr, 0), 0) << "queued, never read";
        EXPECT_EQ(ipc_unregister(), 0);

        std::lock_guard<std::mutex> lock(g_inbox.mu);
        // Only message 1 was delivered; messages 2 and 3 went away with their listening sockets.
        EXPECT_EQ(g_inbox.got.size(), 1u);
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(IpcTest, ASilentPeerIsDroppedAtItsDeadline)
{
    // Peers that connect and then send nothing more while holding the
    // connection open: the messages behind them still arrive.
    const int32_t len100 = 100;
    // One peer stalls the read of the length word, the other the read of the rest: 96 bytes are
    // still due.
    const struct {
        const char *what;
        std::string bytes;
    } peers[] = {
        {"sends nothing", ""},
        {"sends only the length word", std::string(reinterpret_cast<const char *>(&len100), 4)},
    };
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)log_open("ipc_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        CHILD_ASSERT(ipc_register(collect, nullptr) == 0);
        size_t delivered = 0;
        for (const auto &peer : peers) {
            SCOPED_TRACE(peer.what);
            // Connected before the real message is sent, so it is ahead in the queue and the
            // reader has to give up on it first.
            const int silent = ipctest::connect_raw(IPC_ID_UPGRADER, peer.bytes);
            EXPECT_GE(silent, 0);
            EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 0x77, 1, 2, nullptr, 0), 0);
            // The wait of up to 20 s leaves ample room for the reader's limit of 1000 ms.
            EXPECT_TRUE(wait_deliveries(++delivered)) << "held up by the silent peer";
            if (silent >= 0)
                close(silent);
        }
        (void)ipc_unregister();
        log_error("end of test");
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("end of test"));
    const std::string dropped = "read timed out after 1000 ms, connection dropped";
    // One timeout per peer, with the same text for both stages of the read.
    EXPECT_EQ(error_lines(), (std::vector<std::string>{dropped, dropped, "end of test"}))
        << sb.syslog_dump();
}

TEST_F(IpcTest, AcceptOutOfDescriptorsBacksOff)
{
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)log_open("ipc_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        (void)mkdir("/var/ipc", 0755);
        // Which of the two calls the C library makes for accept depends on the platform, and
        // SYS_accept is not defined everywhere, so both are recorded where they exist.
        std::vector<long> accepts = {SYS_accept4};
#ifdef SYS_accept
        accepts.push_back(SYS_accept);
#endif
        SyscallRecorder recorder;
        // Has to start while descriptors are still to be had. Five calls give four pauses to
        // measure.
        if (!recorder.start(accepts, 5))
            return kNoOrderCheck;
        // Every descriptor the limit allows in use but two, which the
        // listening socket and the reader's wake descriptor take: each
        // accept of the reader then fails, and the waiting connection stays.
        // The limit leaves at least two numbers above the highest open
        // descriptor, whether or not there are free ones below it.
        const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Created before the descriptors run out; connecting it later takes no new one on this
        // side.
        CHILD_ASSERT(client >= 0);
        struct rlimit saved {};
        CHILD_ASSERT(getrlimit(RLIMIT_NOFILE, &saved) == 0);
        struct rlimit low = saved;
        // The limit is one above the highest usable number. With 9 as the highest open descriptor
        // it becomes 12, which leaves 10 and 11.
        low.rlim_cur = static_cast<rlim_t>(testutil::open_fds().back() + 3);
        CHILD_ASSERT(setrlimit(RLIMIT_NOFILE, &low) == 0);
        std::vector<int> fillers;
        // Each copy takes the lowest free number, so gaps below the highest descriptor are filled
        // too, until fcntl fails at the limit.
        for (int fd; (fd = fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;)
            fillers.push_back(fd);
        CHILD_ASSERT(fillers.size() >= 2);
        for (int i = 0; i < 2; ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        CHILD_ASSERT(ipc_register(collect, nullptr) == 0);
        const sockaddr_un addr = ipctest::address_of(IPC_ID_UPGRADER);
        // Succeeds although the reader cannot accept: the kernel completes the connection in the
        // listener's backlog.
        EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
        // The fillers stay open until five accepts have been seen, so each of these meets a full
        // descriptor table.
        const std::vector<SyscallRecorder::Call> calls = recorder.wait_calls();
        for (int fd : fillers)
            close(fd);
        (void)setrlimit(RLIMIT_NOFILE, &saved);
        (void)recorder.finish();
        (void)ipc_unregister();
        close(client);

        // With fewer calls the loop below would pass without having checked all four pauses.
        CHILD_ASSERT(calls.size() == 5);
        // Each call follows a failed one after a pause. The times are those
        // at which the recorder saw the calls, a little later than made: half
        // the shortest pause is the bound, far above the microseconds
        // between calls without one.
        for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_GE(calls[i].at - calls[i - 1].at,
                      std::chrono::microseconds(IPC_ACCEPT_BACKOFF_MIN_MS * 500))
                << "accept " << i << " came at once after a failed one";
        return child_result();
    });
    if (out.exited(kNoOrderCheck))
        GTEST_SKIP() << "no seccomp user notification here";
    EXPECT_TRUE(out.exited(0)) << out.describe();
    EXPECT_TRUE(sb.wait_for_log("accept failed: Too many open files")) << sb.syslog_dump();
}

TEST_F(IpcTest, UnregisterReleasesTheConnectionBeingRead)
{
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)log_open("ipc_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        // The reference for the comparison at the end, taken before the library opens anything for
        // the registration.
        const std::vector<int> before = testutil::open_fds();
        CHILD_ASSERT(ipc_register(collect, nullptr) == 0);
        // A message announced and never sent: the reader waits for the rest.
        const int32_t len100 = 100;
        const int client = ipctest::connect_raw(
            IPC_ID_UPGRADER, std::string(reinterpret_cast<const char *>(&len100), 4));
        CHILD_ASSERT(client >= 0);
        // The listening socket, the reader's wake descriptor, the client and
        // the connection the reader took.
        CHILD_ASSERT(testutil::wait_until(
            [&] { return testutil::open_fds().size() == before.size() + 4; }));
        for (int fd : testutil::open_fds()) {
            if (std::find(before.begin(), before.end(), fd) == before.end()) {
                EXPECT_TRUE(testutil::is_cloexec(fd)) << "descriptor " << fd;
            }
        }

        // The reader is in the middle of a message at this point. The listener, the wake
        // descriptor and the accepted connection must be closed by the time this returns, because
        // the comparison follows at once.
        EXPECT_EQ(ipc_unregister(), 0);
        // The client end belongs to the test, so it is closed here and does not spoil the
        // comparison.
        close(client);
        EXPECT_EQ(testutil::open_fds(), before);
        return child_result();
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(IpcTest, AReceiverThatNeverAcceptsMakesSendsFailAtOnce)
{
    sim::Outcome out = sb.run_fn(
        [&]() -> int {
            (void)log_open("ipc_test", 7);
            (void)ipc_set_own_id(IPC_ID_UPGRADER);
            // Listens but never accepts, so each successful send uses up a place in the backlog
            // for good.
            const int server = ipctest::listen_raw(IPC_ID_UI);
            CHILD_ASSERT(server >= 0);
            std::vector<int> results;
            for (int i = 0; i < 200; ++i)
                results.push_back(ipc_send(IPC_ID_UI, 1, i, 0, nullptr, 0));
            const long written = std::count(results.begin(), results.end(), 0);
            EXPECT_GE(written, 1);
            // Linux queues one connection more than the backlog given to listen().
            EXPECT_LE(written, IPC_LISTEN_BACKLOG + 1) << "no more than the backlog holds";
            // Together with the count of zeros this makes 200, so no send returned anything else.
            EXPECT_EQ(std::count(results.begin(), results.end(), -1), 200 - written);
            EXPECT_EQ(results.back(), -1);
            log_error("end of test");
            return child_result();
        },
        60);
    EXPECT_TRUE(out.exited(0)) << out.describe() << ": a send blocked on the full backlog";
    ASSERT_TRUE(sb.wait_for_log("end of test"));
    EXPECT_EQ(error_lines(), std::vector<std::string>{"end of test"}) << sb.syslog_dump();
}

// The callback waits in a cancellation point until it is cancelled.
std::atomic<bool> g_waiting{false};
// Never returns by itself; pause() is where the cancellation takes effect.
void wait_forever(IpcMsg *, void *)
{
    // Set before waiting, so the test unregisters only once the callback is really running.
    g_waiting = true;
    // pause() returns after a handled signal, hence the loop.
    for (;;)
        pause();
}

TEST_F(IpcTest, UnregisterCancelsACallbackThatWaits)
{
    sim::Outcome out = sb.run_fn(
        [&]() -> int {
            (void)ipc_set_own_id(IPC_ID_UPGRADER);
            const std::vector<int> before = testutil::open_fds();
            CHILD_ASSERT(ipc_register(wait_forever, nullptr) == 0);
            EXPECT_EQ(ipc_send(IPC_ID_UPGRADER, 1, 0, 0, nullptr, 0), 0);
            // Without this wait the reader might be cancelled before it ever reached the callback,
            // and the case would not be tested.
            CHILD_ASSERT(testutil::wait_until([] { return g_waiting.load(); }));
            EXPECT_EQ(ipc_unregister(), 0);
            // The callback never returned, yet the connection its message came on must be closed
            // as well.
            EXPECT_EQ(testutil::open_fds(), before);
            return child_result();
        },
        30);
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(IpcTest, RegisterWithoutAWakeDescriptorLeavesNothingBehind)
{
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)log_open("ipc_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        (void)mkdir("/var/ipc", 0755);
        // The failed registration must bring the descriptors back to exactly this list.
        const std::vector<int> before = testutil::open_fds();
        // Makes the creation of the reader's wake descriptor fail as if the process had run out of
        // descriptors, while the other calls still work.
        if (!seccomptest::fail_calls({{SYS_eventfd2, {}}}, EMFILE))
            return kNoOrderCheck;
        EXPECT_EQ(ipc_register(collect, nullptr), -1);
        EXPECT_EQ(testutil::open_fds(), before);
        struct stat st {};
        // Unlike ipc_unregister, which leaves the socket file in place, a registration that fails
        // has to remove it. 65 is the upgrader's id.
        EXPECT_NE(stat("/var/ipc/65", &st), 0) << "the socket file stays";
        log_error("end of test");
        return child_result();
    });
    if (out.exited(kNoOrderCheck))
        GTEST_SKIP() << "no seccomp filters here";
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("end of test"));
    // The failure is logged once, with the text for EMFILE that the filter returned.
    EXPECT_EQ(error_lines(),
              (std::vector<std::string>{"eventfd failed: Too many open files", "end of test"}))
        << sb.syslog_dump();
}

}  // namespace
