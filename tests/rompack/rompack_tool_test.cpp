// The rompack command-line tool, run as a program on files in a temp dir.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/rom_format.h"
#include "rompack/rom_writer.h"

// Runs the built rompack program as a child process and judges it by its exit status, its two
// output streams and the files it leaves. The fixture gives each test a fresh directory, in which
// the test writes manifests, key files and data before it starts the tool. Where a package must be
// wrong in a chosen field, the test fills a RomPackageSpec and calls rom_build itself, then hands
// the image to the tool. The signing tests start from a package already built and a key pair
// already made. The program must be built before these tests run.
extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// The defaults stand for a tool that could not be started. A tool killed by a signal also keeps
// status -1, so a crash cannot pass for an expected exit status.
struct ToolRun {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out, err;
};

// A test writes its input with write() or random_file(), calls rompack() as often as it likes, and
// reads results back with read_text() or read_bytes(). The helpers are const because they change
// files in the directory, not the fixture.
class RompackTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rompack_tool_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Without this check a missing program would show up as status -1 in one test after
        // another. dir_ is already set, so TearDown still removes the directory.
        ASSERT_EQ(access(tool().c_str(), X_OK), 0) << tool() << " is not built";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            (void)system(("rm -rf '" + dir_ + "'").c_str());  // best effort clean-up
    }

    static std::string tool() { return std::string(UPGRADER_BIN_DIR) + "/rompack"; }
    // Some tests pass a whole message such as "m.toml:2: ..." through this, which puts the
    // directory in front of the file name just as the tool prints it.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // stdin_file: the tool's standard input ("" = none).
    ToolRun rompack(std::vector<std::string> args, const std::string &stdin_file = "") const
    {
        // Taken by value because the program's path goes in front. This has to come before the
        // pointers below are taken, since the insertion moves the strings.
        args.insert(args.begin(), tool());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Files and not pipes: the tool can write as much as it likes without blocking, and nobody
        // has to read while it runs. Each run truncates the files of the one before.
        const std::string out_file = path(".out"), err_file = path(".err");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // With /dev/null a tool that reads standard input meets its end at once and does not wait
        // on the terminal of the test run.
        posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY,
                                         0);
        ToolRun r;
        pid_t pid = -1;
        // posix_spawn does not search PATH, so argv[0] must be the full path. It returns an error
        // number and does not report through errno. The tool gets the test's own environment.
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return r;
        int ws = 0;
        // WEXITSTATUS has a meaning only after a normal exit. For a tool ended by a signal the
        // status stays -1.
        if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws))
            r.status = WEXITSTATUS(ws);
        r.out = read_text(out_file);
        r.err = read_text(err_file);
        return r;
    }

    // A missing file reads as empty. Tests that compare an extracted file with data that is not
    // empty therefore fail when the file was not written.
    static std::string read_text(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static Bytes read_bytes(const std::string &file)
    {
        const std::string s = read_text(file);
        return Bytes(s.begin(), s.end());
    }
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when the tool starts.
    void write(const std::string &name, const Bytes &data) const
    {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // The C++ standard fixes the sequence of mt19937 for a given seed, so size and seed name the
    // same content on every run. The data is returned so that a test can compare it with what the
    // tool extracts.
    Bytes random_file(const std::string &name, size_t size, unsigned seed) const
    {
        std::mt19937 rng(seed);
        Bytes data(size);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        write(name, data);
        return data;
    }

    std::string dir_;
};

// Leaves out device_id, for which the round trip expects the tool's default, and lists id 256
// before 255, so a tool that sorted partitions by id would be noticed. Hex numbers, a negative
// version part and both spellings of a partition's type, given and left out, are covered too.
const char kManifest[] = R"([rom]
rom_version = "1.10.0.21"
rom_type = 7
process_type = 0
oem_id = 0x0E
mid_version = [0, 1, 2, -1]
sw_protect = 5
compat_flags = 0x20
encrypt_type = 1
scramble_key = 77

[[partition]]
id = 3
version = "1.0.0.3"
file = "kernel.img"

[[partition]]
id = 13
version = "2.0.0.1"
process_type = 1
data_type = 9
file = "tiny.bin"

[[partition]]
id = 256
type = "config_modify"
version = "3.3.3.3"
file = "config.bin"

[[partition]]
id = 255
type = "upgrader_tool"
version = "1.10.0.22"
file = "tool.bin"
)";

