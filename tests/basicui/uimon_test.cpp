// uimon, the stand-in UI process: its texts and records, and the tool itself
// receiving what CBasicUI sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "basicui/basic_ui.h"
#include "ipc/ipc.h"
#include "ipc/raw_socket.h"
#include "sim/device.h"
#include "sim/sandbox.h"
#include "tools/uimon/uimon_format.h"

namespace
{

using ipctest::header;

// A message as the reader hands it over: len bytes in a full-size buffer.
IpcMsg make_msg(int32_t len, int32_t msg_id, int32_t sender_id, int32_t param1, int32_t param2,
                const std::string &data = "")
{
    // The caller keeps len in step with data, since nothing here derives one from the other: five
    // 4-byte header fields make 20, so "abc" goes with len 23. The copy has no bounds check, so
    // data must fit msg.data. A len below 20 still leaves all the fields filled in; the formatter
    // has to go by len to know which ones count as received.
    IpcMsg msg;
    memset(&msg, 0, sizeof(msg));
    msg.len = len;
    msg.msg_id = msg_id;
    msg.sender_id = sender_id;
    msg.param1 = param1;
    msg.param2 = param2;
    memcpy(msg.data, data.data(), data.size());
    return msg;
}

// IDs inside the range of known codes can still be unnamed: -75 and -101 must give the fallback
// text instead of a neighbour's meaning. 0 and -1 are failure IDs with meanings of their own.
TEST(UimonFormat, FailureMeanings)
{
    const std::pair<int, const char *> cases[] = {
        {-190, "watchdog time not set to 0"},
        {-192, "stopping the applications failed"},
        {-199, "ROM file missing, or image buffer state failed"},
        {-198, "attaching the shared image buffer failed"},
        {-193, "the upgrader tool could not be started"},
        {0, "ROM file not opened or mapped, or flashing failed"},
        {-1, "package verification failed"},
        {-100, "UPD_MSG_ARG_ADDR_ERR"},
        {-86, "UPD_MSG_ROM_VERSION_SAME"},
        {-83, "UPD_MSG_MTD_OPEN_ERR"},
        {-81, "UPD_MSG_FLASH_WRITE_ERR"},
        {-71, "UPD_MSG_MODEL_VERSION_ERR"},
        {-75, "unknown failure"},
        {-101, "unknown failure"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(uimon::failure_meaning(c.first), c.second) << c.first;
}

TEST(UimonFormat, StatesAndProgressBar)
{
    // State 0 has no name, so the names start at 1.
    EXPECT_EQ(uimon::state_name(1), "UPGRADE_STATE_CHECK_FAILED");
    EXPECT_EQ(uimon::state_name(2), "UPGRADE_STATE_UPGRADING");
    EXPECT_EQ(uimon::state_name(3), "UPGRADE_STATE_KILLAPPS_FAILED");
    EXPECT_EQ(uimon::state_name(0), "unknown state");
    // The second argument is the bar's width in cells: 30% of 10 cells fills 3. The number is
    // padded to three columns. Out of range, the bar is clamped to empty or full while the number
    // is printed as it came, as with -5 and 150.
    EXPECT_EQ(uimon::progress_bar(30, 10), "[###.......]  30%");
    EXPECT_EQ(uimon::progress_bar(100, 4), "[####] 100%");
    EXPECT_EQ(uimon::progress_bar(-5, 4), "[....]  -5%");
    EXPECT_EQ(uimon::progress_bar(150, 4), "[####] 150%");
}

// The text depends on the receiver as well as the message: the upgrade state message is decoded
// for service ids 3 and 1, but the same message to 210 falls back to the generic line. There the
// data count is len less the 20 header bytes, so len 23 gives 3. A param1 that len does not cover
// is shown as "?" even though the buffer holds 0.
TEST(UimonFormat, Descriptions)
{
    struct Case {
        IpcMsg msg;
        int receiver;
        const char *text;
    };
    const Case cases[] = {
        {make_msg(20, UI_MSG_PROGRESS, 65, 30, 0), 210, "progress 30%"},
        {make_msg(20, UI_MSG_FAILED, 65, -190, 3), 210,
         "upgrade failed: ID -190 (watchdog time not set to 0), countdown 3"},
        {make_msg(20, UI_MSG_FAILED, 65, -86, 0), 210,
         "upgrade failed: ID -86 (UPD_MSG_ROM_VERSION_SAME), countdown 0"},
        {make_msg(20, UI_MSG_DOWNLOAD_INFO, 65, 0, 0), 210, "download info"},
        {make_msg(20, UI_MSG_DOWNLOAD_FAILED, 65, 0, 0), 210, "download failed"},
        {make_msg(20, UI_MSG_DOWNLOAD_OK, 65, 0, 0), 210, "download successful"},
        {make_msg(20, uimon::IPC_MSG_UPGRADE_STATE, 65, 2, 0), 3,
         "state 2 UPGRADE_STATE_UPGRADING"},
        {make_msg(20, uimon::IPC_MSG_UPGRADE_STATE, 65, 9, 0), 1, "state 9 unknown state"},
        {make_msg(20, uimon::IPC_MSG_UPGRADE_STATE, 65, 2, 0), 210,
         "message 0x4 from 65 to 210: param1 2, param2 0, 0 data bytes"},
        {make_msg(23, 0x360009, 65, 1, -1, "abc"), 210,
         "message 0x360009 from 65 to 210: param1 1, param2 -1, 3 data bytes"},
        // Only len and msg_id arrived.
        {make_msg(8, UI_MSG_PROGRESS, 0, 0, 0), 210, "progress ?%"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(uimon::describe(c.msg, c.receiver), c.text);
}

TEST(UimonFormat, RecordLines)
{
    // The data bytes include values above 0x7F, which would come out wrong if the formatter
    // widened a signed char: 0xab has to become "ab". The msg_id is written in decimal, so 0x77
    // reads 119.
    std::string line = uimon::record_line(make_msg(23, 0x77, 65, 1, -2, "\x01\xab\xff"), 210, 12.5);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line,
              "{\"time\":12.5,\"receiver_id\":210,\"len\":23,\"msg_id\":119,\"sender_id\":65,"
              "\"param1\":1,\"param2\":-2,\"data\":\"01abff\"}\n");

    // With len 8 just len and msg_id arrived. The other header fields are written as null, which
    // keeps a field that did not arrive apart from one that arrived as 0.
    nlohmann::json rec = nlohmann::json::parse(uimon::record_line(make_msg(8, 9, 0, 0, 0), 4, 1.0));
    EXPECT_EQ(rec["len"], 8);
    EXPECT_EQ(rec["msg_id"], 9);
    EXPECT_TRUE(rec["sender_id"].is_null());
    EXPECT_TRUE(rec["param1"].is_null());
    EXPECT_TRUE(rec["param2"].is_null());
    EXPECT_EQ(rec["data"], "");

    // The kernel's word on the sender, and whether it is the upgrader's user.
    const IpcSender sender{42, 1000, 1000};
    // The sender fields and the foreign flag are added at the end when a sender is passed; the
    // calls above, without one, produce none of them. 0x360001 is 3538945 in decimal.
    EXPECT_EQ(uimon::record_line(make_msg(20, 0x360001, 65, 55, 3), 210, 2.0, &sender, true),
              "{\"time\":2.0,\"receiver_id\":210,\"len\":20,\"msg_id\":3538945,\"sender_id\":65,"
              "\"param1\":55,\"param2\":3,\"data\":\"\",\"sender_uid\":1000,\"sender_pid\":42,"
              "\"foreign\":true}\n");
    EXPECT_EQ(uimon::foreign_mark(sender), "[foreign: uid 1000 pid 42] ");
    // sim::parse_ui_record reads them back as devsim and the tests take them.
    const std::vector<sim::UiMessage> parsed = sim::parse_ui_record(
        uimon::record_line(make_msg(20, 0x360001, 65, 55, 3), 210, 2.0, &sender, true) +
        uimon::record_line(make_msg(20, 0x360002, 65, 30, 0), 210, 3.0));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_TRUE(parsed[0].foreign);
    EXPECT_EQ(parsed[0].sender_uid, 1000);
    EXPECT_EQ(parsed[0].sender_pid, 42);
    // The second record was written without a sender, so the reader must fill in its defaults: not
    // foreign, and uid -1, which cannot be mistaken for root's 0.
    EXPECT_FALSE(parsed[1].foreign);
    EXPECT_EQ(parsed[1].sender_uid, -1);
}

// Reads one JSON value per line. The newline that ends the last record adds no empty line, and
// empty text gives an empty list. A line cut short makes the parser throw, which fails the test.
std::vector<nlohmann::json> parse_lines(const std::string &text)
{
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(nlohmann::json::parse(line));
    return out;
}

// The bytes of a recorded message, rebuilt from its fields.
std::string wire_of(const nlohmann::json &rec)
{
    // Needs a record with its whole header: a null field, as written for a message shorter than 20
    // bytes, makes the conversion to a number throw.
    std::string wire =
        header(rec["len"], rec["msg_id"], rec["sender_id"], rec["param1"], rec["param2"]);
    const std::string hex = rec["data"];
    // Two hex digits make one byte, so "01ab00ff" gives four bytes, the zero among them. The bound
    // i + 1 < size keeps substr on whole pairs and also copes with an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        wire += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return wire;
}

// Gives each test its own sandbox with the built uimon installed in it, so sockets, record files
// and ready files do not carry over between tests. The tests start uimon, wait until it reports
// ready, send from a function run in the sandbox, and read the files after uimon has ended.
class UimonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the
        // sandbox and the tool being there.
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(std::string(UPGRADER_BIN_DIR) + "/uimon", "/app/bin/uimon"));
    }

    sim::Sandbox sb;
};

TEST_F(UimonTest, RecordsWhatCBasicUISendsByteForByte)
{
    // The explicit length is needed: built from the literal alone, the string would end at the
    // zero byte and hold two bytes instead of four.
    const std::string data = std::string("\x01\xab\x00\xff", 4);
    // The expected bytes, in the order of the calls below. Their number is also uimon's --count,
    // so a call added below without an entry here makes uimon end one message early, and an entry
    // without a call leaves it waiting.
    const std::vector<std::string> sent = {
        header(20, UI_MSG_PROGRESS, 65, 30, 0),     header(20, UI_MSG_FAILED, 65, -190, 3),
        header(20, UI_MSG_DOWNLOAD_INFO, 65, 0, 0), header(20, UI_MSG_DOWNLOAD_FAILED, 65, 0, 0),
        header(20, UI_MSG_DOWNLOAD_OK, 65, 0, 0),   header(24, 0x77, 65, 1, 2) + data,
    };
    int id = sb.start({"/app/bin/uimon", "--record", "/tmp/ui.jsonl", "--ready", "/tmp/uimon.ready",
                       "--quiet", "--count", std::to_string(sent.size())});
    ASSERT_GT(id, 0);
    // Sending has to wait for this file, since until uimon listens there is nobody to take the
    // messages.
    ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));

    sim::Outcome out = sb.run_fn([&] {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        CBasicUI ui;
        (void)ui.SetKillMode(7);  // no kill script
        (void)ui.SetUpgradingProgressBar(30);
        // The first argument does not appear in the message: the expected bytes carry -190 as
        // param1 and 3 as param2.
        ui.ShowUpgradingFailedInfoWithID(0, -190, 3);
        (void)ui.SetDownloadInfo();
        (void)ui.ShowDownLoadFailed();
        (void)ui.ShowDownLoadSuccessful();
        EXPECT_EQ(ipc_send(IPC_ID_UI, 0x77, 1, 2, data.data(), 4), 0);
        // The function's result reaches the test as an exit status, so a failed EXPECT inside it
        // is turned into 1 for the check on out.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    // uimon ends by itself after the counted messages; waiting for that before reading the file
    // means the records are complete.
    sim::Outcome ui_end = sb.wait(id, 30);
    EXPECT_TRUE(ui_end.exited(0)) << ui_end.describe();

    std::vector<nlohmann::json> records = parse_lines(sb.read_file("/tmp/ui.jsonl"));
    ASSERT_EQ(records.size(), sent.size()) << sb.read_file("/tmp/ui.jsonl");
    double last_time = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(records[i]["receiver_id"], IPC_ID_UI);
        EXPECT_EQ(wire_of(records[i]), sent[i]) << records[i].dump();
        // Two records may carry the same time, but time must not run backwards.
        EXPECT_GE(records[i]["time"].get<double>(), last_time);
        last_time = records[i]["time"];
    }
}

