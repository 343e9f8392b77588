// The NAND simulator's power cut, one table row per kind of interrupted
// call: what the flash holds afterwards (page by page), the block map, the
// operation log and how the program ended.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/nand_files.h"
#include "sim/sandbox.h"

namespace
{

// 8 blocks of 128 KiB, 2 KiB pages, block 2 bad.
const char *const kDevice = "mtd0 size=0x100000 bad=2\n";
// Block offsets in the scripts are multiples of this: 0x60000 is block 3 and 0xe0000 is block 7. A
// block holds 0x20000 / 0x800 = 64 pages, so pages() returns 64 letters.
constexpr size_t kBlock = 0x20000;
constexpr size_t kPage = 0x800;
constexpr unsigned char kOld = 0x11;  // what the flash held before the cut
// The two patterns must stay distinguishable bit by bit: 0x11 & 0x5a is 0x10, not 0x5a, so a page
// of old data does not pass for a partly programmed one in pages().
constexpr unsigned char kNew = 0x5a;  // what the interrupted write stores

// The probe in the middle of a script, and as its last command (exec'd, so
// that its end is the script's).
const std::string kProbe = "/app/bin/nand_probe ";
// Without exec the shell would outlive the probe and turn its SIGKILL into an ordinary exit
// status. This line has to stay below kProbe, since strings at namespace scope are built in the
// order they are defined.
const std::string kLast = "exec " + kProbe;

// One letter per page of block blk of an image: f all 0xFF, o all kOld,
// n all kNew, p kNew partly programmed over 0xFF (some bits still 1), ? else.
std::string pages(const std::string &image, size_t blk)
{
    std::string out;
    for (size_t p = 0; p < kBlock / kPage; ++p) {
        // Block 1, page 3 starts at 1 * 0x20000 + 3 * 0x800 = 0x21800.
        const size_t base = blk * kBlock + p * kPage;
        auto all = [&](unsigned char v) {
            for (size_t k = 0; k < kPage; ++k)
                if (static_cast<unsigned char>(image[base + k]) != v)
                    return false;
            return true;
        };
        // Starting from the bounds check keeps the loop below from reading past the end of a short
        // image; such a page ends up as '?'.
        bool part = base + kPage <= image.size();
        // Programming can only clear bits, so a page on its way from 0xFF to kNew still has every
        // 1 bit of kNew set. For example 0x7a & 0x5a is 0x5a and passes, while 0x11 fails.
        for (size_t k = 0; part && k < kPage; ++k)
            part = (static_cast<unsigned char>(image[base + k]) & kNew) == kNew;
        // The order of the tests matters. The bounds come first because all() does not check them,
        // and 'f' and 'n' come before 'p' because pages full of 0xFF or of kNew pass the partial
        // test too.
        out += base + kPage > image.size() ? '?'
               : all(0xFF)                 ? 'f'
               : all(kOld)                 ? 'o'
               : all(kNew)                 ? 'n'
               : part                      ? 'p'
                                           : '?';
    }
    return out;
}

// Splits text at newlines, without keeping them. A final newline adds no empty element, an
// unterminated last line still counts, and empty text gives an empty vector, which is what a row
// with no expected output compares against.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // For an unterminated last line this goes one past the size, which ends the loop.
        start = end + 1;
    }
    return out;
}

// Recomputes from the log the number that the simulator's own counter should show. The second word
// of a line decides: erase and write count, whether they succeeded or were cut, while lines such
// as getbad or reprogram do not.
size_t counted_calls(const std::vector<std::string> &log)
{
    size_t n = 0;
    for (const std::string &line : log) {
        const size_t sp = line.find(' ');
        // In "mtd0 erase 0x0 0x20000 cut" the spaces are at 4 and 10, so this takes 10 - 4 - 1 = 5
        // characters from position 5, "erase".
        const std::string op = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        n += op == "erase" || op == "write" ? 1 : 0;
    }
    return n;
}

// One interrupted script and the state expected after it. Output and log are compared exactly; the
// block map and the pages are patterns, because the seed decides how far the interrupted call got.
struct Case {
    const char *name;
    std::string devices;           // lines after kDevice
    std::string script;            // shell commands; their output goes to /tmp/out.txt
    bool killed;                   // the last program ends with SIGKILL
    // A call that is cut leaves no line here, since the probe dies before it can print the result.
    std::vector<std::string> out;  // the programs' output lines
    std::vector<std::string> log;  // the whole operation log
    // Untouched blocks show as a dot in the map, so a literal dot has to be escaped.
    std::string map;               // mtd0's block map, a regular expression
    size_t block;                  // the block whose pages are checked
    std::string page_re;           // its pages (letters of pages()), a regular expression
};

