// devsim and the files around it: the folder a run keeps its files in
// (never one that holds files devsim did not keep there, unless --force),
// every write checked (a full disk is named, and a run whose files could
// not be kept never ends as a success), the device program a description
// names, and the errors of a rehearsal's files. The full disks are small
// tmpfs mounts in a mount namespace of the test's own. Every run is on the
// simulated clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_writer.h"
#include "sim/device.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

class DevsimFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/devsim-files-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        package_ = write_package();
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static std::string read(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void write(const std::string &name, const std::string &text) const
    {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // Runs the shell script (devsim is $DEVSIM there); stdout and stderr apart.
    Outcome sh(const std::string &script) const
    {
        write(".script", "export DEVSIM='" + sim::build_path("devsim") + "'\n" + script + "\n");
        Outcome r;
        const int st = system(("sh '" + path(".script") + "' >'" + path(".out") + "' 2>'" + path(".err") + "'").c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = read(path(".out"));
        r.err = read(path(".err"));
        return r;
    }
    Outcome devsim(const std::string &args) const { return sh("\"$DEVSIM\" " + args); }
    // The script in a mount namespace of its own with a tmpfs of size at
    // folder (made first).
    Outcome on_tmpfs(const std::string &folder, const std::string &size, const std::string &script) const
    {
        fs::create_directories(folder);
        return sh("unshare -rm sh -c 'mount -t tmpfs -o size=" + size + " tmpfs " + folder + " && " + script +
                  "'");
    }

    // mtd2 newer than the default device's version.
    std::string write_package() const
    {
        RomPackageSpec spec;
        spec.rom_version[0] = 1;
        spec.rom_version[1] = 10;
        spec.rom_version[3] = 22;
        RomPartitionSpec p;
        p.partition_id = 2;
        p.partition_version[0] = 2;
        p.partition_version[3] = 1;
        p.data.resize(200000);
        std::mt19937 gen(7);
        for (uint8_t &b : p.data)
            b = static_cast<uint8_t>(gen());
        spec.partitions.push_back(p);
        std::vector<uint8_t> image;
        EXPECT_EQ(rom_build(spec, &image), 0);
        write("fw.rom", std::string(image.begin(), image.end()));
        return path("fw.rom");
    }

    std::string dir_, package_;
};

// A firmware folder with images of its own is never overwritten: run, demo
// and rehearse refuse it unless --force; a folder devsim kept is its own
// to write again, and an empty one is taken.
TEST_F(DevsimFiles, KeepRefusesAFolderThatHoldsOtherFiles)
{
    write("fw/mtd2.img", "the firmware engineer's image");
    write("fw/report.json", "{\"mine\": true}");
    write("devices/default.toml", "expect = \"installed\"\n");
    for (const std::string &cmd : {"run " + package_ + " --fast -q --keep " + path("fw"),
                                   "demo --fast -q --keep " + path("fw"),
                                   "rehearse " + package_ + " --devices " + path("devices") + " -q --keep " +
                                       path("fw")}) {
        const Outcome r = devsim(cmd);
        EXPECT_EQ(r.status, 4) << cmd << "\n" << r.err;
        EXPECT_NE(r.err.find("devsim: the folder " + path("fw") +
                             " (--keep) holds files that devsim did not keep there (mtd2.img, report.json)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_EQ(read(path("fw/mtd2.img")), "the firmware engineer's image") << cmd;
        EXPECT_EQ(read(path("fw/report.json")), "{\"mine\": true}") << cmd;
    }
    // --force takes it; then it is devsim's folder, written again without.
    const Outcome forced = devsim("run " + package_ + " --fast -q --keep " + path("fw") + " --force --json");
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(fs::file_size(path("fw/mtd2.img")), 0x400000u);
    EXPECT_EQ(json::parse(read(path("fw/report.json")))["verdict"], "succeeded");
    EXPECT_EQ(devsim("run " + package_ + " --fast -q --keep " + path("fw")).status, 0);
    fs::create_directories(path("empty"));
    EXPECT_EQ(devsim("run " + package_ + " --fast -q --keep " + path("empty")).status, 0);
}

// A full folder for --keep: the run says which file and why, exits 4, and
// leaves no report.json (nor any half-written file).
TEST_F(DevsimFiles, AFullKeepFolderIsNamedAndNeverASuccess)
{
    const std::string full = path("full");
    const Outcome r = on_tmpfs(full, "1m",
                           "\"$DEVSIM\" run " + package_ + " --fast -q --json --keep " + full +
                               "/k; echo $? > " + path("status") + "; ls -A " + full + "/k > " + path("left") +
                               "; find " + full + "/k -maxdepth 1 -type f -empty >> " + path("left"));
    EXPECT_EQ(read(path("status")), "4\n") << r.err;
    EXPECT_NE(r.err.find("devsim: the run's files could not all be kept: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(full + "/k/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
    const json report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report["exit_code"], 4);
    EXPECT_NE(report["error"].get<std::string>().find("No space left on device"), std::string::npos);
    const std::string left = read(path("left"));
    EXPECT_EQ(left.find("report.json"), std::string::npos) << left;
    EXPECT_EQ(left.find("mtd2.img"), std::string::npos) << left;
    EXPECT_EQ(left.find(full), std::string::npos) << "empty files left:\n" << left;
}

// A full TMPDIR (where the device root is made), a full standard output and
// a page that cannot be written: each named with its reason, status 4.
TEST_F(DevsimFiles, FullTmpdirOutputAndPageAreNamed)
{
    const std::string tmp = path("tmp");
    const Outcome r = on_tmpfs(tmp, "3m", "TMPDIR=" + tmp + " \"$DEVSIM\" run " + package_ + " --fast -q --keep " +
                                          path("k"));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("devsim: cannot "), std::string::npos) << r.err;

    const Outcome out = sh("\"$DEVSIM\" plan " + package_ + " > /dev/full");
    EXPECT_EQ(out.status, 4);
    EXPECT_NE(out.err.find("devsim: cannot write the report to standard output: No space left on device"),
              std::string::npos)
        << out.err;
    const Outcome page = devsim("plan " + package_ + " --html /dev/full");
    EXPECT_EQ(page.status, 4);
    EXPECT_NE(page.err.find("devsim: cannot write the web page /dev/full: No space left on device"),
              std::string::npos)
        << page.err;
    // A page's folder that does not exist is said before the run.
    const Outcome nowhere = devsim("run " + package_ + " --fast -q --html " + path("no/such/page.html"));
    EXPECT_EQ(nowhere.status, 4);
    EXPECT_NE(nowhere.err.find("devsim: the web page's folder (--html) " + path("no/such/") +
                               ": No such file or directory"),
              std::string::npos)
        << nowhere.err;
    EXPECT_EQ(nowhere.err.find("progress"), std::string::npos) << nowhere.err;
}

// A rehearsal whose folder fills up: every device's error says so.
TEST_F(DevsimFiles, ARehearsalOnAFullDiskSaysSo)
{
    write("devices/one.toml", "expect = \"installed\"\n");
    const std::string full = path("full");
    const Outcome r = on_tmpfs(full, "2m", "\"$DEVSIM\" rehearse " + package_ + " --devices " + path("devices") +
                                           " -q --json --keep " + full + "/r > " + path("report.json"));
    const json report = json::parse(read(path("report.json")), nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.err;
    EXPECT_EQ(report["exit_code"], 4);
    const std::string error = report["devices"][0]["outcome"]["error"];
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
}


// Values that would break the device files they go into (a [versions]
// value that starts a section of its own, a carriage return in the
// environment dump, a NUL in a board file) and fault lists longer than the
// simulator takes are refused with the line that says so.
TEST_F(DevsimFiles, DescriptionsThatWouldBreakDeviceFilesAreRefused)
{
    std::string blocks;
    for (int b = 0; b < 33; ++b)
        blocks += (b == 0 ? "" : ", ") + std::to_string(b);
    const struct {
        const char *name;
        std::string text, says;
    } cases[] = {
        {"section", "[versions]\nRomVersion = \"1.0.0.0\\n[Other]\"\n",
         "line 2: version RomVersion holds the control character 0x0a (a line break)"},
        {"cr", "[env]\nHWA_0 = \"x\\r\"\n", "line 2: env HWA_0 holds the control character 0x0d (a carriage return)"},
        {"nul", "[board]\nhwid = \"version=5\\u0000\"\n", "line 2: hwid holds the control character 0x00 (NUL)"},
        {"blocks", "[[partition]]\nid = 2\nsize = 0x800000\nbad_blocks = [" + blocks + "]\n",
         "line 4: bad_blocks lists 33 blocks; the simulator takes at most 32 per list"},
        {"faults", "[[partition]]\nid = 2\nsize = 0x800000\nwrite_fail = [" + blocks + "]\n",
         "write_fail lists 33 blocks"},
    };
    for (const auto &c : cases) {
        write(std::string(c.name) + ".toml", c.text);
        const Outcome r = devsim("plan " + package_ + " --device " + path(std::string(c.name) + ".toml"));
        EXPECT_EQ(r.status, 4) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("devsim: " + path(std::string(c.name) + ".toml") + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    }
}


// The plan says why for each partition: the partition at which a refusal
// stopped names the result (an mtd2 too small for its data: never "the
// same version"), and a package that is installed already is said to be
// so, not accepted.
TEST_F(DevsimFiles, PlanSaysWhyForEachPartition)
{
    write("small.toml", "[[partition]]\nid = 2\nstart = 0x400000\nsize = 0x20000\n"
                        "[[partition]]\nid = 4\nstart = 0x800000\nsize = 0x20000\n");
    const Outcome small = devsim("plan " + package_ + " --device " + path("small.toml") + " --json");
    EXPECT_EQ(small.status, 1) << small.err;
    const json r = json::parse(small.out, nullptr, false);
    ASSERT_TRUE(r.is_object()) << small.out;
    EXPECT_EQ(r["verification"]["result_name"], "UPD_MSG_MTD_ADDR_ERR");
    ASSERT_EQ(r["plan"].size(), 1u);
    EXPECT_EQ(r["plan"][0]["reason"].get<std::string>().rfind("refused here: UPD_MSG_MTD_ADDR_ERR (", 0), 0u)
        << r["plan"][0]["reason"];
    EXPECT_EQ(r["signature"]["trailer"], "none");
    EXPECT_EQ(r["signature"]["checked"], false);
    const Outcome text = devsim("plan " + package_ + " --device " + path("small.toml"));
    EXPECT_NE(text.out.find("signature  none (no trailer after the package); the device checks no signature"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("installed version is the same"), std::string::npos) << text.out;

    write("current.toml", "[versions]\nRomVersion = \"1.10.0.22\"\nMtd2Version = \"2.0.0.1\"\n");
    const Outcome current = devsim("plan " + package_ + " --device " + path("current.toml"));
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_NE(current.out.find("result -86 UPD_MSG_ROM_VERSION_SAME"), std::string::npos) << current.out;
    EXPECT_NE(current.out.find("the package's ROM version is installed already: the device would write nothing"),
              std::string::npos)
        << current.out;
    EXPECT_EQ(current.out.find("would accept"), std::string::npos) << current.out;
}


// A device program ended by a signal that no power cut sent is a crash of
// its own (status 6), not a handover's or a refusal's ending.
TEST_F(DevsimFiles, AProgramEndedByASignalIsACrash)
{
    write("crash.sh", "#!/bin/sh\nkill -SEGV $$\n");
    ASSERT_EQ(chmod(path("crash.sh").c_str(), 0755), 0);
    const Outcome r = devsim("run " + package_ + " --fast -q --json --upgrader " + path("crash.sh") + " --keep " +
                             path("k"));
    EXPECT_EQ(r.status, 6) << r.err;
    const json report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report["verdict"], "killed");
    EXPECT_EQ(report["signal"], 11);
    EXPECT_EQ(report["exit_code"], 6);
    const Outcome text = devsim("run " + package_ + " --fast -q --upgrader " + path("crash.sh") + " --keep " +
                                path("k"));
    EXPECT_NE(text.out.find("outcome: the device program was ended by a signal (a crash, not a power cut)"),
              std::string::npos)
        << text.out;
}


// The kept device remembers its description: --kept-device alone boots it
// as it was described, and a --device of another geometry is refused with
// what to leave out.
TEST_F(DevsimFiles, AKeptDeviceBootsAsItWasDescribed)
{
    write("two.toml", "[[partition]]\nid = 2\nstart = 0x400000\nsize = 0x80000\nbad_blocks = [1]\n");
    write("other.toml", "[[partition]]\nid = 2\nstart = 0x400000\nsize = 0x100000\n");
    ASSERT_EQ(devsim("run " + package_ + " --device " + path("two.toml") + " --fast -q --power-cut 3 --keep " +
                     path("cut"))
                  .status,
              5);
    const Outcome again = devsim("run " + package_ + " --fast -q --json --kept-device " + path("cut") +
                                 " --keep " + path("after"));
    ASSERT_EQ(again.status, 0) << again.err;
    const json r = json::parse(again.out, nullptr, false);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["device"]["partitions"].size(), 1u);
    EXPECT_EQ(r["device"]["partitions"][0]["bad_blocks"], json::array({1}));
    const Outcome other = devsim("run " + package_ + " --device " + path("other.toml") + " --fast -q --kept-device " +
                                 path("cut") + " --keep " + path("other"));
    EXPECT_EQ(other.status, 4);
    EXPECT_NE(other.err.find("(it was described by " + path("two.toml") + ", this run by " + path("other.toml") +
                             ": leave --device out to boot it as it was described)"),
              std::string::npos)
        << other.err;
}


// Each subcommand's --help lists the exit statuses it can end with, in its
// own words: none of another subcommand's.
TEST_F(DevsimFiles, EachSubcommandsHelpHasItsOwnStatuses)
{
    const struct {
        const char *sub;
        const char *has;
        std::vector<std::string> not_there;
    } cases[] = {
        {"plan", "  1       the package is refused", {"rehearse", "run,", "demo", "power", "  3 ", "  5 "}},
        {"rehearse", "  0       every device ended as expected", {"the package is accepted", "UI", "  5 ", "  6 "}},
        {"run", "  5       the power was cut", {"the package is refused", "every device"}},
        {"demo", "  6       the device program was ended by a signal", {"every device", "  5 "}},
    };
    for (const auto &c : cases) {
        const Outcome r = devsim(std::string(c.sub) + " --help");
        EXPECT_EQ(r.status, 0);
        const std::string statuses = r.out.substr(r.out.find("Exit status:"));
        EXPECT_NE(statuses.find(c.has), std::string::npos) << c.sub << "\n" << statuses;
        for (const std::string &n : c.not_there)
            EXPECT_EQ(statuses.find(n), std::string::npos) << c.sub << " shows " << n << "\n" << statuses;
    }
}

}  // namespace
