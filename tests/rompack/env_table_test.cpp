/*
 * Runs env_table_load inside a sandbox and compares the table, return code and log lines it leaves
 * with what the given dump and version files should produce. The fixture's load() writes the
 * inputs, runs the loader in the sandbox, brings the table back through a result file and sorts
 * the new syslog lines by level; the tests then check that Loaded value. A test that needs a
 * special dump source or cat puts it in place before calling load(). env_lookup is also tested
 * directly on a hand-built table, without a sandbox.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"
#include "rompack/env_table.h"
#include "sim/sandbox.h"

namespace {

// Expected text after "shellcmd:" in the loader's info line. The tests only compare it and never
// run it themselves.
constexpr const char *kDumpCommand = "/tmp/bin/cat /tmp/env.conf > /tmp/oxbrine_env_file";
constexpr const char *kResultFile = "/tmp/env_table_result";
constexpr const char *kDoneMarker = "env table test done #";

// What one env_table_load run in the sandbox left behind.
struct Loaded {
    int result = 0;
    EnvTable table{};
    std::vector<std::string> errors;  // error-level messages, trailing newline removed
    std::vector<std::string> infos;
    std::vector<std::string> debugs;

    // Counts the entries before the first empty name. The bound is tested before the name, so a
    // full table gives ENV_MAX_ENTRIES without reading past the array.
    int filled() const
    {
        int n = 0;
        while (n < ENV_MAX_ENTRIES && table.entry[n].name[0] != '\0')
            ++n;
        return n;
    }
    // The index found, or -1; -100 when a failed lookup changed its index.
    int lookup(const char *name) const
    {
        // Starts at -1 so that a failed lookup which still writes an index shows up as -100, a
        // value that is neither an index nor the plain "not found".
        int index = -1;
        if (env_lookup(&table, name, &index) == 0)
            return index;
        return index == -1 ? -1 : -100;
    }
};

// Crosses from the sandboxed run to the test as raw bytes, written and read by the same program.
// Its members must stay plain data: a std::string or a pointer would not survive the trip.
struct Saved {
    int result;
    EnvTable table;
};

// The message of a logger line "name pidN,tidN,lN: message".
std::string message_of(const std::string &text)
{
    // Cuts at the first ": " only, so a message with its own colon stays whole: "envtest
    // pid1,tid1,l5: x cannot be read: y" gives "x cannot be read: y". Text without that separator
    // is returned as it is, less its trailing newlines.
    size_t at = text.find(": ");
    std::string m = at == std::string::npos ? text : text.substr(at + 2);
    while (!m.empty() && m.back() == '\n')
        m.pop_back();
    return m;
}

// Numbers the lines from 0: lines("SW_OEM v", 2) gives "SW_OEM v0\nSW_OEM v1\n".
std::string lines(const std::string &prefix, int count)
{
    std::string dump;
    for (int i = 0; i < count; ++i)
        dump += prefix + std::to_string(i) + "\n";
    return dump;
}

class EnvTableTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a sandbox that did
    // not start.
    void SetUp() override { ASSERT_TRUE(sb_.ok()) << sb_.error(); }

    // Writes the dump source and the version file (nullopt: no file), runs
    // env_table_load inside the sandbox with the device's tools copied to
    // /tmp/bin (unless the test put its own there) and collects the outcome.
    Loaded load(const std::optional<std::string> &dump, const std::optional<std::string> &versions,
                bool copy_bin = true)
    {
        // nullopt does not remove a file that is already there. EnvironmentSourceIsChecked relies
        // on this to load from a source it has prepared itself.
        if (dump) {
            EXPECT_TRUE(sb_.write_file("/tmp/env.conf", *dump));
        }
        if (versions) {
            EXPECT_TRUE(sb_.write_file("/app/version.conf", *versions));
        }
        // Each run ends with its own marker; only the lines after the previous
        // run's belong to it.
        (void)unlink(sb_.host_path(kResultFile).c_str());
        const size_t before = sb_.syslog().size();
        const std::string marker = kDoneMarker + std::to_string(++runs_);
        auto out = sb_.run_fn([copy_bin, marker] {
            // The copy would overwrite a cat the test has put in /tmp/bin, so such tests pass
            // copy_bin as false. The exit codes 2 and 3 tell a failed copy from a failed result
            // file.
            if (copy_bin && system("cp /bin/ /tmp/ -rf") != 0)
                return 2;
            log_open("envtest", 7);
            Saved saved;
            // Stale bytes: the loader starts from an all-zero table.
            memset(&saved.table, 0xA5, sizeof(saved.table));
            saved.result = env_table_load(&saved.table);
            int fd = open(kResultFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || write(fd, &saved, sizeof(saved)) != static_cast<ssize_t>(sizeof(saved)))
                return 3;
            close(fd);
            // Logged last, after the loader's own messages and after the result file is closed.
            // Once the marker is seen, both are complete.
            log_info("%s", marker.c_str());
            return 0;
        });
        Loaded loaded;
        // EXPECT is used throughout because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns Loaded. After a failed run the caller gets
        // result 0 and an empty table, but the test is already marked as failed.
        EXPECT_TRUE(out.exited(0)) << out.describe();
        if (!out.exited(0))
            return loaded;
        EXPECT_TRUE(sb_.wait_for_log(marker, 10)) << sb_.syslog_dump();
        std::string raw = sb_.read_file(kResultFile);
        EXPECT_EQ(raw.size(), sizeof(Saved));
        // A short or oversized file is not copied, so the table then stays all zero.
        if (raw.size() == sizeof(Saved)) {
            Saved saved;
            memcpy(&saved, raw.data(), sizeof(saved));
            loaded.result = saved.result;
            loaded.table = saved.table;
        }
        const auto log = sb_.syslog();
        for (size_t i = before; i < log.size(); ++i) {
            const auto &l = log[i];
            std::string m = message_of(l.text);
            if (m == marker)
                break;
            // Messages of other levels are dropped, so a warning would go unnoticed by these
            // tests.
            if (l.level == LOG_ERR)
                loaded.errors.push_back(m);
            else if (l.level == LOG_INFO)
                loaded.infos.push_back(m);
            else if (l.level == LOG_DEBUG)
                loaded.debugs.push_back(m);
        }
        return loaded;
    }

    // gtest builds a new fixture for each test, so tests share no files. Several load() calls
    // within one test do share this sandbox, including whatever earlier calls left in it.
    sim::Sandbox sb_;
    int runs_ = 0;
};

using Strings = std::vector<std::string>;

// Checks each byte from entry first to the end of the table, not just the names. As load() fills
// the table with 0xA5 beforehand, a zero here was written by the loader. The ASSERT leaves only
// this helper at the first bad byte; the calling test goes on.
void expect_zero_from(const EnvTable &table, int first)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&table.entry[first]);
    const size_t size = sizeof(EnvEntry) * static_cast<size_t>(ENV_MAX_ENTRIES - first);
    for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i << " after entry " << first;
}

TEST_F(EnvTableTest, LineRules)
{
    // Addresses are hexadecimal with or without 0x, and blanks may stand before either number.
    // 100000000 is one more than 32 bits hold and is refused, while -1 becomes 0xFFFFFFFF and
    // leading zeros do no harm. One blank ends the name, so the second blank of MID_VERSION
    // belongs to its value. MTD3, mtd14 and the unterminated last line get no entry.
    const std::string dump =
        "SW_OEM first\n"
        "SW_OEM second\n"
        "mtd0 0x1A0000,0x2B0000\n"
        "mtd1 1a0000,2b0000\n"
        "mtd2\t 0X100,  0x200\n"
        "mtd3\t\n"
        "mtd3\n"
        "MTD3 0,100\n"
        "mtd14 0,100\n"
        "mtd4 zz\n"
        "mtd5 0x100\n"
        "mtd6 100000000,200\n"
        "mtd7 -1,0x00000000FFFFFFFF\n"
        "mtd8 1,0x1FFFFFFFF\n"
        "MID_VERSION  two blanks\n"
        "SW_protect 1\n"
        "Mtd2Version 1.0.0.1\n"
        "Unknown x\n"
        "\n"
        "SW_OEM no newline";
    const std::string versions =
        "[Version]\nRomVersion = 1.10.0.21\nMtd2Version=9.9.9.9\nMtd5Version = 5.0.0.1\n";
    Loaded l = load(dump, versions);

    EXPECT_EQ(l.result, 0);
    ASSERT_EQ(l.filled(), 12);
    // Entries keep the order of the dump lines, with duplicates kept too, and the version file's
    // keys follow them. Entries 0 to 8 come from the dump and 9 to 11 from the version file.
    const struct {
        const char *name;
        const char *value;  // null: an mtd entry
        uint32_t start, end;
    } expected[] = {
        {"SW_OEM", "first", 0, 0},
        {"SW_OEM", "second", 0, 0},
        {"mtd0", nullptr, 0x1A0000, 0x2B0000},
        {"mtd1", nullptr, 0x1A0000, 0x2B0000},
        {"mtd2", nullptr, 0x100, 0x200},
        {"mtd7", nullptr, 0xFFFFFFFF, 0xFFFFFFFF},
        {"MID_VERSION", " two blanks", 0, 0},
        {"SW_protect", "1", 0, 0},
        {"Mtd2Version", "1.0.0.1", 0, 0},
        {"RomVersion", "1.10.0.21", 0, 0},
        {"Mtd2Version", "9.9.9.9", 0, 0},
        {"Mtd5Version", "5.0.0.1", 0, 0},
    };
    for (int i = 0; i < 12; ++i) {
        const EnvEntry &e = l.table.entry[i];
        EXPECT_STREQ(e.name, expected[i].name) << i;
        if (expected[i].value != nullptr) {
            EXPECT_STREQ(e.value, expected[i].value) << i;
        } else {
            EXPECT_EQ(e.start_addr, expected[i].start) << i;
            EXPECT_EQ(e.end_addr, expected[i].end) << i;
        }
    }
    expect_zero_from(l.table, 12);

    // The first entry of a name wins: the dump's Mtd2Version hides the file's.
    EXPECT_EQ(l.lookup("SW_OEM"), 0);
    EXPECT_EQ(l.lookup("Mtd2Version"), 8);
    EXPECT_EQ(l.lookup("mtd1"), 3);
    EXPECT_EQ(l.lookup("RomVersion"), 9);
    EXPECT_EQ(l.lookup("mtd3"), -1);
    EXPECT_EQ(l.lookup("MTD3"), -1);
    // Mtd5Version is in the table, but a lookup needs the whole name, not its beginning.
    EXPECT_EQ(l.lookup("Mtd5"), -1);

    // mtd4 and mtd5 hold fewer than two numbers, mtd6 and mtd8 one wider than 32 bits.
    EXPECT_EQ(l.errors, (Strings{"invalid env", "env mtd value invalid", "env mtd value invalid",
                                 "env mtd value invalid", "env mtd value invalid", "invalid env"}))
        << sb_.syslog_dump();
    EXPECT_EQ(l.infos, Strings{std::string("shellcmd:") + kDumpCommand});
    const Strings some_debugs = {"pvar:SW_OEM pval:first",
                                 "pvar:mtd3 pval:", "pvar:MTD3 pval:0,100", "RomVersion:1.10.0.21",
                                 "Mtd5Version:5.0.0.1"};
    // Only the presence of these lines is checked; other debug lines may come and go without
    // failing the test.
    for (const auto &d : some_debugs)
        EXPECT_NE(std::find(l.debugs.begin(), l.debugs.end(), d), l.debugs.end()) << d;
}

TEST_F(EnvTableTest, LengthLimits)
{
    const std::string name50(50, 'N');
    const std::string name49(49, 'N');
    // The first line is 50 + 1 + 100 = 151 characters and is still parsed, while "SW_OEM " plus
    // 145 is 152 and is refused as a line. The first line breaks both the name and the value
    // limit, yet only the name is reported. The 10000-character line yields one error, so its
    // remainder is not taken for further lines, and SW_protect after it is read normally.
    const std::string dump = name50 + " " + std::string(100, 'v') + "\n" +  // 151 characters
                             name49 + " x\n" +                              // unknown, silent
                             "SW_OEM " + std::string(99, 'v') + "\n" +      // fits
                             "SW_OEM " + std::string(100, 'v') + "\n" +     // value too long
                             "SW_OEM " + std::string(145, 'v') + "\n" +    // 152: beyond the buffer
                             "SW_OEM " + std::string(10000, 'v') + "\n" +  // far beyond
                             "SW_protect ok\n";
    Loaded l = load(dump, std::nullopt);

    EXPECT_EQ(l.result, 0);
    ASSERT_EQ(l.filled(), 2);
    EXPECT_EQ(std::string(l.table.entry[0].value), std::string(99, 'v'));
    EXPECT_STREQ(l.table.entry[1].name, "SW_protect");
    EXPECT_STREQ(l.table.entry[1].value, "ok");
    expect_zero_from(l.table, 2);
    EXPECT_EQ(l.errors, (Strings{"env name too long", "env value too long", "env line too long",
                                 "env line too long"}));
}

// Table capacity: dump lines accepted, version file, expected outcome.
struct CapacityCase {
    const char *name;
    int accepted;
    const char *versions;
    int result;
    int filled;
    int too_many;      // "env data too many" lines
    const char *last;  // name of entry 49 (null: fewer than 50 entries)
};

// With 49 dump lines, entries 0 to 48 are taken and one is left for the version file. RomVersion
// gets that entry even when Mtd0Version stands before it in the file. A 50th dump line is stored
// but already counts as too many, so 51 lines give two errors; after such a failure RomVersion
// adds no error of its own.
const CapacityCase kCapacity[] = {
    {"one_version_key_fits", 49, "[Version]\nMtd0Version=1\n", 0, 50, 0, "Mtd0Version"},
    {"second_version_key_overflows", 49, "[Version]\nMtd0Version=1\nMtd7Version=2\n", -88, 50, 1,
     "Mtd0Version"},
    {"rom_version_takes_last_entry", 49, "[Version]\nRomVersion=1\n", 0, 50, 0, "RomVersion"},
    {"rom_version_then_key_overflows", 49, "[Version]\nMtd0Version=1\nRomVersion=1\n", -88, 50, 1,
     "RomVersion"},
    {"fifty_lines_fail", 50, "[Version]\nRomVersion=1\n", -88, 50, 1, "SW_OEM"},
    {"fifty_one_lines", 51, "", -88, 50, 2, "SW_OEM"},
};

class EnvTableCapacityTest : public EnvTableTest,
                             public ::testing::WithParamInterface<CapacityCase> {};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of CapacityCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const CapacityCase &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(EnvTableCapacityTest, Fill)
{
    const CapacityCase &c = GetParam();
    Loaded l = load(lines("SW_OEM v", c.accepted), std::string(c.versions));
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(l.filled(), c.filled);
    EXPECT_STREQ(l.table.entry[ENV_MAX_ENTRIES - 1].name, c.last);
    // Builds a vector of too_many equal strings, so zero means that no error line at all is
    // allowed.
    EXPECT_EQ(l.errors, Strings(static_cast<size_t>(c.too_many), "env data too many"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvTableCapacityTest, ::testing::ValuesIn(kCapacity),
                         [](const ::testing::TestParamInfo<CapacityCase> &p) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // and they must be unique, so each name in kCapacity has to follow
                             // that.
                             return std::string(p.param.name);
                         });

TEST_F(EnvTableTest, FailingDumpCommand)
{
    // No /tmp/env.conf: the dump fails as cat's would, and says why.
    Loaded missing = load(std::nullopt, std::string("[Version]\nRomVersion=1\n"));
    // A failed command ends the load at once: RomVersion from the version file does not reach the
    // table, and the single info line shows that the command was not tried again, unlike an empty
    // dump.
    EXPECT_EQ(missing.result, -1);
    expect_zero_from(missing.table, 0);
    EXPECT_EQ(missing.errors, Strings{"/tmp/env.conf cannot be read: No such file or directory"});
    EXPECT_EQ(missing.infos, Strings{std::string("shellcmd:") + kDumpCommand});
}

TEST_F(EnvTableTest, DumpToolMissingOrKilled)
{
    // No tools in /tmp/bin: cat cannot run.
    Loaded no_tool = load(std::string("SW_OEM a\n"), std::nullopt, false);
    EXPECT_EQ(no_tool.result, -1);
    EXPECT_EQ(no_tool.infos.size(), 1u);
    EXPECT_EQ(no_tool.errors,
              Strings{"/tmp/bin/cat cannot be run: No such file or directory"});

    // Stands in for a cat that dies from a signal instead of exiting with an error. The load must
    // fail with -1 here too, and again without a retry.
    ASSERT_TRUE(sb_.write_file("/tmp/bin/cat", "#!/bin/sh\nkill -KILL $$\n", 0755));
    Loaded killed = load(std::string("SW_OEM a\n"), std::nullopt, false);
    EXPECT_EQ(killed.result, -1);
    EXPECT_EQ(killed.infos.size(), 1u);
    expect_zero_from(killed.table, 0);
}

// The dump is read from cat's output: whatever another user puts at the
// fixed dump path (a link to a file of root's, a FIFO that would feed the
// loader a table of its own, a file with such a table) is neither written
// nor read.
TEST_F(EnvTableTest, PlantedDumpFileIsNeitherWrittenNorRead)
{
    const std::string victim = "a file of root's\n";
    const std::string planted = "mtd2 0x0,0x100\nMtd2Version 9.9.9.9\n";
    ASSERT_TRUE(sb_.write_file("/data/victim", victim));
    const std::string dump_file = sb_.host_path("/tmp/oxbrine_env_file");
    for (const char *kind : {"link", "fifo", "file"}) {
        SCOPED_TRACE(kind);
        (void)unlink(dump_file.c_str());
        if (strcmp(kind, "link") == 0) {
            // The target is a path as seen inside the sandbox, where the loader would follow it;
            // host_path is needed only for the place of the link itself.
            ASSERT_EQ(symlink("/data/victim", dump_file.c_str()), 0);
        } else if (strcmp(kind, "fifo") == 0) {
            ASSERT_EQ(mkfifo(dump_file.c_str(), 0666), 0);
        } else {
            ASSERT_TRUE(sb_.write_file("/tmp/oxbrine_env_file", planted, 0666));
        }
        Loaded l = load(std::string("SW_OEM a\nMtd2Version 2.0.0.0\n"), std::nullopt);
        EXPECT_EQ(l.result, 0);
        ASSERT_EQ(l.filled(), 2);
        EXPECT_STREQ(l.table.entry[1].value, "2.0.0.0");
        EXPECT_TRUE(l.errors.empty());
        EXPECT_EQ(sb_.read_file("/data/victim"), victim);
        struct stat st {};
        // lstat looks at the link itself and opens nothing, so it shows for each kind that the
        // loader did not remove the planted name. Only the plain file's content is read back,
        // since opening a FIFO that has no writer would block.
        ASSERT_EQ(lstat(dump_file.c_str(), &st), 0);
        if (strcmp(kind, "file") == 0) {
            EXPECT_EQ(sb_.read_file("/tmp/oxbrine_env_file"), planted);
        }
    }
}

// /tmp/env.conf is read only as a regular file with one name that only root
// can write; anything else fails the load as an unreadable dump (-88) with a
// line that says what it is, and cat never runs.
TEST_F(EnvTableTest, EnvironmentSourceIsChecked)
{
    const std::string source = sb_.host_path("/tmp/env.conf");
    const std::string dump = "SW_OEM a\n";
    const struct {
        const char *kind;
        const char *error;
    } cases[] = {
        {"link", "/tmp/env.conf (a symbolic link) is not a regular file only root can write, not read"},
        {"fifo", "/tmp/env.conf (a FIFO of uid 0, mode 0644) is not a regular file only root can "
                 "write, not read"},
        {"group_writable", "/tmp/env.conf (a regular file of uid 0, mode 0664) is not a regular "
                           "file only root can write, not read"},
        {"world_writable", "/tmp/env.conf (a regular file of uid 0, mode 0606) is not a regular "
                           "file only root can write, not read"},
        {"second_name", "/tmp/env.conf (a regular file of uid 0, mode 0644, 2 links) is not a "
                        "regular file only root can write, not read"},
    };
    // Leaves a trace file each time it runs, which lets the test prove that the source was refused
    // before cat was started.
    ASSERT_TRUE(sb_.write_file("/tmp/bin/cat", "#!/bin/sh\necho run >> /tmp/cat_runs\n", 0755));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        (void)unlink(source.c_str());
        (void)unlink(sb_.host_path("/data/other_name").c_str());
        const std::string kind = c.kind;
        if (kind == "link") {
            ASSERT_TRUE(sb_.write_file("/data/env.conf", dump));
            ASSERT_EQ(symlink("/data/env.conf", source.c_str()), 0);
        } else if (kind == "fifo") {
            ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
            // mkfifo's mode is reduced by the umask, and the expected message names mode 0644
            // exactly, so the mode is set again.
            ASSERT_EQ(chmod(source.c_str(), 0644), 0);
        } else {
            ASSERT_TRUE(sb_.write_file("/tmp/env.conf", dump));
            if (kind == "second_name") {
                // A second hard link raises the file's link count to 2 while its type, owner and
                // mode stay acceptable, so the link count alone causes the refusal.
                ASSERT_EQ(link(source.c_str(), sb_.host_path("/data/other_name").c_str()), 0);
            } else {
                ASSERT_EQ(chmod(source.c_str(), kind == "group_writable" ? 0664 : 0606), 0);
            }
        }
        // nullopt keeps the source prepared above, and false keeps the recording cat from being
        // overwritten.
        Loaded l = load(std::nullopt, std::string("[Version]\nRomVersion=1\n"), false);
        EXPECT_EQ(l.result, -88);
        EXPECT_EQ(l.errors, Strings{c.error});
        expect_zero_from(l.table, 0);
        EXPECT_FALSE(sb_.exists("/tmp/cat_runs")) << "cat ran";
    }
}

TEST_F(EnvTableTest, EmptyDumpIsRetriedThenRead)
{
    Loaded l = load(std::string(""), std::string("[Version]\nRomVersion=1.2\nMtd13Version=3\n"));
    EXPECT_EQ(l.result, 0);
    // The loader logs one info line for each run of the command, so five lines mean five attempts.
    // A dump that stays empty is then no error: the result is 0 and the version file is still
    // read.
    EXPECT_EQ(l.infos.size(), 5u);
    ASSERT_EQ(l.filled(), 2);
    EXPECT_STREQ(l.table.entry[0].name, "RomVersion");
    EXPECT_STREQ(l.table.entry[0].value, "1.2");
    EXPECT_STREQ(l.table.entry[1].name, "Mtd13Version");
}

TEST_F(EnvTableTest, RetriesStopOnceTheDumpHasContent)
{
    // Prints nothing on its first two runs, then the real content.
    ASSERT_TRUE(sb_.write_file("/tmp/bin/cat",
                               "#!/bin/sh\necho run >> /tmp/cat_runs\n"
                               "[ $(wc -l < /tmp/cat_runs) -ge 3 ] && exec /bin/cat \"$@\"\n"
                               "exit 0\n",
                               0755));
    // The script exits with 0 and no output on runs one and two, which counts as an empty dump and
    // not as a failure. On the third run cat_runs has three lines and the real cat takes over, so
    // three info lines are expected rather than five.
    Loaded l = load(std::string("SW_OEM a\n"), std::nullopt, false);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.infos.size(), 3u);
    ASSERT_EQ(l.filled(), 1);
    EXPECT_STREQ(l.table.entry[0].value, "a");
}

TEST_F(EnvTableTest, RandomBytes)
{
    // Mostly short lines of arbitrary bytes (NULs included), now and then a
    // very long one.
    std::mt19937 rng(20240601);
    std::string dump;
    for (int i = 0; i < 200000; ++i) {
        const auto r = rng() % 100;
        // Out of 100 draws about 6 give a newline, 6 a blank, 3 a tab and the rest a random byte.
        // The fixed seed makes the input the same on each run.
        dump += r < 6 ? '\n' : r < 12 ? ' ' : r < 15 ? '\t' : static_cast<char>(rng() & 0xFF);
        // True at i = 0, 50000, 100000 and 150000, so four lines with up to 399 digits test
        // numbers far too long for an address.
        if (i % 50000 == 0)
            dump += "\nmtd3 " + std::string(static_cast<size_t>(rng() % 400), 'f') + ",1\n";
    }
    Loaded l = load(dump, std::nullopt);
    // Either outcome is allowed, because random lines may or may not fill the table. What must
    // hold is that the loader returns, each name is terminated within its field, and something was
    // reported.
    EXPECT_TRUE(l.result == 0 || l.result == -88) << l.result;
    for (const auto &e : l.table.entry) {
        EXPECT_NE(memchr(e.name, '\0', sizeof(e.name)), nullptr);
        EXPECT_LE(strlen(e.name), static_cast<size_t>(ENV_NAME_MAX));
    }
    EXPECT_FALSE(l.errors.empty());
}

TEST(EnvLookup, NamesAndArguments)
{
    EnvTable t{};
    strcpy(t.entry[0].name, "mtd1");
    strcpy(t.entry[1].name, "mtd10");
    strcpy(t.entry[2].name, "mtd1");
    // The lookup of 52 x's below must not match this entry, although the field holds nothing but
    // x.
    memset(t.entry[49].name, 'x', sizeof(t.entry[49].name));  // no terminator
    // No lookup gives -5, so it shows whether index was written. It is set again before the
    // failing calls, and the last check covers all four of them at once.
    int index = -5;
    // mtd1 is a prefix of mtd10, so these two lookups show that names match in full in both
    // directions. Of the two mtd1 entries, 0 and 2, the first is returned.
    EXPECT_EQ(env_lookup(&t, "mtd10", &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(env_lookup(&t, "mtd1", &index), 0);
    EXPECT_EQ(index, 0);
    index = -5;
    EXPECT_EQ(env_lookup(&t, "mtd", &index), -1);
    EXPECT_EQ(env_lookup(&t, std::string(52, 'x').c_str(), &index), -1);
    EXPECT_EQ(env_lookup(&t, nullptr, &index), -1);
    EXPECT_EQ(env_lookup(nullptr, "mtd1", &index), -1);
    EXPECT_EQ(index, -5);
}

}  // namespace
