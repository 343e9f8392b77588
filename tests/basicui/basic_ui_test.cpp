#include "basicui/basic_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "ipc/raw_socket.h"
#include "log/log.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace
{

using ipctest::header;

// Both the scripts and the test bodies use this path as seen inside the sandbox.
constexpr char kKillLog[] = "/tmp/kill.log";

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file that cannot be opened gives an empty string, so an expected "" in the kill log means that
// no script has written to it.
std::string read_text(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Builds the whole expected message, so a comparison covers the header as well as the two
// parameters. The sender is IPC_ID_UPGRADER, the id each body sets with ipc_set_own_id.
std::string ui_message(int msg_id, int param1, int param2)
{
    return header(20, msg_id, IPC_ID_UPGRADER, param1, param2);
}

class BasicUiTest : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with a script missing.
    void SetUp() override
    {
        ASSERT_TRUE(sb.ok()) << sb.error();
        // Each kill script leaves its name in the kill log.
        for (const char *name : {"nofcgi", "novorn", "notesk"}) {
            // The script appends instead of overwriting, so a second run would show:
            // "nofcgi\nnofcgi\n" instead of "nofcgi\n".
            ASSERT_TRUE(sb.write_file(
                std::string("/app/scripts/killapps_") + name + ".sh",
                std::string("#!/bin/sh\necho ") + name + " >> " + kKillLog + "\n", 0755));
        }
    }

    // The debug-level messages of the captured log, without the logger's prefix.
    std::vector<std::string> debug_messages() const
    {
        std::vector<std::string> out;
        for (const sim::SyslogLine &l : sb.syslog()) {
            // Level 7 is syslog's debug priority. The captured order is kept, because a caller
            // compares the list as a sequence.
            if (l.level != 7)
                continue;
            out.push_back(l.message());
        }
        return out;
    }

    // gtest builds a new fixture for each test, so every test starts with its own sandbox.
    sim::Sandbox sb;
};

TEST_F(BasicUiTest, FirstSendStopsTheAppsOnceAndWaitsASecond)
{
    // Expectations that fail in the body reach the test through its return value: 1 if there was
    // any failure, which exited(0) then rejects.
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        const int ui_fd = ipctest::listen_raw(IPC_ID_UI);
        CHILD_ASSERT(ui_fd >= 0);
        CBasicUI ui;

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ui.SetUpgradingProgressBar(30), 0);
        // The lower bound proves the pause on the first send; the 0.5 second upper bound on the
        // second send proves that it is not repeated.
        EXPECT_GE(seconds_since(start), 1.0);
        EXPECT_EQ(read_text(kKillLog), "nofcgi\n");
        std::string wire;
        EXPECT_TRUE(ipctest::take_message(ui_fd, &wire));
        EXPECT_EQ(wire, ui_message(UI_MSG_PROGRESS, 30, 0));

        start = std::chrono::steady_clock::now();
        EXPECT_EQ(ui.SetUpgradingProgressBar(30), 0);
        EXPECT_LT(seconds_since(start), 0.5);
        EXPECT_EQ(read_text(kKillLog), "nofcgi\n") << "the script runs once per object";
        EXPECT_TRUE(ipctest::take_message(ui_fd, &wire));
        EXPECT_EQ(wire, ui_message(UI_MSG_PROGRESS, 30, 0));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(BasicUiTest, KillModeChoosesTheScript)
{
    struct Case {
        int mode;
        const char *kill_log;
    };
    // Mode 1 gives the same script as an object whose mode was never set. Modes 7 and 0 select
    // none of the scripts, so the log stays empty.
    const Case cases[] = {{1, "nofcgi\n"}, {2, "novorn\n"}, {3, "notesk\n"}, {7, ""}, {0, ""}};
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        for (const Case &c : cases) {
            SCOPED_TRACE("kill mode " + std::to_string(c.mode));
            (void)unlink(kKillLog);
            // The script is chosen once per object, so each mode needs a new one.
            CBasicUI ui;
            EXPECT_EQ(ui.SetKillMode(c.mode), 0);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(ui.ShowDownLoadSuccessful(), 0);
            EXPECT_GE(seconds_since(start), 1.0) << "the pause comes with or without a script";
            EXPECT_EQ(read_text(kKillLog), c.kill_log);
            EXPECT_EQ(ui.SetKillMode(1), 0);
            EXPECT_EQ(ui.ShowDownLoadSuccessful(), 0);
            // For mode 2 the log must still be "novorn\n"; had the later mode 1 taken effect, it
            // would read "novorn\nnofcgi\n".
            EXPECT_EQ(read_text(kKillLog), c.kill_log) << "a later mode changes nothing";
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(BasicUiTest, EachOperationSendsItsMessage)
{
    // log_text serves both as the trace label and as the exact debug message expected, so the
    // order of the rows is also the expected order of the log.
    struct Case {
        const char *log_text;
        std::function<void(CBasicUI &)> call;
        std::string wire;  // "" for an operation that only logs
    };
    // Several arguments never reach the wire: ShowUpgradingFailedInfo(5) sends 0, 0, and
    // ShowUpgradingFailedInfoWithID(9, -192) sends only -192. With a third argument, as in (0,
    // -190, 3), that value becomes the second parameter.
    const std::vector<Case> cases = {
        {"ShowInfo", [](CBasicUI &ui) { ui.ShowInfo(1, 2); }, ""},
        {"ShowUpgradingFailedInfo", [](CBasicUI &ui) { ui.ShowUpgradingFailedInfo(5); },
         ui_message(UI_MSG_FAILED, 0, 0)},
        {"ShowUpgradingExtInfo count", [](CBasicUI &ui) { ui.ShowUpgradingExtInfo(4); },
         ui_message(UI_MSG_FAILED, 0, 0)},
        {"ShowUpgradingExtInfo", [](CBasicUI &ui) { ui.ShowUpgradingExtInfo(); },
         ui_message(UI_MSG_FAILED, 0, 0)},
        {"ShowUpgradingFailedInfoWithID",
         [](CBasicUI &ui) { ui.ShowUpgradingFailedInfoWithID(9, -192); },
         ui_message(UI_MSG_FAILED, -192, 0)},
        {"ShowUpgradingFailedInfoWithID",
         [](CBasicUI &ui) { ui.ShowUpgradingFailedInfoWithID(0, -190, 3); },
         ui_message(UI_MSG_FAILED, -190, 3)},
        {"ShowUpgradingTeskFailedInfoWithID",
         [](CBasicUI &ui) { ui.ShowUpgradingTeskFailedInfoWithID(-86); },
         ui_message(UI_MSG_FAILED, -86, 0)},
        {"ShowUpgradingTesk2FailedInfoWithID",
         [](CBasicUI &ui) { ui.ShowUpgradingTesk2FailedInfoWithID(7, 8); },
         ui_message(UI_MSG_FAILED, 0, 0)},
        {"SetUpgradingProgressBar",
         [](CBasicUI &ui) { EXPECT_EQ(ui.SetUpgradingProgressBar(77), 0); },
         ui_message(UI_MSG_PROGRESS, 77, 0)},
        {"SetDownloadInfo", [](CBasicUI &ui) { EXPECT_EQ(ui.SetDownloadInfo(), 0); },
         ui_message(UI_MSG_DOWNLOAD_INFO, 0, 0)},
        {"ShowDownLoadFailed", [](CBasicUI &ui) { EXPECT_EQ(ui.ShowDownLoadFailed(), 0); },
         ui_message(UI_MSG_DOWNLOAD_FAILED, 0, 0)},
        {"ShowDownLoadSuccessful", [](CBasicUI &ui) { EXPECT_EQ(ui.ShowDownLoadSuccessful(), 0); },
         ui_message(UI_MSG_DOWNLOAD_OK, 0, 0)},
        {"secrity idle", [](CBasicUI &ui) { EXPECT_EQ(ui.SecrityIdle(1), 0); }, ""},
        {"EditIPDisplay", [](CBasicUI &ui) { ui.EditIPDisplay(1); }, ""},
        {"OpenUserSetting", [](CBasicUI &ui) { EXPECT_EQ(ui.OpenUserSetting(1, 2, 3), 0); }, ""},
    };
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)log_open("basicui_test", 7);
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        const int ui_fd = ipctest::listen_raw(IPC_ID_UI);
        CHILD_ASSERT(ui_fd >= 0);
        CBasicUI ui;
        // Init, GetHandle and PrintVersion must add no debug-level line, since the final
        // comparison has only the constructor's line before the first case.
        EXPECT_EQ(ui.Init(), 0);
        EXPECT_EQ(ui.GetHandle(), 0);
        ui.PrintVersion();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.log_text);
            c.call(ui);
            std::string wire;
            if (c.wire.empty()) {
                EXPECT_FALSE(ipctest::take_message(ui_fd, &wire)) << "a log-only operation sent";
                continue;
            }
            EXPECT_TRUE(ipctest::take_message(ui_fd, &wire));
            EXPECT_EQ(wire, c.wire);
        }
        // Marks the end of the log: once the test sees this line, the messages logged before it
        // can be compared.
        log_debug("end of test");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("end of test"));
    std::vector<std::string> expected = {"CBasicUI::CBasicUI()"};
    for (const Case &c : cases)
        expected.push_back(c.log_text);
    expected.push_back("end of test");
    EXPECT_EQ(debug_messages(), expected) << sb.syslog_dump();
    // Searched for separately because this line is not among the debug messages compared above.
    EXPECT_TRUE(sb.wait_for_log("\n\nInit basicUI, Version 1.0.0.12, Build at "))
        << sb.syslog_dump();
}