// Follows one package through build, info, extract and a second build. The last step is the
// strongest: the extracted manifest and data must give the same bytes again, so extract may lose
// nothing that build uses.
TEST_F(RompackTool, BuildInfoExtractRoundTrip)
{
    const Bytes kernel = random_file("kernel.img", 5001, 1);
    const Bytes tiny = random_file("tiny.bin", 3, 2);
    const Bytes config = random_file("config.bin", 1500, 3);
    const Bytes tool_data = random_file("tool.bin", 2048, 4);
    write("fw.toml", kManifest);

    ToolRun r = rompack({"build", "-o", path("a.rom"), path("fw.toml")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same input must give the same bytes, so nothing like a build time may enter the package.
    r = rompack({"build", "-o", path("b.rom"), path("fw.toml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes package = read_bytes(path("a.rom"));
    EXPECT_EQ(read_bytes(path("b.rom")), package);

    r = rompack({"info", path("a.rom"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const json &h = j["header"];
    EXPECT_EQ(j["file_size"], package.size());
    EXPECT_EQ(h["magic_num"], ROM_MAGIC);
    EXPECT_EQ(h["rom_header_size"], 128);
    // info reports the stored checksum and the one it computes side by side. Comparing the two
    // saves the test from working out the value itself.
    EXPECT_EQ(h["rom_header_checksum"], h["rom_header_checksum_computed"]);
    EXPECT_EQ(h["rom_type"], 7);
    // Not in the manifest: this is the default that build fills in.
    EXPECT_EQ(h["device_id"], 562);
    EXPECT_EQ(h["oem_id"], 14);
    EXPECT_EQ(h["rom_version"], "1.10.0.21");
    EXPECT_EQ(h["mid_version"], "0.1.2.-1");
    EXPECT_EQ(h["sw_protect"], 5);
    EXPECT_EQ(h["compat_flags"], 0x20);
    EXPECT_EQ(h["encrypt_type"], 1);
    EXPECT_EQ(h["scramble_key"], 77);
    EXPECT_EQ(h["partition_num"], 4);
    EXPECT_EQ(h["rom_checksum"], h["rom_checksum_computed"]);
    EXPECT_EQ(h["keys_match"], true);
    EXPECT_TRUE(h["unreadable"].empty());
    EXPECT_EQ(j["verdict"]["good"], true);
    EXPECT_EQ(j["verdict"]["check"], "good");

    // data points into the vectors at the top of the test, which therefore must stay alive and
    // unchanged through the loop.
    struct Want {
        uint32_t id;
        const char *kind;
        const char *version;
        const Bytes *data;
        bool encrypted;
    };
    // In the order of the manifest, which the package must keep. The 3-byte partition and the
    // upgrader_tool are expected in plain form although encrypt_type is 1.
    const Want want[] = {{3, "flash", "1.0.0.3", &kernel, true},
                         {13, "flash", "2.0.0.1", &tiny, false},
                         {256, "config_modify", "3.3.3.3", &config, true},
                         {255, "upgrader_tool", "1.10.0.22", &tool_data, false}};
    // Fatal on purpose: the loop indexes four entries, and a constant json array does not check
    // its index.
    ASSERT_EQ(j["partitions"].size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        const json &p = j["partitions"][k];
        SCOPED_TRACE(p.dump());
        EXPECT_EQ(p["partition_id"], want[k].id);
        EXPECT_EQ(p["kind"], want[k].kind);
        EXPECT_EQ(p["partition_version"], want[k].version);
        EXPECT_EQ(p["partition_size"], want[k].data->size());
        EXPECT_EQ(p["partition_checksum"], p["partition_checksum_computed"]);
        EXPECT_EQ(p["partition_header_checksum"], p["partition_header_checksum_computed"]);
        EXPECT_EQ(p["head_encrypted"], want[k].encrypted);
        // The offset counts from the start of the file, ROM header included, so it indexes the
        // package directly.
        const size_t off = p["partition_offset"];
        const Bytes stored(package.begin() + static_cast<long>(off),
                           package.begin() + static_cast<long>(off + want[k].data->size()));
        // One line for both cases: an encrypted partition must differ from its input file, a plain
        // one must equal it.
        EXPECT_EQ(stored == *want[k].data, !want[k].encrypted);
    }
    EXPECT_EQ(j["partitions"][1]["process_type"], 1);
    EXPECT_EQ(j["partitions"][1]["partition_data_type"], 9);

    r = rompack({"extract", path("a.rom"), path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file names hold the position in the package with two digits and then the partition id,
    // so partitions that share an id would still get separate files.
    EXPECT_EQ(read_bytes(path("out/partition_00_id3.bin")), kernel);
    EXPECT_EQ(read_bytes(path("out/partition_01_id13.bin")), tiny);
    EXPECT_EQ(read_bytes(path("out/partition_02_id256.bin")), config);
    EXPECT_EQ(read_bytes(path("out/partition_03_id255.bin")), tool_data);
    // The extracted manifest builds the same package again.
    r = rompack({"build", "-o", path("c.rom"), path("out/manifest.toml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(path("c.rom")), package);

    r = rompack({"info", path("a.rom")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The blanks count: the test pins the column in which the values start.
    EXPECT_NE(r.out.find("rom_version                1.10.0.21"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("verdict: good"), std::string::npos) << r.out;
    r = rompack({"verify", path("a.rom")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// mutate gets a sound spec and breaks or changes one thing in it. code is the number in the
// verdict of info, while status is what verify exits with. The two are separate because several
// exit statuses can share one code: -98 comes with 12 and with 15.
struct VerifyCase {
    const char *name;
    std::function<void(RomPackageSpec &)> mutate;
    int code;    // 0 = good
    int status;  // of verify
    const char *phrase;
};

// GoogleTest finds this by the type's namespace, so it must stay in the same one as VerifyCase.
// Without it a failure would print the raw bytes of the struct, std::function included.
void PrintTo(const VerifyCase &c, std::ostream *os)
{
    *os << c.name;
}

class RompackVerify : public RompackTool, public ::testing::WithParamInterface<VerifyCase> {};

// verify and info must agree on a package: the message that verify prints is put together here
// from the verdict that info gives as JSON.
TEST_P(RompackVerify, ExitStatusAndMessageNameTheFailingCheck)
{
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    spec.scramble_key[0] = 9;
    // Two partitions of 1101 and 1102 bytes, filled with 1 and 2, so that a case can damage either
    // the first or the second.
    for (uint32_t id : {1u, 2u}) {
        RomPartitionSpec p;
        p.partition_id = id;
        p.data.assign(1100 + id, static_cast<uint8_t>(id));
        spec.partitions.push_back(p);
    }
    // Runs after the defaults are set, so a case can also replace the scramble key chosen above.
    GetParam().mutate(spec);
    Bytes image;
    // The builder has to accept the wrong values as given. If it refused or corrected them, the
    // tool would not meet the fault.
    ASSERT_EQ(rom_build(spec, &image), 0);
    write("p.rom", image);

    const ToolRun r = rompack({"verify", path("p.rom")});
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    if (GetParam().code == 0) {
        EXPECT_EQ(r.out, path("p.rom") + ": good\n");
        return;
    }
    // info ends with status 0 here even though the package is bad. It reports the verdict and does
    // not act on it.
    const ToolRun info = rompack({"info", "--json", path("p.rom")});
    ASSERT_EQ(info.status, 0) << info.err;
    const json v = json::parse(info.out)["verdict"];
    EXPECT_EQ(v["code"], GetParam().code);
    EXPECT_EQ(v["good"], false);
    EXPECT_EQ(v["phrase"], GetParam().phrase);
    // Position 0 means that the message starts with the file, then the name of the check, then the
    // phrase in brackets.
    EXPECT_EQ(r.err.find(path("p.rom") + ": " + v["check"].get<std::string>() + " (" + GetParam().phrase + "): "), 0u)
        << r.err;
    // A fault of the whole package has no partition number in the verdict, and then the message is
    // not searched for one.
    if (v["partition"].is_number()) {
        EXPECT_NE(r.err.find("): partition " + std::to_string(v["partition"].get<int>())), std::string::npos)
            << r.err;
    }
}

// Besides the faults there are sound packages with unusual header sizes, which verify must not
// refuse. The two rows with code -91 show why the exit status says more: 22 is data that does not
// match its checksum, 11 is data that runs past the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Checks, RompackVerify,
    ::testing::Values(
        VerifyCase{"Good", [](RomPackageSpec &) {}, 0, 0, "good"},
        VerifyCase{"RomMagic", [](RomPackageSpec &s) { s.magic_num = 0x4D4F5252; }, -100, 10, "not a ROM package"},
        VerifyCase{"TailMagic", [](RomPackageSpec &s) { s.tail_magic = 1; }, -99, 13, "ROM header tail magic wrong"},
        // Above 128 the device descrambles a longer range, the tail magic
        // inside it (a key byte of 0 or 128 turns the range of 164 - 36 bytes
        // not at all, as a range that holds the key byte needs).
        VerifyCase{"HeaderSize130", [](RomPackageSpec &s) { s.rom_header_size = 130; }, 0, 0, "good"},
        VerifyCase{"TailMagicOfHeaderSize130",
                   [](RomPackageSpec &s) {
                       // The descrambled range is 130 - 36 = 94 bytes here, and the key byte 9 set
                       // in the test body stays in use.
                       s.rom_header_size = 130;
                       s.tail_magic = 1;
                   },
                   -99, 13, "ROM header tail magic wrong"},
        VerifyCase{"HeaderSize164",
                   [](RomPackageSpec &s) {
                       s.rom_header_size = 164;
                       // 128 is the length of the range, 164 - 36, so a turn by 128 places comes
                       // back to the start: 128 % 128 = 0.
                       s.scramble_key[0] = 128;
                   },
                   0, 0, "good"},
        VerifyCase{"TailMagicOfHeaderSize164",
                   [](RomPackageSpec &s) {
                       s.rom_header_size = 164;
                       s.scramble_key[0] = 128;
                       // With a key byte that turns nothing, this value reaches the check as
                       // written, so the result depends on the tail magic alone.
                       s.tail_magic = 1;
                   },
                   -99, 13, "ROM header tail magic wrong"},
        VerifyCase{"PlainHeaderSize100", [](RomPackageSpec &s) { s.rom_header_size = 100; }, 0, 0, "good"},
        VerifyCase{"PartitionNum", [](RomPackageSpec &s) { s.partition_num = 15; }, -79, 14, "more than 14 partitions"},
        VerifyCase{"RomHeaderChecksum", [](RomPackageSpec &s) { s.rom_header_checksum = 0; }, -98, 15,
                   "ROM header checksum mismatch"},
        VerifyCase{"RomHeaderSizeAbove164", [](RomPackageSpec &s) { s.rom_header_size = 165; }, -98, 12,
                   "ROM header size out of range"},
        VerifyCase{"RomChecksum", [](RomPackageSpec &s) { s.rom_checksum = 1; }, -97, 16, "package checksum mismatch"},
        VerifyCase{"PartitionMagic", [](RomPackageSpec &s) { s.partitions[1].magic_num = 0; }, -93, 20,
                   "partition header magic wrong"},
        VerifyCase{"PartitionHeaderChecksum",
                   [](RomPackageSpec &s) { s.partitions[0].partition_header_checksum = 0; }, -92, 21,
                   "partition header checksum mismatch"},
        VerifyCase{"PartitionChecksum", [](RomPackageSpec &s) { s.partitions[1].partition_checksum = 5; }, -91, 22,
                   "partition data checksum mismatch"},
        VerifyCase{"PartitionDataPastTheEnd",
                   [](RomPackageSpec &s) { s.partitions[1].partition_size = 0x10000000; }, -91, 11,
                   "the package is cut short"},
        VerifyCase{"PartitionId", [](RomPackageSpec &s) { s.partitions[0].partition_id = 14; }, -90, 23,
                   "partition id not allowed"},
        VerifyCase{"PartitionType", [](RomPackageSpec &s) { s.partitions[0].partition_type = 1; }, -89, 24,
                   "flash partition of a wrong type"}),
    [](const ::testing::TestParamInfo<VerifyCase> &p) { return std::string(p.param.name); });

// One sound package is cut at lengths that each end inside another part. info must still succeed
// and explain the cut, while verify and extract must refuse the file.
TEST_F(RompackTool, TruncatedPackagesGiveAClearVerdictNoCrash)
{
    // With 3000 bytes of data the expected rom_size is 3056. It counts from offset 140, which
    // makes the whole file 3196 bytes.
    random_file("kernel.img", 3000, 1);
    write("m.toml", "[rom]\nrom_version = \"1.0.0.0\"\n[[partition]]\nid = 0\nversion = \"1.1.1.1\"\n"
                    "file = \"kernel.img\"\n");
    ASSERT_EQ(rompack({"build", "-o", path("full.rom"), path("m.toml")}).status, 0);
    const Bytes full = read_bytes(path("full.rom"));
    struct Cut {
        size_t length;
        int code;
        const char *text;
    };
    // 0 and 3 bytes do not hold the 4-byte magic. 11 and 139 hold it but not the 140-byte header.
    // 140 holds the header and nothing after it, and the last cut drops a single byte.
    for (const Cut c : {Cut{0, -100, "magic_num: 4 bytes at offset 0 run past the end of the image (0 bytes)"},
                        Cut{3, -100, "magic_num: 4 bytes"},
                        Cut{11, -98, "the ROM header: 140 bytes at offset 0 run past the end of the image (11 bytes)"},
                        Cut{139, -98, "the ROM header (rom_header_size 128): 140 bytes at offset 0 run past"},
                        Cut{140, -97, "rom_size 3056: 3056 bytes at offset 140 run past the end of the image (140 bytes)"},
                        Cut{full.size() - 1, -97, "rom_size"}}) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        write("cut.rom", Bytes(full.begin(), full.begin() + static_cast<long>(c.length)));
        ToolRun r = rompack({"info", "--json", path("cut.rom")});
        ASSERT_EQ(r.status, 0) << r.err;
        const json v = json::parse(r.out)["verdict"];
        EXPECT_EQ(v["code"], c.code);
        EXPECT_NE(v["detail"].get<std::string>().find(c.text), std::string::npos) << v.dump();
        r = rompack({"info", path("cut.rom")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("verdict: UPD_MSG_"), std::string::npos) << r.out;
        // A file shorter than one word is no package; any other cut is a cut.
        const int status = c.code == -100 ? 10 : 11;
        r = rompack({"verify", path("cut.rom")});
        EXPECT_EQ(r.status, status);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // extract must refuse with the same status as verify, so a script can treat both alike.
        r = rompack({"extract", path("cut.rom"), path("x")});
        EXPECT_EQ(r.status, status) << r.err;
    }
    // A file that is not there is an error of the system, status 1, and not a verdict on a
    // package.
    const ToolRun r = rompack({"info", path("missing.rom")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.rom: No such file or directory"), std::string::npos) << r.err;
}

// Header fields that the file does not hold are never read as zero.
TEST_F(RompackTool, ShortHeadersAreRefusedNotMadeUp)
{
    Bytes twelve(12, 0);
    le32_store(twelve.data(), ROM_MAGIC);
    Bytes thirty_two(32, 0);
    le32_store(thirty_two.data(), ROM_MAGIC);
    // The 32 bytes hold the magic, a header size and a stored checksum of 0. A reader that trusted
    // the size of 20 would find that checksum correct and accept the file.
    le32_store(thirty_two.data() + 4, 20);  // the checksum of five zero words is 0
    for (const Bytes &file : {twelve, thirty_two}) {
        SCOPED_TRACE(file.size());
        write("short.rom", file);
        ToolRun r = rompack({"verify", path("short.rom")});
        EXPECT_EQ(r.status, 11) << r.out << r.err;
        EXPECT_NE(r.err.find("UPD_MSG_ROM_HEADER_CHECKSUM_ERR (the package is cut short): the ROM header"),
                  std::string::npos)
            << r.err;
        r = rompack({"info", "--json", path("short.rom")});
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["verdict"]["code"], -98);
        // Null and not 0: a caller must be able to tell a field that is absent from one whose
        // value is zero.
        EXPECT_TRUE(j["header"]["rom_checksum"].is_null());
        EXPECT_TRUE(j["header"]["rom_checksum_computed"].is_null());
        EXPECT_TRUE(j["header"]["partition_num"].is_null());
    }
}

// Offset plus size wrapping around 2^32 points outside the file: nothing is extracted.
TEST_F(RompackTool, ExtractComputesRangesIn64Bits)
{
    RomPackageSpec spec;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.data.assign(64, 7);
    // 0xFFFFFF00 + 0x140 is 0x100000040. Cut to 32 bits that is 0x40, an end that lies inside the
    // file, so a check done in 32 bits would let it pass.
    p.partition_offset = 0xFFFFFF00u;
    p.partition_size = 0x140u;  // offset + size is 0x40 in 32 bits
    spec.partitions.push_back(p);
    Bytes image;
    // The builder takes the impossible offset and size as given, which is what brings them to
    // extract.
    ASSERT_EQ(rom_build(spec, &image), 0);
    write("wrap.rom", image);
    const ToolRun r = rompack({"extract", path("wrap.rom"), path("out")});
    EXPECT_EQ(r.status, 11) << r.err;
    EXPECT_NE(r.err.find("partition 0: data outside the file, not extracted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("partition_offset 4294967040, partition_size 320"), std::string::npos) << r.err;
    // access() must fail, which means that no file was created for the refused partition, not even
    // an empty one.
    EXPECT_NE(access(path("out/partition_00_id1.bin").c_str(), F_OK), 0);
}

// Each manifest has one mistake, and the message must point to the line a user has to change. A
// missing key has no line of its own, so the line of its table is named.
TEST_F(RompackTool, ManifestErrorsNameTheLineAndTheKey)
{
    // The data file exists, so a row that names it fails for its own mistake and not for a missing
    // file.
    random_file("d.bin", 10, 1);
    const std::string head = "[rom]\nrom_version = \"1.0.0.0\"\n";
    const std::string part = "[[partition]]\nid = 1\nversion = \"1.1.1.1\"\nfile = \"d.bin\"\n";
    std::string fifteen = head;
    for (int i = 0; i < 15; ++i)
        fifteen += part;
    struct Case {
        std::string text;
        std::string message;
    };
    // The row with the unfinished array checks just the file and the line and leaves the wording
    // after them open. 4294967296 is 2^32, one above the largest device_id, and 256 is one above
    // the largest scramble_key.
    const Case cases[] = {
        {"[rom]\nrom_version = \"1.2.3\"\n", "m.toml:2: rom.rom_version: expected \"a.b.c.d\""},
        {head + "devce_id = 3\n", "m.toml:3: unknown key 'devce_id' in [rom]"},
        {head + "device_id = 4294967296\n", "m.toml:3: rom.device_id: 4294967296 is outside 0..4294967295"},
        {head + "encrypt_type = \"yes\"\n", "m.toml:3: rom.encrypt_type: expected an integer, found a string"},
        {head + "scramble_key = 256\n", "m.toml:3: rom.scramble_key: 256 is outside 0..255"},
        {"[rom]\nrom_type = 1\n", "m.toml:1: [rom]: missing key 'rom_version'"},
        {head + "x = [\n", "m.toml:3: "},
        {head + "[[partition]]\nid = 14\nversion = \"1.1.1.1\"\nfile = \"d.bin\"\n",
         "m.toml:4: partition.id 14: must be 0..13 (flash) or 255 and above (special)"},
        {head + "[[partition]]\nid = 255\nversion = \"1.1.1.1\"\nfile = \"d.bin\"\n",
         "m.toml:3: [[partition]] 0: a special partition (id 255 and above) needs a type"},
        {head + "[[partition]]\nid = 2\ntype = \"upgrader_tool\"\nversion = \"1.1.1.1\"\nfile = \"d.bin\"\n",
         "m.toml:5: partition.type: a flash partition (id 0..13) has type flash (0)"},
        {head + "[[partition]]\nid = 2\nversion = \"1.1.1.1\"\n", "m.toml:3: [[partition]] 0: missing key 'file'"},
        {fifteen, "m.toml:59: 15 partitions; a package holds at most 14"},
    };
    for (const Case &c : cases) {
        write("m.toml", c.text);
        const ToolRun r = rompack({"build", "-o", path("x.rom"), path("m.toml")});
        EXPECT_EQ(r.status, 3) << c.text;
        // path() puts the directory in front of the whole message, because the tool prints the
        // manifest by the path it was given.
        EXPECT_NE(r.err.find(path(c.message)), std::string::npos) << "want: " << c.message << "\ngot: " << r.err;
        // A refused manifest must not leave an output file behind.
        EXPECT_NE(access(path("x.rom").c_str(), F_OK), 0);
    }
}

std::string key_file(const std::string &key, const uint8_t *table)
{
    std::string hex;
    char b[3];
    for (int i = 0; i < 256; ++i) {
        snprintf(b, sizeof(b), "%02x", table[i]);
        hex += b;
    }
    return "; test keys\n[rompack]\npartition_head_key = " + key +
           "\npartition_head_iv = 000102030405060708090a0b0c0d0e0f\nheader_subst_table = " + hex + "\n";
}

// The package is built with keys other than the built-in ones. It is then read with the right
// keys, with the built-in ones and with none, to show which fields depend on them.
TEST_F(RompackTool, KeysFromAFileAndUnreadableFieldsWithoutThem)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(i * 7 + 1);  // 7 is odd: a permutation
    write("other.keys", key_file("Other-Key-16char", table));
    random_file("k.img", 2000, 5);
    write("m.toml", "[rom]\nrom_version = \"1.0.0.0\"\nencrypt_type = 1\nscramble_key = 3\n"
                    "[[partition]]\nid = 0\nversion = \"1.1.1.1\"\nfile = \"k.img\"\n");
    ASSERT_EQ(rompack({"build", "--keys", path("other.keys"), "-o", path("o.rom"), path("m.toml")}).status, 0);

    ToolRun r = rompack({"info", "--json", "--keys", path("other.keys"), path("o.rom")});
    ASSERT_EQ(r.status, 0) << r.err;
    json h = json::parse(r.out)["header"];
    EXPECT_EQ(h["keys_match"], true);
    EXPECT_EQ(h["device_id"], 562);

    // Wrong keys and no keys must look the same here: the scrambled fields are null in both runs
    // and not filled with nonsense.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"info", "--json", path("o.rom")},
                                                 std::vector<std::string>{"info", "--json", "--no-keys", path("o.rom")}}) {
        r = rompack(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out);
        h = j["header"];
        EXPECT_TRUE(h["device_id"].is_null());
        EXPECT_TRUE(h["rom_version"].is_null());
        EXPECT_EQ(h["unreadable"].size(), 8u) << h.dump();
        // These fields can be read without keys, and so can the partition versions below.
        EXPECT_EQ(h["partition_num"], 1);
        EXPECT_EQ(h["encrypt_type"], 1);
        EXPECT_EQ(j["verdict"]["good"], true);  // structure and checksums need no keys
        EXPECT_EQ(j["partitions"][0]["partition_version"], "1.1.1.1");
    }
    r = rompack({"info", "--no-keys", path("o.rom")});
    EXPECT_NE(r.out.find("device_id                  (unreadable)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no keys given; unreadable: rom_type"), std::string::npos) << r.out;

    r = rompack({"extract", "--keys", path("other.keys"), path("o.rom"), path("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(path("out/partition_00_id0.bin")), read_bytes(path("k.img")));
}

// The SHA-256 of a file, from the system's sha256sum.
std::string sha256sum(const std::string &file)
{
    // The name stands in single quotes for the shell, so it must not hold one itself. The names
    // used here do not.
    FILE *p = popen(("sha256sum '" + file + "'").c_str(), "r");
    if (p == nullptr)
        return "";
    // Just the 64 digits at the start of the line are used, so a long file name that does not fit
    // the buffer does no harm.
    char line[128] = {};
    const bool read = fgets(line, sizeof(line), p) != nullptr;
    (void)pclose(p);
    // Empty when the command printed nothing, for instance because it is not installed. The
    // callers check the length of a digest before they rely on it.
    return read ? std::string(line).substr(0, 64) : "";
}

// The 16 key characters, the 16 IV bytes and the 256 table bytes.
Bytes raw_keys(const RomKeys &keys)
{
    // Exactly 16 characters, without a closing zero. Order and lengths are part of the
    // fingerprint: 16 + 16 + 256 = 288 bytes go into the digest.
    Bytes raw(keys.partition_head_key, keys.partition_head_key + 16);
    raw.insert(raw.end(), keys.partition_head_iv, keys.partition_head_iv + 16);
    raw.insert(raw.end(), keys.header_subst_table, keys.header_subst_table + 256);
    return raw;
}

// Works out the fingerprints with sha256sum, apart from the tool's own code, and then looks for
// them in what the tool prints. Each set of keys goes through verify, extract and info, which must
// agree on whether it fits the package.
TEST_F(RompackTool, KeysThatAreNotThePackagesAreNamed)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(i * 7 + 1);
    write("other.keys", key_file("Other-Key-16char", table));
    // The shared table lets the ROM header be descrambled, so nothing but the key check stored in
    // the package can tell this file from the right one.
    write("third.keys", key_file("Third-Key-16char", table));  // the same table, another AES key
    // Fingerprints: the SHA-256 of key, IV and table, cut to 8 bytes.
    auto fingerprint = [&](const Bytes &raw) {
        write("raw.bin", raw);
        // 8 bytes are 16 hex digits.
        return sha256sum(path("raw.bin")).substr(0, 16);
    };
    auto file_keys = [&](const std::string &key) {
        RomKeys k{};
        memcpy(k.partition_head_key, key.data(), 16);
        // Repeats the IV that key_file() writes as text. If one changes, the other has to follow.
        for (int i = 0; i < 16; ++i)
            k.partition_head_iv[i] = static_cast<uint8_t>(i);
        memcpy(k.header_subst_table, table, 256);
        return raw_keys(k);
    };
    const std::string other = fingerprint(file_keys("Other-Key-16char"));
    const std::string third = fingerprint(file_keys("Third-Key-16char"));
    const std::string built_in = fingerprint(raw_keys(rom_built_in_keys()));
    // An empty fingerprint would be found in any text, so the searches below would prove nothing.
    ASSERT_EQ(other.size(), 16u);
    random_file("k.img", 2000, 5);
    write("m.toml", "[rom]\nrom_version = \"1.0.0.0\"\nencrypt_type = 1\n"
                    "[[partition]]\nid = 0\nversion = \"1.1.1.1\"\nfile = \"k.img\"\n");
    ASSERT_EQ(rompack({"build", "--keys", path("other.keys"), "-o", path("o.rom"), path("m.toml")}).status, 0);

    struct Case {
        std::vector<std::string> keys;
        std::string fingerprint;
        int status;            // of verify and extract
        std::string mismatch;  // "" = the keys match
    };
    // The two mismatches read differently on purpose. The built-in keys already fail at the
    // header, while the third file gets past it and is caught by the key check, so the tool can
    // name the keys that were used.
    const Case cases[] = {
        {{"--keys", path("other.keys")}, other, 0, ""},
        {{}, built_in, 4, "the keys " + built_in + " (built-in keys) do not descramble its ROM header"},
        {{"--keys", path("third.keys")}, third, 4,
         "it was built with the keys " + other + ", not with the keys " + third + " (" + path("third.keys") + ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys.empty() ? "built-in keys" : c.keys[1]);
        auto with_keys = [&](std::vector<std::string> args) {
            // The key options go right behind the subcommand, the first entry of args.
            args.insert(args.begin() + 1, c.keys.begin(), c.keys.end());
            return rompack(args);
        };
        ToolRun r = with_keys({"verify", path("o.rom")});
        EXPECT_EQ(r.status, c.status) << r.err;
        r = with_keys({"extract", path("o.rom"), path("out")});
        EXPECT_EQ(r.status, c.status) << r.err;
        // With the wrong keys no file is written, which reads as empty and so differs from the
        // 2000 bytes of the input.
        EXPECT_EQ(read_bytes(path("out/partition_00_id0.bin")) == read_bytes(path("k.img")), c.status == 0);
        EXPECT_EQ(access(path("out/manifest.toml").c_str(), F_OK) == 0, c.status == 0);
        (void)system(("rm -rf '" + path("out") + "'").c_str());
        if (c.status != 0) {
            EXPECT_NE(r.err.find("o.rom: the keys do not match the package: " + c.mismatch), std::string::npos)
                << r.err;
        }

        r = with_keys({"info", "--json", path("o.rom")});
        ASSERT_EQ(r.status, 0) << r.err;
        const json k = json::parse(r.out)["keys"];
        // Comes from the package itself, so it is the same whichever keys the tool is given.
        EXPECT_EQ(k["package_key_check"], other);
        EXPECT_EQ(k["match"], c.status == 0) << k.dump();
        EXPECT_EQ(k["head_keys_confirmed"], c.status == 0) << k.dump();
        EXPECT_EQ(k["fingerprint"], c.fingerprint);
        if (c.status == 0)
            EXPECT_EQ(k["detail"], "");
        else
            EXPECT_EQ(k["detail"].get<std::string>().find(c.mismatch), 0u) << k.dump();
        r = with_keys({"info", path("o.rom")});
        EXPECT_EQ(r.out.find("the keys do not match this package: ") != std::string::npos, c.status != 0) << r.out;
    }
    ToolRun r = rompack({"info", "--json", "--no-keys", path("o.rom")});
    json k = json::parse(r.out)["keys"];
    EXPECT_TRUE(k["fingerprint"].is_null());
    // Null and not false: without keys there is nothing that could match or fail to match.
    EXPECT_TRUE(k["match"].is_null());
    EXPECT_EQ(k["package_key_check"], other);

    // A package of another maker carries no key check: its heads are
    // decrypted, with a warning that nothing confirms the key.
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    RomPartitionSpec p;
    p.data = read_bytes(path("k.img"));
    spec.partitions.push_back(p);
    Bytes image;
    // A direct call to rom_build stores no key check, while the tool's build command does.
    ASSERT_EQ(rom_build(spec, &image), 0);
    write("plain.rom", image);
    r = rompack({"extract", path("plain.rom"), path("plain")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The extracted data equals the input, so the built-in keys did decrypt the head. The warning
    // is about proof, not about the result.
    EXPECT_EQ(read_bytes(path("plain/partition_00_id0.bin")), p.data);
    EXPECT_NE(r.err.find("plain.rom carries no key check: the heads are decrypted with the keys " + built_in +
                         " (built-in keys), which nothing in it can confirm"),
              std::string::npos)
        << r.err;
    r = rompack({"info", "--json", path("plain.rom")});
    k = json::parse(r.out)["keys"];
    EXPECT_TRUE(k["package_key_check"].is_null());
    EXPECT_EQ(k["match"], true);  // the header descrambles
    // Two separate answers: match can rest on the header alone, while this one needs the key check
    // that the package does not carry.
    EXPECT_EQ(k["head_keys_confirmed"], false);
}

TEST_F(RompackTool, BadKeyFilesAreRefusedWithoutShowingValues)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(i);
    // Made before the table is spoiled on the next line. The text keeps the sound table, so the
    // rows derived from it fail for their own reason.
    const std::string good = key_file("Secret-Key-Value", table);
    table[7] = 8;  // 8 twice, 7 missing
    struct Case {
        std::string text;
        std::string message;
    };
    std::string twice = good + "partition_head_iv = 000102030405060708090a0b0c0d0e0f\n";
    std::string short_key = good;
    short_key.replace(short_key.find("Secret-Key-Value"), 16, "Secret");
    const Case cases[] = {
        {key_file("Secret-Key-Value", table), "bad.keys:5: header_subst_table is not a permutation of 0..255"},
        {short_key, "bad.keys:3: partition_head_key must be 16 printable ASCII characters"},
        {twice, "bad.keys:6: partition_head_iv given twice"},
        {"[rompack]\npartition_head_key = Secret-Key-Value\n", "bad.keys: partition_head_iv is missing"},
        {"[other]\n", "bad.keys:1: unknown section"},
    };
    random_file("d.bin", 4, 1);
    write("m.toml", "[rom]\nrom_version = \"1.0.0.0\"\n");
    for (const Case &c : cases) {
        write("bad.keys", c.text);
        const ToolRun r = rompack({"build", "--keys", path("bad.keys"), "-o", path("x.rom"), path("m.toml")});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(path(c.message)), std::string::npos) << "want: " << c.message << "\ngot: " << r.err;
        // The full and the shortened key both begin with this word, so one search covers both.
        EXPECT_EQ(r.err.find("Secret"), std::string::npos) << r.err;
    }
}

TEST_F(RompackTool, HelpAndUsage)
{
    for (const char *cmd : {"build", "info", "verify", "extract", "keygen", "sign"}) {
        const ToolRun r = rompack({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("\nUsage: rompack " + std::string(cmd) + " [OPTIONS]"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("TEXT"), std::string::npos) << r.out;
        // Status 0 in the subcommand's own words.
        const std::string c0 = cmd;
        // Three wordings: info succeeds whatever it finds, verify and extract succeed for a good
        // package, and the other commands simply succeed.
        const char *zero = c0 == "info"                        ? "whatever the package holds"
                           : c0 == "verify" || c0 == "extract" ? "the package is good"
                                                               : "success";
        EXPECT_NE(r.out.find("Exit status:\n  0       " + std::string(zero) + "\n"), std::string::npos) << r.out;
        // Each subcommand lists the statuses it can end with, no others.
        const bool checks = std::string(cmd) == "verify" || std::string(cmd) == "extract";
        // A comparison of two yes or no values, so it fails both when a status is missing and when
        // it is listed for a command that cannot end with it.
        EXPECT_EQ(r.out.find("\n  15      ROM header checksum") != std::string::npos, checks) << r.out;
        EXPECT_EQ(r.out.find("\n  30 ") != std::string::npos, std::string(cmd) == "verify") << r.out;
    }
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // This test creates none of the files named here, so status 2 and not 1 also shows that the
    // command line is judged before a file is opened.
    const Case cases[] = {
        {{}, "A subcommand is required"},
        {{"show", "fw.rom"}, "rompack: unknown subcommand 'show' (expected one of: build, info, verify, extract, keygen, sign)"},
        {{"build", path("m.toml")}, "--output is required"},
        {{"info", "--keys", "k", "--no-keys", "fw.rom"}, "excludes"},
        {{"keygen"}, "--output is required"},
        {{"sign", "fw.rom"}, "--key is required"},
        {{"sign", "--key", "k", "-"}, "a package read from standard input needs -o FILE"},
    };
    for (const Case &c : cases) {
        const ToolRun r = rompack(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // rfind with position 0 looks at the start of the text alone, so this means "begins with".
        EXPECT_EQ(r.err.rfind("rompack: ", 0), 0u) << r.err;
    }
}

TEST_F(RompackTool, VersionShowsTheFingerprintOfTheBuiltInKeys)
{
    write("keys.bin", raw_keys(rom_built_in_keys()));
    const std::string digest = sha256sum(path("keys.bin"));
    ASSERT_EQ(digest.size(), 64u);

    const ToolRun r = rompack({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a new version number needs a change here, and the test
    // holds just for a build that has the public development keys built in.
    EXPECT_EQ(r.out, "rompack 1.10.0.21\nbuilt-in keys: fingerprint " + digest.substr(0, 16) +
                         " (the public development keys, keys/dev.keys: not for products)\n");
}

TEST_F(RompackTool, DashIsStandardInputAndOutput)
{
    random_file("d.bin", 3000, 7);
    write("m.toml", "[rom]\nrom_version = \"1.0.0.0\"\n[[partition]]\nid = 2\nversion = \"1.1.1.1\"\n"
                    "file = \"d.bin\"\n");
    ASSERT_EQ(rompack({"build", "-o", path("file.rom"), path("m.toml")}).status, 0);
    ToolRun r = rompack({"build", "-o", "-", path("m.toml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), read_bytes(path("file.rom")));
    // Standard output carries the package, so the report has to go to standard error, or it would
    // end up inside the image.
    EXPECT_EQ(r.err, "standard output: " + std::to_string(r.out.size()) + " bytes, 1 partition\n");

    // The package is given as the standard input of the tool, and the messages then name it "-".
    r = rompack({"verify", "-"}, path("file.rom"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-: good\n");
    r = rompack({"info", "--json", "-"}, path("file.rom"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["file_size"], read_bytes(path("file.rom")).size());
}

TEST_F(RompackTool, FilesThatCannotBeReadOrWrittenExitWithStatus1)
{
    random_file("d.bin", 10, 1);
    write("m.toml", "[rom]\nrom_version = \"1.0.0.0\"\n[[partition]]\nid = 2\nversion = \"1.1.1.1\"\n"
                    "file = \"d.bin\"\n");
    write("nodata.toml", "[rom]\nrom_version = \"1.0.0.0\"\n[[partition]]\nid = 2\nversion = \"1.1.1.1\"\n"
                         "file = \"nope.bin\"\n");
    // A directory in the place of the output file: the path exists, but it cannot become a
    // package.
    ASSERT_EQ(mkdir(path("taken.rom").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Three ways in which an output path can be unusable come first, then inputs that are missing.
    // Writes to /dev/full fail with "No space left on device", which tests a failed write without
    // filling a disk.
    const Case cases[] = {
        {{"build", "-o", path("no/such/dir/x.rom"), path("m.toml")},
         path("no/such/dir/x.rom") + ": the directory " + path("no/such/dir") + " does not exist"},
        {{"build", "-o", path("m.toml/x.rom"), path("m.toml")},
         path("m.toml/x.rom") + ": the directory " + path("m.toml") + " is not a directory"},
        {{"build", "-o", path("taken.rom"), path("m.toml")}, path("taken.rom") + ": "},
        {{"build", "-o", path("x.rom"), path("missing.toml")},
         path("missing.toml") + ": cannot read the manifest: No such file or directory"},
        {{"build", "-o", path("x.rom"), path("nodata.toml")},
         path("nodata.toml") + ":6: partition 0: cannot read data file 'nope.bin'"},
        {{"build", "--keys", path("missing.keys"), "-o", path("x.rom"), path("m.toml")},
         "cannot read the key file " + path("missing.keys") + ": No such file or directory"},
        {{"build", "-o", "/dev/full", path("m.toml")}, "/dev/full: cannot write: No space left on device"},
        {{"verify", path("missing.rom")}, path("missing.rom") + ": No such file or directory"},
        {{"extract", path("missing.rom"), path("out")}, path("missing.rom") + ": No such file or directory"},
    };
    for (const Case &c : cases) {
        const ToolRun r = rompack(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("rompack: " + c.message), std::string::npos) << "want: " << c.message << "\ngot: " << r.err;
        // No failed command may leave x.rom behind, not even the rows in which the input fails
        // after the output was named.
        EXPECT_NE(access(path("x.rom").c_str(), F_OK), 0);
    }
}

}  // namespace

namespace {

// The key pair of keygen, and signatures that sign, verify and info report.
class RompackSigning : public RompackTool {
protected:
    void SetUp() override
    {
        // Comes first because it creates the directory that the lines below write to.
        RompackTool::SetUp();
        // Names have to match the files that kManifest lists, or the build below fails.
        random_file("kernel.img", 5001, 1);
        random_file("tiny.bin", 3, 2);
        random_file("config.bin", 1500, 3);
        random_file("tool.bin", 2048, 4);
        write("fw.toml", kManifest);
        ASSERT_EQ(rompack({"build", "-o", path("fw.rom"), path("fw.toml")}).status, 0);
        unsigned_ = read_bytes(path("fw.rom"));
        const ToolRun k = rompack({"keygen", "--out", path("k")});
        ASSERT_EQ(k.status, 0) << k.err;
        // Kept for two checks: that the secret was not printed, and that the key id printed here
        // is the one that verify and info report.
        key_out_ = k.out;
    }
    static std::string dev(const char *name) { return std::string(UPGRADER_SOURCE_DIR) + "/keys/" + name; }
    // Skips comments and blank lines and returns the last line that is left, or an empty string
    // when there is none. The length checks of the callers catch that case.
    static std::string key_line(const std::string &text)
    {
        std::string line, last;
        std::istringstream in(text);
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#')
                last = line;
        return last;
    }

    Bytes unsigned_;
    std::string key_out_;
};

// The secret must be readable by its owner alone, must not appear in the output and must survive a
// second keygen into the same directory.
TEST_F(RompackSigning, KeygenWritesTheSecretPrivatelyAndNeverPrintsIt)
{
    struct stat st {};
    ASSERT_EQ(stat(path("k/signing.secret").c_str(), &st), 0);
    // The mask drops the file type and keeps the permissions with the special bits, so a file that
    // is too open or too closed both fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path("k/signing.pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string secret = key_line(read_text(path("k/signing.secret")));
    const std::string pub = key_line(read_text(path("k/signing.pub")));
    ASSERT_EQ(secret.size(), 128u);
    ASSERT_EQ(pub.size(), 64u);
    EXPECT_EQ(secret.substr(64), pub);  // libsodium's form: seed, then public key
    // The first 16 digits are enough: a printout of the whole secret would hold them as well.
    EXPECT_EQ(key_out_.find(secret.substr(0, 16)), std::string::npos) << key_out_;
    EXPECT_NE(key_out_.find("signing.pub: public key, key id "), std::string::npos) << key_out_;

    // An existing key is never replaced.
    const ToolRun again = rompack({"keygen", "--out", path("k")});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("an existing key is never replaced"), std::string::npos) << again.err;
    EXPECT_EQ(key_line(read_text(path("k/signing.secret"))), secret);
}

TEST_F(RompackSigning, SignVerifyAndInfo)
{
    const std::string pub = path("k/signing.pub"), secret = path("k/signing.secret");
    // A caller who gives a public key asks for a signature, so the unsigned package is refused
    // although its checksums hold.
    EXPECT_EQ(rompack({"verify", path("fw.rom"), "--pubkey", pub}).status, 30);

    ToolRun r = rompack({"sign", "--key", secret, path("fw.rom")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes signed_by_k = read_bytes(path("fw.rom"));
    // The signature is a trailer of 80 bytes behind the package. The next line checks that nothing
    // in front of it changed.
    ASSERT_EQ(signed_by_k.size(), unsigned_.size() + 80);
    EXPECT_TRUE(std::equal(unsigned_.begin(), unsigned_.end(), signed_by_k.begin()));
    // A device without a key sees the package it always saw; verify says
    // that the signature is there and was not checked.
    r = rompack({"verify", path("fw.rom")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(path("fw.rom") + ": good (structure and checksums); signed by the key ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(", the signature not checked (give --pubkey FILE)\n"), std::string::npos) << r.out;

    // Two keys are given and the second one fits, so verify must go through the list and then name
    // the file of the key that matched.
    r = rompack({"verify", path("fw.rom"), "--pubkey", dev("dev-signing.pub"), "--pubkey", pub});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("good, signed by the key ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The text searched for is 24 characters long, and the key id behind it has 16 digits.
    const std::string id = r.out.substr(at + 24, 16);
    EXPECT_NE(r.out.find("(" + pub + ")"), std::string::npos) << r.out;
    EXPECT_NE(key_out_.find("key id " + id), std::string::npos) << key_out_;

    r = rompack({"info", "--json", path("fw.rom")});
    ASSERT_EQ(r.status, 0);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["signature"]["trailer"], "present");
    EXPECT_EQ(j["signature"]["key_id"], id);
    // The trailer starts exactly where the unsigned package ended.
    EXPECT_EQ(j["signature"]["offset"], unsigned_.size());
    const std::string info = rompack({"info", path("fw.rom")}).out;
    EXPECT_NE(info.find("  key_id                     " + id + "\n"), std::string::npos);
    // The verdict comes last, after the signature.
    EXPECT_LT(info.find("signature\n"), info.find("verdict: ")) << info;
    // The first line break after the verdict is the last character of the output, so the verdict
    // is one line and nothing follows it.
    EXPECT_EQ(info.find('\n', info.find("verdict: ")), info.size() - 1) << info;

    // Signing again replaces the trailer, and -o leaves the input alone.
    r = rompack({"sign", "--key", dev("dev-signing.secret"), path("fw.rom"), "-o", path("dev.rom")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(replaced the signature of the key " + id + ")"), std::string::npos) << r.out;
    // Still 80 bytes more and not 160: the old trailer was replaced, not signed over.
    EXPECT_EQ(read_bytes(path("dev.rom")).size(), unsigned_.size() + 80);
    EXPECT_EQ(read_bytes(path("fw.rom")), signed_by_k);

    struct Case {
        const char *name;
        std::function<void(Bytes &)> change;
        int status;
        const char *message;
    };
    // The first byte of the trailer, from which the rows count their positions.
    const size_t end = unsigned_.size();
    // The trailer opens with a 4-byte magic and its version byte is at 4. With 3 bytes left the
    // magic is incomplete and the package counts as unsigned, with 79 it counts as cut short. The
    // changed data byte gives 16 because the checksums are judged before the signature.
    const Case cases[] = {
        {"other key", [](Bytes &) {}, 32, "none of the keys given"},
        {"signature byte", [&](Bytes &b) { b[end + 16 + 30] ^= 0x01; }, 33, "does not hold"},
        {"trailer cut short", [&](Bytes &b) { b.resize(end + 79); }, 31, "cut short"},
        {"format version", [&](Bytes &b) { b[end + 4] = 2; }, 31, "unknown format"},
        {"no trailer", [&](Bytes &b) { b.resize(end + 3); }, 30, "unsigned"},
        {"data byte", [&](Bytes &b) { b[end - 1] ^= 0x01; }, 16, "UPD_MSG_ROM_CHECKSUM_ERR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first row needs no damage: it takes the package signed with the development key,
        // while the public key given below is that of k.
        Bytes b = std::string(c.name) == "other key" ? read_bytes(path("dev.rom")) : signed_by_k;
        c.change(b);
        write("case.rom", b);
        r = rompack({"verify", path("case.rom"), "--pubkey", pub});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The development key signed dev.rom.
    EXPECT_EQ(rompack({"verify", path("dev.rom"), "--pubkey", dev("dev-signing.pub")}).status, 0);
}

// As a device that requires signatures: a package older than the installed
// ROM version is refused (35), the same or a newer one is not.
TEST_F(RompackSigning, InstalledVersionRefusesAnOlderPackage)
{
    ASSERT_EQ(rompack({"sign", "--key", path("k/signing.secret"), path("fw.rom")}).status, 0);
    const std::string pub = path("k/signing.pub");
    struct Case {
        const char *installed;
        int status;
        const char *message;  // on stderr
    };
    const Case cases[] = {
        {"1.10.0.20", 0, ""},
        {"1.10.0.21", 0, ""},  // the same version: the device's same-version path
        {"1.10.0.22", 35, "rom_version 1.10.0.21 is older than the installed 1.10.0.22"},
        {"1.11.0.0", 35, "UPD_MSG_ROM_VERSION_OLDER"},
        {"1.9.99.99", 0, ""},  // numbers, not texts: 9 < 10
        {"1.10.0", 2, "a version of four numbers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.installed);
        const ToolRun r =
            rompack({"verify", path("fw.rom"), "--pubkey", pub, "--installed-version", c.installed});
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty message is found in any text, so the rows with status 0 are really judged by
        // their status and by the output below.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("good, signed by the key"), std::string::npos) << r.out;
        }
    }
    // Only a device that requires signatures refuses it.
    EXPECT_EQ(rompack({"verify", path("fw.rom"), "--installed-version", "9.0.0.0"}).status, 2);
}

// A package whose rom_size ends 4 bytes before its last partition's data
// does: the data's last bytes are the trailer's magic, so every checksum
// holds once it is signed, but the signature does not cover them.
TEST_F(RompackSigning, PartitionOutsideTheSignedBytes)
{
    RomPackageSpec spec;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.data = {1, 2, 3, 4, 'R', 'S', 'I', 'G'};
    spec.partitions.push_back(p);
    Bytes image;
    // Built twice: the first image shows the true size, from which the wrong rom_size is worked
    // out.
    ASSERT_EQ(rom_build(spec, &image), 0);
    // rom_size does not count the 140 bytes of the ROM header. Taking off 4 more ends it just
    // before the letters RSIG in the data.
    spec.rom_size = static_cast<uint32_t>(image.size() - 140 - 4);
    ASSERT_EQ(rom_build(spec, &image), 0);
    write("short.rom", image);
    ASSERT_EQ(rompack({"sign", "--key", path("k/signing.secret"), path("short.rom")}).status, 0);
    const ToolRun r = rompack({"verify", path("short.rom"), "--pubkey", path("k/signing.pub")});
    // A status of its own, apart from a bad signature: the signature holds, but it does not cover
    // the whole partition.
    EXPECT_EQ(r.status, 34) << r.out << r.err;
    EXPECT_NE(r.err.find("partition 0 lies outside the signed package"), std::string::npos) << r.err;
}

TEST_F(RompackSigning, BadKeyFilesAndPackages)
{
    write("short.pub", "# comment\nabcd\n");
    // The same key on two lines is refused too, so the reader does not pick one of them in
    // silence.
    write("two.pub", key_line(read_text(path("k/signing.pub"))) + "\n" +
                         key_line(read_text(path("k/signing.pub"))) + "\n");
    std::string secret = key_line(read_text(path("k/signing.secret")));
    // 130 - 3 is 127, the last of the 128 digits. Digits 64 to 127 are the public key, so the seed
    // stays whole and just the match between the halves is broken. Choosing 1 for 0 and 0 for
    // anything else makes sure that the digit changes.
    secret[130 - 3] = secret[130 - 3] == '0' ? '1' : '0';  // the public half no longer fits the seed
    write("bad.secret", secret + "\n");
    // 100 bytes hold the magic but not the whole 140-byte header, so sign has to call the file cut
    // short.
    write("short.rom", Bytes(unsigned_.begin(), unsigned_.begin() + 100));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // Status 3 is a key file with wrong content, 1 is one that cannot be read, and 10 and 11 are
    // verdicts on the package.
    const Case cases[] = {
        {{"verify", path("fw.rom"), "--pubkey", path("short.pub")}, 3, "short.pub:2: the key must be 64 hex digits"},
        {{"verify", path("fw.rom"), "--pubkey", path("two.pub")}, 3, "two.pub:2: a second key line"},
        {{"verify", path("fw.rom"), "--pubkey", path("none.pub")}, 1, "cannot read the key file"},
        {{"sign", "--key", path("k/signing.pub"), path("fw.rom")}, 3, "the key must be 128 hex digits"},
        {{"sign", "--key", path("bad.secret"), path("fw.rom")}, 3, "not a secret key"},
        {{"sign", "--key", path("k/signing.secret"), path("short.rom")}, 11, "cut short"},
        {{"sign", "--key", path("k/signing.secret"), path("fw.toml")}, 10, "not a ROM package"},
    };
    for (const Case &c : cases) {
        const ToolRun r = rompack(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Just the last digit was changed, so the good and the bad secret start alike and one
        // search covers both.
        EXPECT_EQ(r.err.find(secret.substr(0, 16)), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_bytes(path("fw.rom")), unsigned_);
}


// An output that names one of the command's inputs (by any path) or a key
// file is refused, and every file stays as it was.
TEST_F(RompackSigning, OutputsThatAreInputsOrKeysAreRefused)
{
    ASSERT_EQ(rompack({"sign", "--key", path("k/signing.secret"), path("fw.rom"), "-o", path("signed.rom")}).status,
              0);
    // The order matters: signed.rom is the seventh entry, and the end of the test refers to its
    // old content as before[6].
    const std::vector<std::string> files = {"fw.toml", "kernel.img", "tiny.bin", "k/signing.secret", "k/signing.pub",
                                            "fw.rom", "signed.rom"};
    std::vector<std::string> before;
    for (const std::string &f : files)
        before.push_back(read_text(path(f)));
    const std::string dev_keys = std::string(UPGRADER_SOURCE_DIR) + "/keys/dev.keys";
    const std::string dev_keys_text = read_text(dev_keys);
    // A copy, so that a tool that did overwrite its key file would not damage the one in the
    // source tree.
    write("own.keys", dev_keys_text);
    const struct {
        std::vector<std::string> args;
        std::string output, says;
    } cases[] = {
        {{"build", "-o", path("fw.toml"), path("fw.toml")}, "fw.toml", "the output is the manifest"},
        {{"build", "-o", path("kernel.img"), path("fw.toml")}, "kernel.img", "the output is a data file of the manifest"},
        {{"build", "-o", dir_ + "/./k/../tiny.bin", path("fw.toml")}, "k/../tiny.bin", "a data file of the manifest"},
        {{"build", "--keys", path("own.keys"), "-o", path("own.keys"), path("fw.toml")}, "own.keys",
         "the output is the key file of --keys"},
        {{"build", "-o", path("k/signing.pub"), path("fw.toml")}, "k/signing.pub", "the output is a key file"},
        {{"build", "-o", path("k/signing.secret"), path("fw.toml")}, "k/signing.secret", "a key is never replaced"},
        {{"sign", "--key", path("k/signing.secret"), path("fw.rom"), "-o", path("k/signing.secret")},
         "k/signing.secret", "the output is the secret key of --key"},
        {{"sign", "--key", path("k/signing.secret"), path("fw.rom"), "-o", path("k/signing.pub")}, "k/signing.pub",
         "the output is a key file"},
    };
    for (const auto &c : cases) {
        const ToolRun r = rompack(c.args);
        EXPECT_EQ(r.status, 1) << c.output << ": " << r.err;
        EXPECT_NE(r.err.find("rompack: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.output << ": " << r.err;
        // Each file is compared after each command, so a failure names the command that changed
        // it.
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(read_text(path(files[i])), before[i]) << files[i] << " after " << c.output;
        EXPECT_EQ(read_text(path("own.keys")), dev_keys_text);
    }
    // extract never writes over the package it reads.
    ASSERT_EQ(rename(path("signed.rom").c_str(), path("partition_00_id3.bin").c_str()), 0);
    const ToolRun x = rompack({"extract", path("partition_00_id3.bin"), dir_});
    EXPECT_EQ(x.status, 1) << x.err;
    EXPECT_NE(x.err.find("the output is the package"), std::string::npos) << x.err;
    EXPECT_EQ(read_text(path("partition_00_id3.bin")), before[6]);
    // Signing in place is what sign without -o is for.
    EXPECT_EQ(rompack({"sign", "--key", path("k/signing.secret"), path("fw.rom"), "-o", path("fw.rom")}).status, 0);
}

// On a full file system a build or an in-place signature fails with the
// reason, the old package stays whole and no temporary file is left. The
// file system is a tmpfs of 16 KiB in a mount namespace of the test's own.
TEST_F(RompackSigning, AFullDiskLeavesTheOldPackageWhole)
{
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    const std::string full = path("full");
    // The script is put in double quotes for the outer shell, so the backslash keeps $? for the
    // inner one. The filler runs until the disk is full and so fails, which is why a semicolon
    // follows it and not &&. Messages and statuses are written outside the small disk, where there
    // is still room.
    const std::string script =
        "mount -t tmpfs -o size=16k tmpfs '" + full + "' && cp '" + path("fw.rom") + "' '" + full +
        "/fw.rom' && cat /dev/zero > '" + full + "/filler' 2>/dev/null; " +
        "'" + tool() + "' build -o '" + full + "/fw.rom' '" + path("fw.toml") + "' 2>'" + path("build.err") +
        "'; echo \\$? > '" + path("build.status") + "'; " + "'" + tool() + "' sign --key '" + path("k/signing.secret") +
        "' '" + full + "/fw.rom' 2>'" + path("sign.err") + "'; echo \\$? > '" + path("sign.status") + "'; " +
        "cp '" + full + "/fw.rom' '" + path("after.rom") + "'; ls -A '" + full + "' > '" + path("left") + "'";
    // unshare gives the shell a root identity and mounts of its own, so this needs a system that
    // lets ordinary users create such namespaces. The status checked here is that of the final ls,
    // which is why the tool's statuses go through files.
    ASSERT_EQ(system(("unshare -rm sh -c \"" + script + "\"").c_str()), 0);
    for (const char *step : {"build", "sign"}) {
        EXPECT_EQ(read_text(path(std::string(step) + ".status")), "1\n") << step;
        const std::string err = read_text(path(std::string(step) + ".err"));
        EXPECT_NE(err.find("rompack: " + full + "/fw.rom: cannot write"), std::string::npos) << err;
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    }
    // Copied out after both attempts, so neither the build nor the signature can have changed the
    // package.
    EXPECT_EQ(read_bytes(path("after.rom")), unsigned_);
    // ls -A also lists names that begin with a dot, so a hidden temporary file would show up here.
    EXPECT_EQ(read_text(path("left")), "filler\nfw.rom\n");
}

}  // namespace