// The simulated flasher's progress comes in one burst: a uimon that is not
// scheduled for a while (stopped here) still records every message, since
// its UI socket's backlog holds more than the 64 of libipc.
TEST_F(UimonTest, RecordsABurstThatArrivesWhileItIsNotRunning)
{
    // Well above the 64 named above, so a socket with that smaller backlog could not hold the
    // burst. Each message carries its index as param1, 0 to 199.
    constexpr int kBurst = 200;
    int id = sb.start({"/app/bin/uimon", "--record", "/tmp/ui.jsonl", "--ready", "/tmp/uimon.ready",
                       "--quiet", "--count", std::to_string(kBurst)});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));
    // The stop comes after the ready file, when the socket already listens; stopped earlier, uimon
    // would have no backlog for the messages to wait in.
    ASSERT_TRUE(sb.signal(id, SIGSTOP));
    sim::Outcome out = sb.run_fn([&] {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        int sent = 0;
        for (int i = 0; i < kBurst; ++i)
            sent += ipc_send(IPC_ID_UI, UI_MSG_PROGRESS, i, 0, nullptr, 0) == 0 ? 1 : 0;
        return sent == kBurst ? 0 : 1;
    });
    // uimon is resumed before the senders' outcome is checked, so that it can go on and end even
    // when a send failed.
    ASSERT_TRUE(sb.signal(id, SIGCONT));
    EXPECT_TRUE(out.exited(0)) << "a send failed: " << out.describe();
    sim::Outcome ui_end = sb.wait(id, 30);
    EXPECT_TRUE(ui_end.exited(0)) << ui_end.describe();
    std::vector<nlohmann::json> records = parse_lines(sb.read_file("/tmp/ui.jsonl"));
    ASSERT_EQ(records.size(), static_cast<size_t>(kBurst));
    EXPECT_EQ(records.back()["param1"], kBurst - 1);
}