// Both letters present, nothing else.
const std::string kOldAndErased = "(?=.*o)(?=.*f)[of]+";
// Exactly one partly programmed page is required. Full pages before it and erased pages after it
// may be absent, as the cut can fall in the first or the last page.
const std::string kProgrammedThenPart = "n*pf*";

const Case kCases[] = {
    {"an interrupted erase leaves some pages erased and the others old",
     "power-cut 2 seed=7\n",
     kLast + "/dev/mtd0 rw pwrite 0 0x20000 0x11 erase 0 0x20000",
     true,
     {"0x20000"},
     {"mtd0 write 0x0 0x20000 0x20000", "mtd0 erase 0x0 0x20000 cut"},
     "I\\.B\\.\\.\\.\\.\\.",
     0,
     kOldAndErased},
    {"an interrupted write: its first pages programmed, one partly, the rest still erased",
     "power-cut 2 seed=7\n",
     kLast + "/dev/mtd0 rw erase 0x20000 0x20000 pwrite 0x20000 0x20000 0x5a",
     true,
     {"0x0"},
     {"mtd0 erase 0x20000 0x20000 ok", "mtd0 write 0x20000 0x20000 cut"},
     "\\.IB\\.\\.\\.\\.\\.",
     1,
     kProgrammedThenPart},
    {"an erase of several blocks: the blocks before the interrupted one erased, those after kept",
     "power-cut 2 seed=3\n",
     kLast + "/dev/mtd0 rw pwrite 0x60000 0xa0000 0x11 erase 0x60000 0xa0000",
     true,
     {"0xa0000"},
     {"mtd0 write 0x60000 0xa0000 0xa0000", "mtd0 erase 0x60000 0xa0000 cut"},
     "\\.\\.B(?=.*I)E*IW*",
     3,
     "(" + kOldAndErased + ")|f+|o+"},
    {"the count runs over devices and processes",
     "mtd1 size=0x80000\npower-cut 3\n",
     kProbe + "/dev/mtd0 rw erase 0 0x20000 pwrite 0 0x800 1; " + kLast +
         "/dev/mtd1 rw erase 0 0x20000",
     true,
     {"0x0", "0x800"},
     {"mtd0 erase 0x0 0x20000 ok", "mtd0 write 0x0 0x800 0x800", "mtd1 erase 0x0 0x20000 cut"},
     "W\\.B\\.\\.\\.\\.\\.",
     1,
     "f+"},
    {"a call the device refuses is cut before it changes anything",
     "power-cut 1\n",
     kLast + "/dev/mtd0 rw pwrite 0x100 0x800 0x5a",
     true,
     {},
     {"mtd0 write 0x100 0x800 cut"},
     "\\.\\.B\\.\\.\\.\\.\\.",
     0,
     "f+"},
    {"the cut happens once: the next program's calls go through",
     "power-cut 1\n",
     kProbe + "/dev/mtd0 rw erase 0 0x20000; " + kLast +
         "/dev/mtd0 rw erase 0 0x20000 pwrite 0 0x20000 0x5a",
     false,
     {"0x0", "0x20000"},
     {"mtd0 erase 0x0 0x20000 cut", "mtd0 erase 0x0 0x20000 ok", "mtd0 write 0x0 0x20000 0x20000"},
     "W\\.B\\.\\.\\.\\.\\.",
     0,
     "n+"},
    // The block device's write returns once its cache has the data; the
    // write-back at the end of the process is cut.
    {"mtdblock: the erase of its write-back interrupted",
     "power-cut 2 seed=5\n",
     kProbe + "/dev/mtd0 rw pwrite 0 0x20000 0x11; " + kLast +
         "/dev/mtdblock0 rw pwrite 0 0x20000 0x5a",
     true,
     {"0x20000", "0x20000"},
     {"mtd0 write 0x0 0x20000 0x20000", "mtdblock0 erase 0x0 0x20000 cut"},
     "I\\.B\\.\\.\\.\\.\\.",
     0,
     kOldAndErased},
    {"mtdblock: the programming of its write-back interrupted",
     "power-cut 3 seed=5\n",
     kProbe + "/dev/mtd0 rw pwrite 0 0x20000 0x11; " + kLast +
         "/dev/mtdblock0 rw pwrite 0 0x20000 0x5a",
     true,
     {"0x20000", "0x20000"},
     {"mtd0 write 0x0 0x20000 0x20000", "mtdblock0 erase 0x0 0x20000 ok",
      "mtdblock0 write 0x0 0x20000 cut"},
     "I\\.B\\.\\.\\.\\.\\.",
     0,
     kProgrammedThenPart},
};

