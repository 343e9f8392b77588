#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "sim/sandbox.h"

namespace {

const char *const kProgram = "/app/bin/upgrader";

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(sim::build_path("upgrader"), kProgram));
    }

    // The captured lines with the "name pidN,tidN,lL: " prefix checked and removed.
    std::vector<sim::SyslogLine> messages()
    {
        std::vector<sim::SyslogLine> out;
        static const std::regex prefix(R"(upgrader pid(\d+),tid(\d+),l(\d): ([\s\S]*))");
        for (const auto &l : sb.syslog()) {
            std::smatch m;
            if (l.text.rfind("upgrader ", 0) != 0)
                continue;  // a line of the test's own scripts
            if (!std::regex_match(l.text, m, prefix)) {
                ADD_FAILURE() << "line without the prefix: " << l.text;
                continue;
            }
            EXPECT_EQ(m[1], m[2]);
            EXPECT_EQ(std::stoi(m[3]), l.level);
            out.push_back({l.level, m[4]});
        }
        return out;
    }

    // busybox ash runs its cp applet without a PATH lookup, so the copy
    // command is intercepted in front of the shell: a /bin/sh wrapper records
    // each run of "cp /bin/ /tmp/ -rf" and does what body says instead.
    void replace_cp(const std::string &body)
    {
        ASSERT_TRUE(sb.write_file("/bin/sh",
                                  "#!/bin/busybox sh\n"
                                  "if [ \"$2\" = \"cp /bin/ /tmp/ -rf\" ]; then\n"
                                  "  echo run >> /data/cp_runs\n" +
                                      body +
                                      "fi\n"
                                      "exec /bin/busybox sh \"$@\"\n",
                                  0755));
    }

    int cp_runs() const
    {
        std::string s = sb.read_file("/data/cp_runs");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }

    sim::Sandbox sb;
};