// The count of 12 is ten copies of the broadcast state message, one for each service id, plus the
// two messages to the UI. Were one lost, uimon would not reach its count and the wait below would
// fail.
TEST_F(UimonTest, ShowsPlainLinesAndListensForTheServices)
{
    // stdout is a file here, not a terminal: plain lines without --plain.
    int id = sb.start(
        {"/bin/sh", "-c", "exec /app/bin/uimon --services --syslog --count 12 > /tmp/out.txt"});
    ASSERT_GT(id, 0);
    // This run has no ready file: --syslog makes uimon report in the log, and the test waits for
    // that line instead.
    ASSERT_TRUE(sb.wait_for_log("uimon ready")) << sb.syslog_dump();

    sim::Outcome out = sb.run_fn([&] {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        (void)ipc_broadcast(uimon::IPC_MSG_UPGRADE_STATE, 2, 0, nullptr, 0);
        CBasicUI ui;
        (void)ui.SetKillMode(7);
        (void)ui.SetUpgradingProgressBar(55);
        ui.ShowUpgradingFailedInfoWithID(0, -86, 1);
        return 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    sim::Outcome ui_end = sb.wait(id, 30);
    EXPECT_TRUE(ui_end.exited(0)) << ui_end.describe();

    // The UI lines keep their order; the state line (shown once for the ten
    // receivers) comes from another thread and may be anywhere.
    std::string text = sb.read_file("/tmp/out.txt");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> ui_lines;
    int state_lines = 0;
    // Anything that is not the exact state line is kept as a UI line, so unexpected output also
    // breaks the comparison below.
    for (const std::string &l : lines) {
        if (l == "[id 1] state 2 UPGRADE_STATE_UPGRADING")
            ++state_lines;
        else
            ui_lines.push_back(l);
    }
    EXPECT_EQ(state_lines, 1) << text;
    EXPECT_EQ(ui_lines, (std::vector<std::string>{
                            "progress 55%",
                            "upgrade failed: ID -86 (UPD_MSG_ROM_VERSION_SAME), countdown 1"}))
        << text;
    for (int service = 1; service <= 10; ++service)
        EXPECT_FALSE(sb.exists("/var/ipc/" + std::to_string(service))) << "removed at the end";
}

// Without --count uimon runs until the signal, and SIGTERM must still give exit status 0.
TEST_F(UimonTest, EndsCleanlyOnSigterm)
{
    int id =
        sb.start({"/app/bin/uimon", "--ready", "/tmp/uimon.ready", "--record", "/tmp/ui.jsonl"});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));
    // The ready file holds uimon's PID as seen inside the sandbox, hence inner_pid, and a newline.
    EXPECT_EQ(sb.read_file("/tmp/uimon.ready"), std::to_string(sb.inner_pid(id)) + "\n");
    ASSERT_TRUE(sb.signal(id, SIGTERM));
    sim::Outcome end = sb.wait(id, 30);
    EXPECT_TRUE(end.exited(0)) << end.describe();
    EXPECT_EQ(sb.read_file("/tmp/ui.jsonl"), "");
}