// Everything a test checks after a run, copied out because the sandbox is local to run() and is
// gone when it returns.
struct CutRun {
    sim::Outcome outcome;
    std::vector<std::string> out;
    std::vector<std::string> log;
    std::string map;
    std::string image;
    // The simulator's own count of calls, read separately from the log so that the two can be
    // checked against each other.
    uint32_t calls;
};

// Runs script once on a fresh flash. Setup failures are reported with EXPECT, because gtest's
// ASSERT macros need a function returning void; the early return then skips the script.
CutRun run(const std::string &devices, const std::string &script)
{
    sim::SandboxOptions options;
    options.nand = std::string(kDevice) + devices;
    sim::Sandbox sb(options);
    CutRun r;
    EXPECT_TRUE(sb.ok()) << sb.error();
    if (!sb.ok() || !sb.install(sim::build_path("nand_probe"), "/app/bin/nand_probe"))
        return r;
    // The redirection applies to the shell itself and is inherited by every program of the script,
    // including one that replaces the shell. Keeping stderr apart stops shell messages from mixing
    // with the probe's lines.
    r.outcome = sb.run({"/bin/sh", "-c", "exec > /tmp/out.txt 2> /tmp/err.txt; " + script});
    r.out = lines_of(sb.read_file("/tmp/out.txt"));
    r.log = sb.nand_ops();
    r.map = sb.nand_map(0);
    r.image = sb.nand_image(0);
    r.calls = sim::nand_op_count(sb.root());
    return r;
}

TEST(NandCut, InterruptedCalls)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const CutRun r = run(c.devices, c.script);
        if (c.killed) {
            // A signal is visible here only because the last program was started with exec.
            EXPECT_TRUE(r.outcome.kind == sim::Outcome::Signaled && r.outcome.value == SIGKILL)
                << r.outcome.describe();
        } else {
            EXPECT_TRUE(r.outcome.exited(0)) << r.outcome.describe();
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.log, c.log);
        // The interrupted call counts as well: the first row logs one write and one cut erase, and
        // the counter must be 2.
        EXPECT_EQ(r.calls, counted_calls(r.log));
        // regex_match needs the whole map to fit the pattern, so a change in an unrelated block
        // fails the row too.
        EXPECT_TRUE(std::regex_match(r.map, std::regex(c.map))) << r.map;
        const std::string p = pages(r.image, c.block);
        EXPECT_TRUE(std::regex_match(p, std::regex(c.page_re))) << p;
    }
}

// The damage follows from the seed and the call number alone.
TEST(NandCut, DamageIsDeterministic)
{
    // The script makes four counted calls: write and erase of block 0, then erase and write of
    // block 1. Cutting at 2 therefore damages an erase, and cutting at 4 damages a write.
    const std::string script = kLast + "/dev/mtd0 rw pwrite 0 0x20000 0x11 erase 0 0x20000 " +
                               "erase 0x20000 0x20000 pwrite 0x20000 0x20000 0x5a";
    const CutRun erase1 = run("power-cut 2 seed=1\n", script);
    const CutRun erase1_again = run("power-cut 2 seed=1\n", script);
    const CutRun erase2 = run("power-cut 2 seed=2\n", script);
    EXPECT_EQ(pages(erase1.image, 0), pages(erase1_again.image, 0));
    EXPECT_NE(pages(erase1.image, 0), pages(erase2.image, 0));
    const CutRun write1 = run("power-cut 4 seed=1\n", script);
    const CutRun write1_again = run("power-cut 4 seed=1\n", script);
    const CutRun write2 = run("power-cut 4 seed=2\n", script);
    // Whole images are compared because the page letters would hide a difference in the bits of
    // the partly programmed page.
    EXPECT_TRUE(write1.image == write1_again.image);
    EXPECT_FALSE(write1.image == write2.image);
}

// A new run on the same flash counts from 1 again and keeps what the cut
// left.
TEST(NandCut, RestartCountsAgain)
{
    sim::SandboxOptions options;
    options.nand = std::string(kDevice) + "power-cut 2\n";
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.install(sim::build_path("nand_probe"), "/app/bin/nand_probe"));
    const std::string cmd = kLast + "/dev/mtd0 rw erase 0 0x20000 pwrite 0 0x20000 0x5a";
    EXPECT_EQ(sb.run({"/bin/sh", "-c", cmd + " > /dev/null"}).value, SIGKILL);
    const std::string after_cut = sb.nand_image(0);
    // Half the size does not match the existing flash, so the restart is refused. The image check
    // below also shows that this attempt changed nothing.
    EXPECT_NE(sim::nand_restart(sb.root(), "mtd0 size=0x80000\n").find("geometry differ"),
              std::string::npos);
    ASSERT_EQ(sim::nand_restart(sb.root(), std::string(kDevice) + "power-cut 1\n"), "");
    EXPECT_EQ(sim::nand_op_count(sb.root()), 0u);
    EXPECT_EQ(sb.nand_image(0), after_cut);
    // The same command now dies one call earlier, in its erase, because the new description cuts
    // at 1.
    EXPECT_EQ(sb.run({"/bin/sh", "-c", cmd + " > /dev/null"}).value, SIGKILL);
    // The restart resets the counter but not the log, so the calls of both runs appear here.
    EXPECT_EQ(sb.nand_ops(),
              (std::vector<std::string>{"mtd0 erase 0x0 0x20000 ok", "mtd0 write 0x0 0x20000 cut",
                                        "mtd0 erase 0x0 0x20000 cut"}));
}