TEST_F(BasicUiTest, LogOnlyOperationsLeaveTheAppsAlone)
{
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        CBasicUI ui;
        auto start = std::chrono::steady_clock::now();
        ui.ShowInfo(0, 0);
        EXPECT_EQ(ui.SecrityIdle(0), 0);
        ui.EditIPDisplay(0);
        EXPECT_EQ(ui.OpenUserSetting(0, 0, 0), 0);
        EXPECT_LT(seconds_since(start), 0.5);
        // Checks that the file is absent, which read_text could not tell from an empty one.
        EXPECT_EQ(access(kKillLog, F_OK), -1) << "no kill script ran";

        // The object still has its first sending operation ahead.
        EXPECT_EQ(ui.SetDownloadInfo(), 0);
        EXPECT_EQ(read_text(kKillLog), "nofcgi\n");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

TEST_F(BasicUiTest, WithoutAUiProcessEveryOperationCompletes)
{
    // Replaces the script from SetUp with one that fails. No one listens on the UI's id either, so
    // the operations meet a failing script and an absent receiver, and those that return a status
    // must still return 0.
    ASSERT_TRUE(sb.write_file("/app/scripts/killapps_nofcgi.sh", "#!/bin/sh\nexit 3\n", 0755));
    sim::Outcome out = sb.run_fn([&]() -> int {
        (void)ipc_set_own_id(IPC_ID_UPGRADER);
        CBasicUI ui;
        ui.ShowUpgradingFailedInfo(0);
        ui.ShowUpgradingExtInfo(0);
        ui.ShowUpgradingExtInfo();
        ui.ShowUpgradingFailedInfoWithID(0, -1);
        ui.ShowUpgradingFailedInfoWithID(0, -1, 2);
        ui.ShowUpgradingTeskFailedInfoWithID(-1);
        ui.ShowUpgradingTesk2FailedInfoWithID(0, 0);
        EXPECT_EQ(ui.SetUpgradingProgressBar(50), 0);
        EXPECT_EQ(ui.SetDownloadInfo(), 0);
        EXPECT_EQ(ui.ShowDownLoadFailed(), 0);
        EXPECT_EQ(ui.ShowDownLoadSuccessful(), 0);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(out.exited(0)) << out.describe();
}

}  // namespace