TEST_F(UimonTest, SaysWhereItListens)
{
    struct Case {
        const char *flags;
        const char *line;
    };
    const Case cases[] = {
        {"", "uimon: listening on /var/ipc/210 (IPC id 210)\n"},
        {"--services", "uimon: listening on /var/ipc/210 (IPC id 210) and /var/ipc/1 .. /var/ipc/10 "
                       "(the service ids)\n"},
        {"--quiet", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // The shell is there for the redirection; exec replaces it with uimon, so the SIGTERM
        // below reaches uimon itself and not a shell in front of it.
        int id = sb.start({"/bin/sh", "-c",
                           std::string("exec /app/bin/uimon --ready /tmp/uimon.ready ") + c.flags +
                               " 2>/tmp/err.txt"});
        ASSERT_GT(id, 0);
        ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));
        // Reading straight after the ready file appears relies on uimon printing this line before
        // it creates that file.
        EXPECT_EQ(sb.read_file("/tmp/err.txt"), c.line);
        ASSERT_TRUE(sb.signal(id, SIGTERM));
        EXPECT_TRUE(sb.wait(id, 30).exited(0));
        // The next round waits for the same path, and a file left over would end that wait before
        // the new uimon is ready.
        ASSERT_TRUE(sb.run({"/bin/rm", "/tmp/uimon.ready"}).exited(0));
    }
}