TEST_F(StartupTest, TooManyArgumentsAfterTheDevicePreparation)
{
    auto out = sb.run({kProgram, "a", "b", "c"});
    EXPECT_TRUE(out.exited(56)) << out.describe() << "\n" << sb.syslog_dump();

    char target[64] = {};
    ASSERT_GT(readlink(sb.host_path("/tmp/reboot").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/tmp/bin/busybox");
    EXPECT_EQ(sb.read_file("/proc/misc_vq0/watchdog_time"), "120\n");
    EXPECT_TRUE(sb.exists("/tmp/bin/busybox"));
    EXPECT_TRUE(sb.exists("/tmp/bin/cat"));

    auto msgs = messages();
    // The early exit unregisters from the IPC bus ("leave thread\n") before
    // it closes the logger.
    ASSERT_EQ(msgs.size(), 5u) << sb.syslog_dump();
    EXPECT_EQ(msgs[0].level, LOG_ERR);
    EXPECT_EQ(msgs[0].text, "_cfg_maclog_init:debug file no exsit!!!normal quit!!!");
    EXPECT_EQ(msgs[1].level, LOG_INFO);
    EXPECT_TRUE(std::regex_match(
        msgs[1].text, std::regex(R"(\n\nInit upgrader, Version 1\.10\.0\.21, Build at [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n)")))
        << msgs[1].text;
    EXPECT_EQ(msgs[2].level, LOG_ERR);
    EXPECT_EQ(msgs[2].text, "CloseWatchDog 267:system_ex(echo 120 > /proc/misc_vq0/watchdog_time) ret=0");
    EXPECT_EQ(msgs[3].level, LOG_INFO);
    EXPECT_EQ(msgs[3].text, "\nusage: /app/bin/upgrader  or  /app/bin/upgrader rom_file\n");
    EXPECT_EQ(msgs[4].level, LOG_DEBUG);
    EXPECT_EQ(msgs[4].text, "leave thread\n");
}

// What another user can leave in /tmp before the run: a /tmp/bin that they
// can write (with a cat of their own in it, which would run as root), or a
// link there to a directory of theirs; a /tmp/reboot that is a directory or
// a link to one, through which "ln -fs" would make the link inside it.
TEST_F(StartupTest, PlantedToolDirectoryAndRebootLinkAreReplaced)
{
    const struct {
        const char *name;
        bool bin_is_link;      // /tmp/bin a link to /data/theirs, else a directory of mode 0777
        bool reboot_is_link;   // /tmp/reboot a link to /config, else a directory
        const char *bin_line;  // the error line for /tmp/bin
        const char *reboot_line;
    } cases[] = {
        {"directories", false, false,
         "/tmp/bin (a directory of uid 0, mode 0777) is not a directory only root can write: "
         "moved aside and removed\n",
         "/tmp/reboot (a directory of uid 0, mode 0755) was not root's link, replaced\n"},
        {"links", true, true,
         "/tmp/bin (a symbolic link of uid 0, mode 0777) is not a directory only root can write: "
         "moved aside and removed\n",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sandbox box;
        ASSERT_TRUE(box.ok()) << box.error();
        ASSERT_TRUE(box.install(sim::build_path("upgrader"), kProgram));
        const std::string bin = box.host_path("/tmp/bin");
        if (c.bin_is_link) {
            ASSERT_TRUE(box.write_file("/data/theirs/cat", "#!/bin/sh\n", 0755));
            ASSERT_EQ(symlink("/data/theirs", bin.c_str()), 0);
        } else {
            ASSERT_TRUE(box.write_file("/tmp/bin/cat", "#!/bin/sh\ntouch /data/planted.ran\n", 0755));
            ASSERT_EQ(chmod(bin.c_str(), 0777), 0);
        }
        const std::string reboot = box.host_path("/tmp/reboot");
        if (c.reboot_is_link) {
            ASSERT_EQ(symlink("/config", reboot.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(reboot.c_str(), 0755), 0);
        }

        auto out = box.run({kProgram, "a", "b", "c"});
        EXPECT_TRUE(out.exited(56)) << out.describe() << "\n" << box.syslog_dump();

        // A fresh directory of root's with the copy in it.
        struct stat st {};
        ASSERT_EQ(lstat(bin.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        char target[64] = {};
        ASSERT_GT(readlink(box.host_path("/tmp/bin/cat").c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "busybox");
        if (c.bin_is_link) {
            EXPECT_EQ(box.read_file("/data/theirs/cat"), "#!/bin/sh\n") << "copied into theirs";
            EXPECT_FALSE(box.exists("/data/theirs/busybox"));
        }
        // The link made directly, nothing made inside what was there.
        std::memset(target, 0, sizeof(target));
        ASSERT_GT(readlink(reboot.c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "/tmp/bin/busybox");
        EXPECT_FALSE(box.exists("/config/busybox"));
        // Nothing left beside them.
        std::vector<std::string> tmp;
        DIR *dir = opendir(box.host_path("/tmp").c_str());
        ASSERT_NE(dir, nullptr);
        for (const dirent *e = readdir(dir); e != nullptr; e = readdir(dir))
            if (e->d_name[0] != '.')
                tmp.push_back(e->d_name);
        closedir(dir);
        std::sort(tmp.begin(), tmp.end());
        EXPECT_EQ(tmp, (std::vector<std::string>{"bin", "reboot"}));

        std::vector<std::string> errors;
        for (const auto &m : box.syslog())
            if (m.level == LOG_ERR && m.message().find("/tmp/") == 0)
                errors.push_back(m.message());
        std::vector<std::string> expected;
        if (c.reboot_line != nullptr)
            expected.push_back(c.reboot_line);
        expected.push_back(c.bin_line);
        EXPECT_EQ(errors, expected) << box.syslog_dump();
    }
}

TEST_F(StartupTest, CopyOfBinFailingFiveTimes)
{
    replace_cp("  exit 1\n");
    auto out = sb.run({kProgram});
    EXPECT_TRUE(out.exited(67)) << out.describe();
    EXPECT_EQ(cp_runs(), 5);
    auto msgs = messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2].level, LOG_ERR);
    EXPECT_EQ(msgs[msgs.size() - 2].text, "copy_bins failed!\n");
    EXPECT_EQ(msgs.back().text, "leave thread\n");
}

TEST_F(StartupTest, CopyAttemptKilledBySignalCountsAsFailed)
{
    // The first attempt dies by a signal, the second succeeds.
    replace_cp("  [ \"$(wc -l < /data/cp_runs)\" -ge 2 ] || kill -9 $$\n");
    auto out = sb.run({kProgram, "a", "b", "c"});
    EXPECT_TRUE(out.exited(56)) << out.describe();
    EXPECT_EQ(cp_runs(), 2);
}

TEST_F(StartupTest, SighupIsCaughtWithoutDebugFile)
{
    replace_cp("  logger cp-started\n  exec sleep 60\n");
    int id = sb.start({kProgram});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(sb.wait_for_log("cp-started"));
    ASSERT_TRUE(sb.signal(id, SIGHUP));
    auto out = sb.wait(id, 30);
    EXPECT_TRUE(out.exited(0)) << out.describe();
    const std::string expected = "Catch a signal 1, thread id " + std::to_string(sb.inner_pid(id)) + ".";
    bool found = false;
    for (const auto &m : messages())
        if (m.text == expected) {
            EXPECT_EQ(m.level, LOG_ERR);
            found = true;
        }
    EXPECT_TRUE(found) << sb.syslog_dump();
}

TEST_F(StartupTest, DebugModeKeepsDefaultSignals)
{
    ASSERT_TRUE(sb.write_file("/data/debug_file", "[LOGSERVER]\nenable=0\n"));
    // Every copy attempt fails, so the program spends its time in the pauses
    // between attempts, where SIGINT is not ignored by a running shell.
    replace_cp("  exit 1\n");
    int id = sb.start({kProgram});
    ASSERT_GT(id, 0);
    ASSERT_TRUE(sb.wait_for_log("debug mode!!!"));
    while (sb.running(id, 50))
        (void)sb.signal(id, SIGINT);
    auto out = sb.wait(id, 30);
    EXPECT_EQ(out.kind, sim::Outcome::Signaled) << out.describe();
    EXPECT_EQ(out.value, SIGINT);

    auto msgs = messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[1].text.rfind("\n\nInit upgrader", 0), 0u);
    EXPECT_EQ(msgs[2].level, LOG_ERR);
    EXPECT_EQ(msgs[2].text, "debug mode!!!");
    for (const auto &m : msgs)
        EXPECT_EQ(m.text.find("Catch a signal"), std::string::npos);
}

}  // namespace