// The flash a cut left, kept and put into a new device root (loaded over
// its erased flash, or the flash it is made with): the same contents, bad
// blocks and page states there, and a count from 1.
TEST(NandCut, KeptFlashInANewRoot)
{
    const std::string kept = testing::TempDir() + "nand_kept_" + std::to_string(getpid());
    std::string image;
    {
        sim::SandboxOptions options;
        options.nand = std::string(kDevice) + "power-cut 2 seed=9\n";
        sim::Sandbox sb(options);
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(sim::build_path("nand_probe"), "/app/bin/nand_probe"));
        EXPECT_EQ(sb.run({"/bin/sh", "-c",
                          kLast + "/dev/mtd0 rw markbad 0xe0000 erase 0 0x20000 pwrite 0 "
                                  "0x20000 0x5a > /dev/null"})
                      .value,
                  SIGKILL);
        image = sb.nand_image(0);
        ASSERT_EQ(sim::nand_save(sb.root(), kept), "");
    }
    for (const bool at_creation : {false, true}) {
        SCOPED_TRACE(at_creation ? "made with the kept flash" : "kept flash loaded");
        sim::SandboxOptions options;
        options.nand = std::string(kDevice) + "power-cut 3\n";
        if (at_creation)
            options.nand_kept = kept;
        sim::Sandbox sb(options);
        ASSERT_TRUE(sb.ok()) << sb.error();
        ASSERT_TRUE(sb.install(sim::build_path("nand_probe"), "/app/bin/nand_probe"));
        if (!at_creation) {
            ASSERT_EQ(sim::nand_load(sb.root(), kept), "");
        }
        EXPECT_TRUE(sb.nand_image(0) == image);
        EXPECT_EQ(sb.nand_map(0), "I.B....B");
        // The pages the cut programmed are programmed here too; the third
        // call of this root is cut.
        EXPECT_EQ(sb.run({"/bin/sh", "-c",
                          kLast + "/dev/mtd0 rw pwrite 0 0x800 0 bad 0xe0000 erase 0 0x20000 "
                                  "erase 0x20000 0x20000 > /dev/null"})
                      .value,
                  SIGKILL);
        EXPECT_EQ(sb.nand_ops(),
                  (std::vector<std::string>{"mtd0 reprogram 0x0 0x800", "mtd0 write 0x0 0x800 0x800",
                                            "mtd0 getbad 0xe0000 1", "mtd0 erase 0x0 0x20000 ok",
                                            "mtd0 erase 0x20000 0x20000 cut"}));
    }

    sim::SandboxOptions other;
    other.nand = "mtd0 size=0x80000\n";
    sim::Sandbox small(other);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_NE(sim::nand_load(small.root(), kept).find("geometry differ"), std::string::npos);
    other.nand_kept = kept;
    sim::Sandbox made(other);
    EXPECT_NE(made.error().find("geometry differ"), std::string::npos) << made.error();
    for (const char *f : {"devices", "mtd0.img", "mtd0.state", "mtd0.map", "mtd0.oob"})
        (void)unlink((kept + "/" + f).c_str());
    (void)rmdir(kept.c_str());
}

TEST(NandCut, DescriptionErrors)
{
    const std::pair<const char *, const char *> cases[] = {
        {"power-cut\n", "line 2: the call number is missing"},
        {"power-cut 0\n", "line 2: bad value"},
        {"power-cut 3 seed=x\n", "line 2: bad value"},
        {"power-cut 3 speed=1\n", "line 2: unknown key"},
        {"power-cut 3\npower-cut 4\n", "line 3: a second power-cut line"},
    };
    for (const auto &c : cases) {
        sim::SandboxOptions options;
        options.nand = std::string(kDevice) + c.first;
        sim::Sandbox sb(options);
        EXPECT_FALSE(sb.ok()) << c.first;
        EXPECT_NE(sb.error().find(c.second), std::string::npos) << c.first << ": " << sb.error();
    }
}

}  // namespace