TEST_F(UimonTest, RefusesAnIdThatAnotherProcessServes)
{
    // The first uimon holds 210 and the ten service ids. Its --count of 1 lets the end of the test
    // show that the refused runs were not counted as messages.
    int first = sb.start({"/app/bin/uimon", "--services", "--quiet", "--count", "1", "--record",
                          "/tmp/ui.jsonl", "--ready", "/tmp/uimon.ready"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));

    struct Case {
        const char *flags;
        const char *taken;
    };
    const Case cases[] = {
        {"", "/var/ipc/210 (IPC id 210)"},
        {"--services",
         "/var/ipc/210, /var/ipc/1, /var/ipc/2, /var/ipc/3, /var/ipc/4, /var/ipc/5, /var/ipc/6, "
         "/var/ipc/7, /var/ipc/8, /var/ipc/9, /var/ipc/10 (IPC ids 210, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        sim::Outcome second = sb.run(
            {"/bin/sh", "-c", std::string("exec /app/bin/uimon ") + c.flags + " 2>/tmp/err.txt"}, 20);
        // Exit status 3 stands for a socket in use. The message names every taken socket, not just
        // the first one found, so with --services it lists all eleven, 210 first.
        EXPECT_TRUE(second.exited(3)) << second.describe();
        EXPECT_EQ(sb.read_file("/tmp/err.txt"),
                  std::string("uimon: another process already listens on ") + c.taken +
                      "; stop it first (uimon does not take a socket over)\n");
    }

    // The first one still has its sockets and gets the next message.
    sim::Outcome sent = sb.run_fn([] {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        return ipc_send(IPC_ID_UI, UI_MSG_PROGRESS, 40, 0, nullptr, 0) == 0 ? 0 : 1;
    });
    EXPECT_TRUE(sent.exited(0)) << sent.describe();
    EXPECT_TRUE(sb.wait(first, 30).exited(0));
    std::vector<nlohmann::json> records = parse_lines(sb.read_file("/tmp/ui.jsonl"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["param1"], 40);
}

TEST_F(UimonTest, TakesOverASocketFileThatNoOneServes)
{
    // The socket file of a listener that has gone.
    sim::Outcome gone = sb.run_fn([] {
        // The descriptor is not closed and the file not unlinked here: when the process ends, the
        // kernel closes the socket but leaves its file behind, which is the state the test needs.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        (void)ipc_build_address(IPC_ID_UI, &addr);
        (void)mkdir(IPC_SOCKET_DIR, 0755);
        return bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
                       listen(fd, 1) == 0
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(gone.exited(0)) << gone.describe();
    ASSERT_TRUE(sb.exists("/var/ipc/210"));
    // The file exists but nobody listens behind it, so uimon must tell this apart from a served
    // socket and replace it. If it refused, the ready file would not appear.
    int id = sb.start({"/app/bin/uimon", "--quiet", "--ready", "/tmp/uimon.ready"});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));
    ASSERT_TRUE(sb.signal(id, SIGTERM));
    EXPECT_TRUE(sb.wait(id, 30).exited(0));
}

}  // namespace
