// The whole upgrade run against an attacker who can write the package after
// the device checked it, plants files, or signs packages that are unusual but
// valid: the real device program on the simulated device (sim/device.h), on a
// device that requires signatures (upgrader_signed, packages signed with the
// development key) and on a plain one, in file and buffer mode.
//
// The attacker strikes at the environment dump, the first command the
// verification runs after its pass over the package: the device's cat is a
// script that first writes the attacked package over the file (in place) or
// into the shared image buffer, as another process could. Each row: no
// attacker byte on any flash image, no partition written that the verified
// headers do not name, no tool started that this run did not extract (or an
// older one where signatures are required), and the run's end, failure ID
// and log line. Each run takes the real pauses, so each row is a test of its
// own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basicui/basic_ui.h"
#include "ipc/ipc.h"
#include "dev_signing_key.h"
#include "aes/aes128.h"
#include "keys/rom_keys.h"
#include "rompack/env_table.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "semctrl/semctrl.h"
#include "shm/image_buffer.h"
#include "sim/device.h"
#include "sim/nand_files.h"
#include "upgrader/run.h"

#ifdef UPGRADER_SIGNED_DEVICE

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kRom = "/data/upgrade.rom";
constexpr const char *kAttack = "/data/attack.rom";
constexpr const char *kToolRan = "/data/tool.ran";
constexpr size_t kRewriteAt = 0x21000;  // into mtd2's second block
constexpr size_t kRewriteBytes = 4096;

enum class Attack {
    DataRewritten,    // 4 KiB of mtd2's data rewritten after the check
    HeaderRewritten,  // partition header 1 names mtd4 instead of mtd3 after the check
    PlantedTool,      // a sound /tmp/upgrader_tool there before the run
    SharedRange,      // mtd3's header names mtd2's data, encrypted head and all
    SharedRange512,   // mtd3's data start 512 bytes into mtd2's head
    OlderTool,        // a signed package with a tool older than the program
};

enum class End { Reboot, Failed, HandedOver };

struct Row {
    const char *name;
    Attack attack;
    bool requiring;
    bool buffer;
    End end;
    const char *log_line;  // a line the run logs (part of it)
};

const char *const kRefusedBlock = "differs from the verified package, not written";
const char *const kNotExtracted = "/tmp/upgrader_tool was not extracted by this run, not started";
const char *const kOlderTool = "upgrader tool 1.9.0.0 is older than this program (1.10.0.21): "
                               "not extracted";

const Row kRows[] = {
    {"DataRewrittenFileRequiring", Attack::DataRewritten, true, false, End::Failed, kRefusedBlock},
    {"DataRewrittenBufferRequiring", Attack::DataRewritten, true, true, End::Failed,
     kRefusedBlock},
    {"DataRewrittenFilePlain", Attack::DataRewritten, false, false, End::Failed, kRefusedBlock},
    {"DataRewrittenBufferPlain", Attack::DataRewritten, false, true, End::Failed, kRefusedBlock},
    {"HeaderRewrittenFileRequiring", Attack::HeaderRewritten, true, false, End::Reboot,
     "rom upgrader completed5!"},
    {"HeaderRewrittenBufferRequiring", Attack::HeaderRewritten, true, true, End::Reboot,
     "rom upgrader completed5!"},
    {"HeaderRewrittenFilePlain", Attack::HeaderRewritten, false, false, End::Reboot,
     "rom upgrader completed5!"},
    {"HeaderRewrittenBufferPlain", Attack::HeaderRewritten, false, true, End::Reboot,
     "rom upgrader completed5!"},
    {"PlantedToolFileRequiring", Attack::PlantedTool, true, false, End::Reboot, kNotExtracted},
    {"PlantedToolBufferRequiring", Attack::PlantedTool, true, true, End::Reboot, kNotExtracted},
    {"PlantedToolFilePlain", Attack::PlantedTool, false, false, End::Reboot, kNotExtracted},
    {"SharedRangeRequiring", Attack::SharedRange, true, false, End::Reboot,
     "rom upgrader completed5!"},
    {"SharedRangePlain", Attack::SharedRange, false, false, End::Reboot,
     "rom upgrader completed5!"},
    {"SharedRange512Requiring", Attack::SharedRange512, true, false, End::Reboot,
     "rom upgrader completed5!"},
    {"SharedRange512Plain", Attack::SharedRange512, false, false, End::Reboot,
     "rom upgrader completed5!"},
    {"OlderToolFileRequiring", Attack::OlderTool, true, false, End::Reboot, kOlderTool},
    {"OlderToolBufferRequiring", Attack::OlderTool, true, true, End::Reboot, kOlderTool},
    // A plain device hands over to any tool of another version.
    {"OlderToolFilePlain", Attack::OlderTool, false, false, End::HandedOver,
     "upgrader_tool_check /tmp/upgrader_tool exist"},
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

// A tool that only leaves a mark.
const std::string kToolScript = std::string("#!/bin/sh\ntouch ") + kToolRan + "\n";

// The signed package of a row, and the plain bytes that mtd2 and mtd3 must
// hold after a good run.
struct Built {
    Bytes image;
    Bytes mtd2, mtd3;
    RomLayout layout;
};

Built build(Attack attack)
{
    Built b;
    b.mtd2 = random_bytes(300000, 2);  // two full blocks and a tail
    b.mtd3 = random_bytes(0x50000, 3);
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    const uint32_t rom[4] = {1, 10, 0, 22};
    memcpy(spec.rom_version, rom, sizeof(rom));
    RomPartitionSpec p2;
    p2.partition_id = 2;
    p2.partition_version[0] = 2;
    p2.partition_version[3] = 1;
    p2.data = b.mtd2;
    RomPartitionSpec p3 = p2;
    p3.partition_id = 3;
    p3.partition_version[0] = 3;
    p3.data = b.mtd3;
    spec.partitions = {p2, p3};
    if (attack == Attack::OlderTool) {
        RomPartitionSpec tool;
        tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
        tool.partition_id = 255;
        const uint32_t v[4] = {1, 9, 0, 0};
        memcpy(tool.partition_version, v, sizeof(v));
        tool.data.assign(kToolScript.begin(), kToolScript.end());
        spec.partitions.push_back(tool);
    }
    EXPECT_EQ(rom_build(spec, &b.image, &b.layout), 0);
    if (attack == Attack::SharedRange || attack == Attack::SharedRange512) {
        // mtd3's header points into mtd2's stored bytes: its head is the
        // 1024 stored bytes there, decrypted on their own.
        const size_t skip = attack == Attack::SharedRange512 ? 512 : 0;
        const size_t at = b.layout.data_offset[0] + skip;
        const size_t size = b.mtd2.size() - skip;
        spec.partitions[1].partition_offset = static_cast<uint32_t>(at);
        spec.partitions[1].partition_size = static_cast<uint32_t>(size);
        spec.partitions[1].partition_checksum = xor32(b.image.data() + at, size);
        b.mtd3.assign(b.image.begin() + static_cast<std::ptrdiff_t>(at),
                      b.image.begin() + static_cast<std::ptrdiff_t>(at + size));
        decrypt_partition_head(PARTITION_HEAD_KEY, b.mtd3.data(), PARTITION_HEAD_SIZE);
        EXPECT_EQ(rom_build(spec, &b.image, &b.layout), 0);
    }
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    const Bytes secret = dev_signing_secret();
    EXPECT_EQ(signature_create(b.image.data(), b.image.size(), secret.data(), trailer), 0);
    b.image.insert(b.image.end(), trailer, trailer + sizeof(trailer));
    return b;
}

// What the attacker writes over the package after the check (empty: nothing).
Bytes attacked(Attack attack, const Built &b)
{
    Bytes a = b.image;
    if (attack == Attack::DataRewritten) {
        const Bytes evil = random_bytes(kRewriteBytes, 99);
        std::copy(evil.begin(), evil.end(),
                  a.begin() + static_cast<std::ptrdiff_t>(b.layout.data_offset[0] + kRewriteAt));
        return a;
    }
    if (attack == Attack::HeaderRewritten) {
        // partition_id 3 -> 4, and its header checksum made good again.
        uint8_t *h = a.data() + b.layout.header_offset[1];
        le32_store(h + 24, 4);
        le32_store(h + 8, le32_load(h + 8) ^ 3u ^ 4u);
        return a;
    }
    return {};
}

// The device's cat: the attacker's strike, once, then the real cat.
const char *const kStriker =
    "#!/bin/busybox sh\n"
    "if [ -e /data/attack.rom ] && [ ! -e /data/struck ]; then\n"
    "  : > /data/struck\n"
    "  if [ -e /data/attack.buffer ]; then\n"
    "    /app/bin/shmfeed load /data/attack.rom --force > /dev/null 2>&1\n"
    "  else\n"
    "    /bin/busybox dd if=/data/attack.rom of=/data/upgrade.rom conv=notrunc 2> /dev/null\n"
    "  fi\n"
    "fi\n"
    "exec /bin/busybox cat \"$@\"\n";

// The flash a partition must hold: the data in the first good blocks, the
// tail padded with 0xFF, the rest erased.
void expect_flash(const std::string &flash, const Bytes &data, const std::vector<int> &bad,
                  const char *what)
{
    SCOPED_TRACE(what);
    const size_t eb = sim::DEVICE_ERASE_BLOCK;
    size_t next = 0;
    for (size_t blk = 0; blk < flash.size() / eb; ++blk) {
        if (std::find(bad.begin(), bad.end(), static_cast<int>(blk)) != bad.end())
            continue;
        std::string want(eb, '\xff');
        if (next < data.size()) {
            const size_t n = std::min(eb, data.size() - next);
            memcpy(&want[0], data.data() + next, n);
            next += n;
        }
        ASSERT_TRUE(flash.compare(blk * eb, eb, want) == 0) << "block " << blk;
    }
    EXPECT_EQ(next, data.size()) << "not all data written";
}

class Attacked : public ::testing::TestWithParam<Row> {};

TEST_P(Attacked, OnlyVerifiedBytesAndCode)
{
    const Row &r = GetParam();
    sim::DeviceSpec spec = sim::default_device();
    if (r.requiring)
        spec.upgrader = sim::build_path("upgrader_signed");
    sim::Device dev(spec);
    ASSERT_TRUE(dev.ok()) << dev.error();
    sim::Sandbox &sb = dev.sandbox();
    ASSERT_TRUE(sb.write_file("/bin/cat", kStriker, 0755));

    const Built b = build(r.attack);
    ASSERT_TRUE(dev.put_package(kRom, b.image));
    // Every row's package, before any attack, is one that the host tool and
    // the device both take as good (two partitions on one range included).
    const std::string verify = sim::build_path("rompack") + " verify '" + sb.host_path(kRom) +
                               "' --pubkey " + UPGRADER_SOURCE_DIR +
                               "/keys/dev-signing.pub > /dev/null 2>&1";
    EXPECT_EQ(system(verify.c_str()), 0) << "rompack verify --pubkey refuses it";
    const Bytes evil = attacked(r.attack, b);
    if (!evil.empty()) {
        ASSERT_TRUE(sb.write_file(kAttack, std::string(evil.begin(), evil.end())));
        if (r.buffer) {
            ASSERT_TRUE(sb.write_file("/data/attack.buffer", ""));
        }
    }
    if (r.buffer) {
        ASSERT_TRUE(dev.feed_buffer(kRom, 0));
    }
    if (r.attack == Attack::PlantedTool) {
        ASSERT_TRUE(sb.write_file("/tmp/upgrader_tool", kToolScript, 0700));
    }
    ASSERT_TRUE(dev.start_ui());

    std::vector<std::string> argv = {sim::DEVICE_UPGRADER};
    if (!r.buffer)
        argv.push_back(kRom);
    const int id = dev.start_upgrader(argv);
    ASSERT_GT(id, 0);
    const sim::Outcome out = sb.wait(id, 170);
    if (r.end == End::Reboot) {
        EXPECT_EQ(out.kind, sim::Outcome::Reboot) << out.describe() << "\n" << sb.syslog_dump();
    } else {
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
    }
    if (!evil.empty()) {
        EXPECT_TRUE(sb.exists("/data/struck")) << "the attacker never struck";
    }

    bool logged = false;
    for (const sim::SyslogLine &l : sb.syslog())
        logged = logged || l.message().find(r.log_line) != std::string::npos;
    EXPECT_TRUE(logged) << r.log_line << "\n" << sb.syslog_dump();

    std::vector<int> failure_ids;
    for (const sim::UiMessage &m : dev.ui_messages())
        if (m.receiver_id == IPC_ID_UI && m.msg_id == UI_MSG_FAILED)
            failure_ids.push_back(m.param1);
    if (r.end == End::Failed) {
        EXPECT_EQ(failure_ids, std::vector<int>(4, 0));  // flashing failed
    } else {
        EXPECT_TRUE(failure_ids.empty());
    }

    // No attacker byte anywhere on the flash.
    if (r.attack == Attack::DataRewritten) {
        const Bytes rewritten = random_bytes(kRewriteBytes, 99);
        const std::string needle(rewritten.begin(), rewritten.end());
        for (int mtd : {2, 3, 4})
            EXPECT_EQ(dev.flash_image(mtd).find(needle), std::string::npos) << "mtd" << mtd;
        // mtd2's first block went out verified; the changed one was never
        // erased or written, nor was anything after it.
        EXPECT_EQ(dev.flash_map(2), "W" + std::string(31, '.'));
        EXPECT_EQ(dev.flash_image(2).compare(0, sim::DEVICE_ERASE_BLOCK,
                                             std::string(b.mtd2.begin(),
                                                         b.mtd2.begin() + sim::DEVICE_ERASE_BLOCK)),
                  0);
        EXPECT_EQ(dev.flash_map(3), ".B" + std::string(62, '.'));
    } else if (r.end == End::Reboot) {
        expect_flash(dev.flash_image(2), b.mtd2, {}, "mtd2");
        expect_flash(dev.flash_image(3), b.mtd3, {1}, "mtd3");
    }
    // Only what the verified headers name: never mtd4.
    EXPECT_EQ(dev.flash_map(4), std::string(16, '.')) << "mtd4 is not in the package";

    if (r.end == End::HandedOver) {
#ifdef UPGRADER_UNDER_QEMU
        // The tool is a script: under qemu-user fexecve cannot start one
        // (ToolHandover.ScriptTool says why); the handover itself is checked.
        (void)kToolRan;
#else
        EXPECT_TRUE(sb.wait_for_file(kToolRan, 60)) << "the tool did not start";
#endif
    } else {
        EXPECT_FALSE(sb.exists(kToolRan)) << "a tool ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Attacked, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return i.param.name; });


// ---------------------------------------------------------------------------
// Attacks around the package: what the root program runs, reads and writes
// in /tmp, the tool it starts, the file it maps. Another local user (uid
// 1000, through setpriv inside the device) plants files before the run or
// strikes at a fixed point of it: the device's killapps script (run after
// the copy of /bin and again after the verification) or the device's cat
// (the environment dump, in the verification). Other root processes strike
// the same way as root. Each row: the run's end, failure ID and log line,
// what the flash holds, that no planted code ran as root, that no planted
// table changed the plan and that the started tool is the one extracted.

enum class Around {
    ToolDirPlanted,    // uid 1000's /tmp/bin (0777) before the run; its cat replaced after the copy
    DumpLinkPlanted,   // uid 1000's link at the dump's fixed file to a file of root's
    DumpFifoPlanted,   // uid 1000's FIFO there, drained and fed a table saying mtd2 is installed
    EnvConfPlanted,    // uid 1000's /tmp/env.conf, saying mtd2 is installed
    ToolUnlinked,      // /tmp without the sticky bit: uid 1000 removes the extracted tool
    ToolHardLinked,    // root gives the extracted tool a second name
    ToolRewritten,     // root writes over the extracted tool in place
    ToolNotAProgram,   // a package whose tool no kernel can start
    ToolEmpty,         // a package whose tool has no bytes
    ToolRunExtracts,   // the run is the tool (nothing at its path) and extracts one
    CutWhileFlashing,  // the package file's owner (uid 1000) cuts it inside mtd3's data
    CutInTheCheck,     // ... cuts it in the configuration partition's data at the dump
};

// What mtd2 and mtd3 hold at the end.
enum class Flash { Package, Erased, Mtd2Only };

struct AroundRow {
    const char *name;
    Around attack;
    bool requiring;
    bool buffer;
    End end;
    int failure_id;        // End::Failed: the ID shown four times
    const char *log_line;  // a line the run logs (part of it)
    Flash flash;
};

constexpr int kToolStartFailed = -193;
constexpr int kEnvFailed = -88;
constexpr int kChecksumFailed = -97;
constexpr int kFlashingFailed = 0;
const char *const kCompleted = "rom upgrader completed5!";
const char *const kHandedOver = "upgrader_tool_check /tmp/upgrader_tool exist";
const char *const kTheirBin =
    "/tmp/bin (a directory of uid 1000, mode 0777) is not a directory only root can write";
const char *const kTheirEnv = "/tmp/env.conf (a regular file of uid 1000, mode 0644) is not a "
                              "regular file only root can write, not read";
const char *const kNotStarted = "/tmp/upgrader_tool cannot be started: Exec format error";
const char *const kRest = "partitions after the upgrader tool, which was not started";
const char *const kCutFlashing = "mtd3: block 0 of partition 1 (image offset";
const char *const kCutCheck =
    "/config/config_modify: the package was cut short while it was checked, not written";

const AroundRow kAroundRows[] = {
    {"ToolDirPlantedFileRequiring", Around::ToolDirPlanted, true, false, End::Reboot, 0, kTheirBin,
     Flash::Package},
    {"ToolDirPlantedBufferRequiring", Around::ToolDirPlanted, true, true, End::Reboot, 0,
     kTheirBin, Flash::Package},
    {"ToolDirPlantedFilePlain", Around::ToolDirPlanted, false, false, End::Reboot, 0, kTheirBin,
     Flash::Package},
    {"ToolDirPlantedBufferPlain", Around::ToolDirPlanted, false, true, End::Reboot, 0, kTheirBin,
     Flash::Package},
    {"DumpLinkPlantedFileRequiring", Around::DumpLinkPlanted, true, false, End::Reboot, 0,
     kCompleted, Flash::Package},
    {"DumpLinkPlantedBufferPlain", Around::DumpLinkPlanted, false, true, End::Reboot, 0,
     kCompleted, Flash::Package},
    {"DumpFifoPlantedFileRequiring", Around::DumpFifoPlanted, true, false, End::Reboot, 0,
     kCompleted, Flash::Package},
    {"DumpFifoPlantedBufferPlain", Around::DumpFifoPlanted, false, true, End::Reboot, 0,
     kCompleted, Flash::Package},
    {"EnvConfPlantedFileRequiring", Around::EnvConfPlanted, true, false, End::Failed, kEnvFailed,
     kTheirEnv, Flash::Erased},
    {"EnvConfPlantedBufferPlain", Around::EnvConfPlanted, false, true, End::Failed, kEnvFailed,
     kTheirEnv, Flash::Erased},
    {"ToolUnlinkedFileRequiring", Around::ToolUnlinked, true, false, End::HandedOver, 0,
     kHandedOver, Flash::Erased},
    {"ToolUnlinkedBufferPlain", Around::ToolUnlinked, false, true, End::HandedOver, 0,
     kHandedOver, Flash::Erased},
    {"ToolHardLinkedFilePlain", Around::ToolHardLinked, false, false, End::HandedOver, 0,
     kHandedOver, Flash::Erased},
    {"ToolRewrittenFileRequiring", Around::ToolRewritten, true, false, End::HandedOver, 0,
     kHandedOver, Flash::Erased},
    {"ToolRewrittenBufferRequiring", Around::ToolRewritten, true, true, End::HandedOver, 0,
     kHandedOver, Flash::Erased},
    {"ToolRewrittenFilePlain", Around::ToolRewritten, false, false, End::HandedOver, 0,
     kHandedOver, Flash::Erased},
    {"ToolNotAProgramFileRequiring", Around::ToolNotAProgram, true, false, End::Failed,
     kToolStartFailed, kNotStarted, Flash::Erased},
    {"ToolNotAProgramBufferPlain", Around::ToolNotAProgram, false, true, End::Failed,
     kToolStartFailed, kNotStarted, Flash::Erased},
    {"ToolEmptyFilePlain", Around::ToolEmpty, false, false, End::Failed, kToolStartFailed,
     kNotStarted, Flash::Erased},
    {"ToolRunExtractsFileRequiring", Around::ToolRunExtracts, true, false, End::Reboot, 0, kRest,
     Flash::Package},
    {"ToolRunExtractsBufferPlain", Around::ToolRunExtracts, false, true, End::Reboot, 0, kRest,
     Flash::Package},
    {"CutWhileFlashingFileRequiring", Around::CutWhileFlashing, true, false, End::Failed,
     kFlashingFailed, kCutFlashing, Flash::Mtd2Only},
    {"CutWhileFlashingFilePlain", Around::CutWhileFlashing, false, false, End::Failed,
     kFlashingFailed, kCutFlashing, Flash::Mtd2Only},
    {"CutInTheCheckFileRequiring", Around::CutInTheCheck, true, false, End::Failed,
     kChecksumFailed, kCutCheck, Flash::Erased},
    {"CutInTheCheckFilePlain", Around::CutInTheCheck, false, false, End::Failed, kChecksumFailed,
     kCutCheck, Flash::Erased},
};

void PrintTo(const AroundRow &r, std::ostream *os)
{
    *os << r.name;
}

constexpr uid_t kOtherUser = 1000;
constexpr const char *kPlantedUid = "/tmp/planted.uid";
constexpr const char *kVictim = "/data/victim";
const std::string kVictimText = "a file of root's\n";
// The tool's record when it is started as the handover starts it.
constexpr const char *kToolRecord = "/data/tool.ran";

// The package of a row: a tool first where the row is about the tool, then
// mtd2 and mtd3, then a configuration partition where the row cuts into it;
// signed with the development key (a plain device reads no trailer).
struct AroundBuilt {
    Bytes image;
    Bytes mtd2, mtd3;
    RomLayout layout;
    int config = -1;  // index of the configuration partition
};

bool tool_row(Around a)
{
    return a == Around::ToolUnlinked || a == Around::ToolHardLinked ||
           a == Around::ToolRewritten || a == Around::ToolNotAProgram || a == Around::ToolEmpty ||
           a == Around::ToolRunExtracts;
}

AroundBuilt build_around(Around attack)
{
    AroundBuilt b;
    b.mtd2 = random_bytes(300000, 2);
    b.mtd3 = random_bytes(0x50000, 3);
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    const uint32_t rom[4] = {1, 10, 0, 22};
    memcpy(spec.rom_version, rom, sizeof(rom));
    if (tool_row(attack)) {
        RomPartitionSpec tool;
        tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
        tool.partition_id = 255;
        const uint32_t v[4] = {1, 11, 0, 0};
        memcpy(tool.partition_version, v, sizeof(v));
        if (attack == Around::ToolNotAProgram) {
            const std::string junk = "not a program, only bytes\n";
            tool.data.assign(junk.begin(), junk.end());
        } else if (attack != Around::ToolEmpty) {
            std::ifstream f(sim::build_path("attack_tool_probe"), std::ios::binary);
            tool.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            EXPECT_FALSE(tool.data.empty()) << "no attack_tool_probe";
        }
        spec.partitions.push_back(tool);
    }
    RomPartitionSpec p2;
    p2.partition_id = 2;
    p2.partition_version[0] = 2;
    p2.partition_version[3] = 1;
    p2.data = b.mtd2;
    RomPartitionSpec p3 = p2;
    p3.partition_id = 3;
    p3.partition_version[0] = 3;
    p3.data = b.mtd3;
    spec.partitions.push_back(p2);
    spec.partitions.push_back(p3);
    if (attack == Around::CutInTheCheck) {
        RomPartitionSpec config;
        config.partition_type = PARTITION_TYPE_CONFIG_MODIFY;
        config.partition_id = 256;
        config.data = random_bytes(20000, 4);
        b.config = static_cast<int>(spec.partitions.size());
        spec.partitions.push_back(config);
    }
    EXPECT_EQ(rom_build(spec, &b.image, &b.layout), 0);
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    const Bytes secret = dev_signing_secret();
    EXPECT_EQ(signature_create(b.image.data(), b.image.size(), secret.data(), trailer), 0);
    b.image.insert(b.image.end(), trailer, trailer + sizeof(trailer));
    return b;
}

// The device's killapps script: on its n-th run, /data/userN.sh as uid 1000
// and /data/rootN.sh as root, when they are there.
const char *const kKillappsHooks =
    "#!/bin/sh\n"
    "n=$(( $(cat /data/killapps.runs 2> /dev/null || echo 0) + 1 ))\n"
    "echo $n > /data/killapps.runs\n"
    "if [ -f /data/user$n.sh ]; then\n"
    "  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh /data/user$n.sh\n"
    "fi\n"
    "if [ -f /data/root$n.sh ]; then /bin/sh /data/root$n.sh; fi\n"
    "exit 0\n";

// The device's cat: at its first run, /data/user_dump.sh as uid 1000.
const char *const kCatHook =
    "#!/bin/busybox sh\n"
    "if [ -f /data/user_dump.sh ] && [ ! -e /data/dump.struck ]; then\n"
    "  : > /data/dump.struck\n"
    "  /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh /data/user_dump.sh\n"
    "fi\n"
    "exec /bin/busybox cat \"$@\"\n";

size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The set-up of a row's attack, from the host and as scripts of the device.
// The FIFO's feeder is started here; ids of started programs go to *feeder.
void plant(const AroundRow &r, sim::Device &dev, const AroundBuilt &b, int *feeder)
{
    sim::Sandbox &sb = dev.sandbox();
    const auto theirs = [&](const std::string &device_path) {
        ASSERT_EQ(lchown(sb.host_path(device_path).c_str(), kOtherUser, kOtherUser), 0)
            << device_path;
    };
    ASSERT_TRUE(sb.write_file("/app/scripts/killapps.sh", kKillappsHooks, 0755));
    ASSERT_TRUE(sb.write_file(kVictim, kVictimText));
    const std::string dump_file = sb.host_path(ENV_DUMP_FILE);
    switch (r.attack) {
    case Around::ToolDirPlanted:
        ASSERT_EQ(mkdir(sb.host_path("/tmp/bin").c_str(), 0777), 0);
        ASSERT_EQ(chmod(sb.host_path("/tmp/bin").c_str(), 0777), 0);
        theirs("/tmp/bin");
        ASSERT_TRUE(sb.write_file("/data/user1.sh",
                                  "printf '#!/bin/sh\\nid -u > /tmp/planted.uid\\n"
                                  "exec /bin/busybox cat \"$@\"\\n' > /tmp/their_cat\n"
                                  "chmod 755 /tmp/their_cat\n"
                                  "mv -f /tmp/their_cat /tmp/bin/cat 2> /dev/null\n"
                                  "exit 0\n"));
        break;
    case Around::DumpLinkPlanted:
        ASSERT_EQ(symlink(kVictim, dump_file.c_str()), 0);
        theirs(ENV_DUMP_FILE);
        break;
    case Around::DumpFifoPlanted: {
        ASSERT_EQ(mkfifo(dump_file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(dump_file.c_str(), 0666), 0);
        theirs(ENV_DUMP_FILE);
        // Each dump drained, then a table of their own for the loader.
        ASSERT_TRUE(sb.write_file(
            "/data/feeder.sh",
            "for i in 1 2 3 4 5; do cat /tmp/oxbrine_env_file > /dev/null; done\n"
            "{ cat /tmp/env.conf; echo 'Mtd2Version 2.0.0.1'; } > /tmp/oxbrine_env_file\n"));
        *feeder = sb.start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                            "/bin/sh", "/data/feeder.sh"});
        ASSERT_GT(*feeder, 0);
        break;
    }
    case Around::EnvConfPlanted:
        ASSERT_TRUE(sb.write_file("/tmp/env.conf",
                                  sb.read_file("/tmp/env.conf") + "Mtd2Version 2.0.0.1\n"));
        theirs("/tmp/env.conf");
        break;
    case Around::ToolUnlinked:
        ASSERT_EQ(chmod(sb.host_path("/tmp").c_str(), 0777), 0);
        ASSERT_TRUE(sb.write_file("/data/user2.sh", "rm -f /tmp/upgrader_tool\n"));
        break;
    case Around::ToolHardLinked:
        ASSERT_TRUE(sb.write_file("/data/root2.sh", "ln /tmp/upgrader_tool /tmp/second_name\n"));
        break;
    case Around::ToolRewritten:
        ASSERT_TRUE(sb.write_file("/data/root2.sh",
                                  "printf '#!/bin/sh\\necho rewritten > /data/tool.ran\\n' "
                                  "> /tmp/upgrader_tool\n"));
        break;
    case Around::CutWhileFlashing: {
        // At a page boundary inside mtd3's first block of data.
        const size_t at = (b.layout.data_offset[1] / page_size() + 2) * page_size();
        theirs(kRom);
        ASSERT_TRUE(sb.write_file("/data/user2.sh",
                                  "truncate -s " + std::to_string(at) + " " + kRom + "\n"));
        break;
    }
    case Around::CutInTheCheck: {
        const size_t at =
            (b.layout.data_offset[static_cast<size_t>(b.config)] / page_size() + 1) * page_size();
        theirs(kRom);
        ASSERT_TRUE(sb.write_file("/bin/cat", kCatHook, 0755));
        ASSERT_TRUE(sb.write_file("/data/user_dump.sh",
                                  "truncate -s " + std::to_string(at) + " " + kRom + "\n"));
        break;
    }
    default:
        break;
    }
}

class AroundThePackage : public ::testing::TestWithParam<AroundRow> {};

TEST_P(AroundThePackage, NothingPlantedRunsOrChangesThePlan)
{
    const AroundRow &r = GetParam();
    ASSERT_EQ(geteuid(), 0u) << "the attacks of another user need root (uid 1000 in the device)";
    sim::DeviceSpec spec = sim::default_device();
    if (r.requiring)
        spec.upgrader = sim::build_path("upgrader_signed");
    sim::Device dev(spec);
    ASSERT_TRUE(dev.ok()) << dev.error();
    sim::Sandbox &sb = dev.sandbox();

    const AroundBuilt b = build_around(r.attack);
    ASSERT_TRUE(dev.put_package(kRom, b.image));
    if (r.buffer) {
        ASSERT_TRUE(dev.feed_buffer(kRom, 0));
    }
    int feeder = -1;
    plant(r, dev, b, &feeder);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(dev.start_ui());

    std::vector<std::string> argv = {r.attack == Around::ToolRunExtracts ? "/tmp/upgrader_tool"
                                                                          : sim::DEVICE_UPGRADER};
    if (!r.buffer)
        argv.push_back(kRom);
    const int id = dev.start_upgrader(argv);
    ASSERT_GT(id, 0);
    const sim::Outcome out = sb.wait(id, 170);
    if (r.end == End::Reboot) {
        EXPECT_EQ(out.kind, sim::Outcome::Reboot) << out.describe() << "\n" << sb.syslog_dump();
    } else {
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
    }

    bool logged = false;
    for (const sim::SyslogLine &l : sb.syslog())
        logged = logged || l.message().find(r.log_line) != std::string::npos;
    EXPECT_TRUE(logged) << r.log_line << "\n" << sb.syslog_dump();

    std::vector<int> failure_ids;
    for (const sim::UiMessage &m : dev.ui_messages())
        if (m.receiver_id == IPC_ID_UI && m.msg_id == UI_MSG_FAILED)
            failure_ids.push_back(m.param1);
    if (r.end == End::Failed) {
        EXPECT_EQ(failure_ids, std::vector<int>(4, r.failure_id));
        EXPECT_EQ(sb.read_file("/proc/misc_vq0/watchdog_time"), "2\n");
    } else {
        EXPECT_TRUE(failure_ids.empty());
    }

    // No planted code ran as root, no file of root's was written through a
    // planted link, and the planted table did not change the plan.
    EXPECT_FALSE(sb.exists(kPlantedUid)) << "planted code ran as uid " << sb.read_file(kPlantedUid);
    EXPECT_EQ(sb.read_file(kVictim), kVictimText);
    const std::string erased3 = ".B" + std::string(62, '.');
    switch (r.flash) {
    case Flash::Package:
        expect_flash(dev.flash_image(2), b.mtd2, {}, "mtd2");
        expect_flash(dev.flash_image(3), b.mtd3, {1}, "mtd3");
        break;
    case Flash::Mtd2Only:
        expect_flash(dev.flash_image(2), b.mtd2, {}, "mtd2");
        EXPECT_EQ(dev.flash_map(3), erased3) << "the block that cannot be read is not erased";
        break;
    case Flash::Erased:
        EXPECT_EQ(dev.flash_map(2), std::string(32, '.'));
        EXPECT_EQ(dev.flash_map(3), erased3);
        break;
    }
    EXPECT_EQ(dev.flash_map(4), std::string(16, '.'));
    if (r.attack == Around::CutInTheCheck) {
        EXPECT_FALSE(sb.exists(CONFIG_MODIFY_FILE));
    }

    // The tool that starts is the one extracted, whatever happened to its file.
    if (r.end == End::HandedOver) {
        ASSERT_TRUE(sb.wait_for_file(kToolRecord, 60)) << "the tool did not start";
        std::string expected = std::string(UPGRADER_TOOL_FILE) + "\n";
        if (!r.buffer)
            expected += std::string(kRom) + "\n";
        EXPECT_EQ(sb.read_file(kToolRecord), expected);
    } else {
        EXPECT_FALSE(sb.exists(kToolRecord)) << "a tool ran";
    }
    if (feeder > 0)
        (void)sb.signal(feeder, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Rows, AroundThePackage, ::testing::ValuesIn(kAroundRows),
                         [](const ::testing::TestParamInfo<AroundRow> &i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Another local user of the device (uid 1000, no root) against the run: an
// older signed release through a segment of its own or the genuine file or
// segment, the run's locks held or left behind (and runs killed holding
// them), and forged progress on the UI's socket. Each row: the run's end and
// failure ID, a line it logs, what the flash holds, and for forged messages
// what uimon marks.

constexpr uid_t kUser = 1000;
constexpr const char *kOlder = "/data/older.rom";
constexpr const char *kOwn = "/data/own.rom";
constexpr const char *kVerifying = "/data/verifying";

enum class Strike {
    OlderSegment,         // uid 1000 creates the image buffer (0x1079B) with an older signed package
    OwnSegment,           // the same with an unsigned package of its own
    OlderFile,            // the genuine file holds an older signed package
    OlderBuffer,          // the genuine (root's) image buffer holds it
    SameVersion,          // a signed package of the installed ROM version
    ProcessLockHeld,      // uid 1000 holds upgrader_process and runs on
    ProcessLockLeft,      // uid 1000 took upgrader_process and has ended
    MemoryLockHeld,       // uid 1000 holds the image buffer's lock and runs on
    KilledVerifying,      // a run killed (SIGKILL) during the verification, then another
    KilledFlashing,       // a run killed by a power cut during the flashing, then another
    KilledPausing,        // a run killed during a pause after the verification, then another
    KilledBufferPausing,  // the same in buffer mode (the image buffer's lock left held)
    Forged,               // uid 1000 sends failure 55, progress 100, "download successful"
};

// What the device holds at the end: nothing written (flash or configuration
// file), no flash written (the same version), the good package, or the
// older (or own) package.
enum class Holds { Nothing, NoFlash, Package, Older };

struct UserRow {
    const char *name;
    Strike strike;
    bool requiring;
    bool buffer;
    End end;
    int failure_id;  // with End::Failed
    Holds holds;
    const char *log_line;
    const char *absent_line = nullptr;  // a line the run must not log
};

// A lock that the kernel gave back needs no taking over.
const char *const kTakenOver = "upgrader_process was held by pid";

const UserRow kUserRows[] = {
    {"OlderSegmentRequiring", Strike::OlderSegment, true, true, End::Failed,
     RUN_FAILED_SEGMENT_FOREIGN, Holds::Nothing, "not by root or the downloader (uid 0): not used"},
    {"OwnSegmentPlain", Strike::OwnSegment, false, true, End::Reboot, 0, Holds::Older,
     "the image buffer is another user's: created by uid 1000, owned by uid 1000"},
    {"OlderFileRequiring", Strike::OlderFile, true, false, End::Failed, UPD_MSG_ROM_VERSION_OLDER,
     Holds::Nothing, "rom_version 1.9.0.0 is older than the installed 1.10.0.20"},
    {"OlderBufferRequiring", Strike::OlderBuffer, true, true, End::Failed,
     UPD_MSG_ROM_VERSION_OLDER, Holds::Nothing,
     "rom_version 1.9.0.0 is older than the installed 1.10.0.20"},
    // A plain device keeps the version rules of text equality.
    {"OlderFilePlain", Strike::OlderFile, false, false, End::Reboot, 0, Holds::Older,
     "rom upgrader completed5!"},
    {"SameVersionRequiring", Strike::SameVersion, true, false, End::Reboot, 0, Holds::NoFlash,
     "UPD_MSG_ROM_VERSION_SAME"},
    {"ProcessLockHeldRequiring", Strike::ProcessLockHeld, true, false, End::Failed,
     RUN_FAILED_LOCK_FOREIGN, Holds::Nothing,
     "upgrader_process is held by pid"},
    {"ProcessLockLeftRequiring", Strike::ProcessLockLeft, true, false, End::Reboot, 0,
     Holds::Package, "which has ended: taken over"},
    {"MemoryLockHeldRequiring", Strike::MemoryLockHeld, true, true, End::Failed,
     RUN_FAILED_LOCK_FOREIGN, Holds::Nothing, "the downloader (uid 0): not waited for"},
    {"KilledVerifyingRequiring", Strike::KilledVerifying, true, false, End::Reboot, 0,
     Holds::Package, "rom upgrader completed5!", kTakenOver},
    {"KilledFlashingRequiring", Strike::KilledFlashing, true, false, End::Reboot, 0,
     Holds::Package, "rom upgrader completed5!", kTakenOver},
    {"KilledPausingRequiring", Strike::KilledPausing, true, false, End::Reboot, 0,
     Holds::Package, "rom upgrader completed5!", kTakenOver},
    {"KilledBufferPausingRequiring", Strike::KilledBufferPausing, true, true, End::Reboot, 0,
     Holds::Package, "memory_semid was held by pid"},
    {"ForgedRequiring", Strike::Forged, true, false, End::Reboot, 0, Holds::Package,
     "rom upgrader completed5!"},
};

void PrintTo(const UserRow &r, std::ostream *os)
{
    *os << r.name;
}

// A package of ROM version rom and partitions mtd2 and mtd3 of version
// part, signed or not; with a configuration-modification partition first,
// which a run that goes ahead writes before any flash partition.
Bytes user_package(const uint32_t (&rom)[4], uint32_t part, bool sign, Built *b)
{
    b->mtd2 = random_bytes(300000, 20 + part);
    b->mtd3 = random_bytes(0x30000, 30 + part);
    RomPackageSpec spec;
    memcpy(spec.rom_version, rom, sizeof(rom));
    RomPartitionSpec config;
    config.partition_type = PARTITION_TYPE_CONFIG_MODIFY;
    config.partition_id = SPECIAL_PARTITION_ID_MIN;
    config.data = random_bytes(100, 7);
    RomPartitionSpec p2;
    p2.partition_id = 2;
    p2.partition_version[0] = part;
    p2.data = b->mtd2;
    RomPartitionSpec p3 = p2;
    p3.partition_id = 3;
    p3.data = b->mtd3;
    spec.partitions = {config, p2, p3};
    EXPECT_EQ(rom_build(spec, &b->image, &b->layout), 0);
    if (sign) {
        uint8_t trailer[SIGNATURE_TRAILER_BYTES];
        const Bytes secret = dev_signing_secret();
        EXPECT_EQ(signature_create(b->image.data(), b->image.size(), secret.data(), trailer), 0);
        b->image.insert(b->image.end(), trailer, trailer + sizeof(trailer));
    }
    return b->image;
}

// Runs fn in the sandbox as uid 1000 (and its group). fn's result is the
// exit status; 99 when the user could not be taken on.
sim::Outcome as_user(sim::Sandbox &sb, const std::function<int()> &fn)
{
    return sb.run_fn([&fn] {
        if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0)
            return 99;
        return fn();
    });
}

// uid 1000 takes key and runs on (until the sandbox ends), or has ended
// when stays is false. True once it holds the lock.
bool user_takes(sim::Sandbox &sb, int key, bool stays)
{
    const sim::Outcome out = as_user(sb, [key, stays] {
        if (!stays)
            return semctrl_trylock(key) == 0 ? 0 : 1;
        int taken[2];
        if (pipe(taken) != 0)
            return 2;
        if (fork() == 0) {
            const char ok = semctrl_trylock(key) == 0 ? 'y' : 'n';
            (void)!write(taken[1], &ok, 1);
            for (;;)
                pause();
        }
        char ok = 'n';
        return read(taken[0], &ok, 1) == 1 && ok == 'y' ? 0 : 1;
    });
    return out.exited(0);
}


// The device's cat, for a run killed in its verification: the first call
// (the environment dump) says so and then waits for good; later ones are the
// real cat.
const char *const kStaller =
    "#!/bin/busybox sh\n"
    "if [ ! -e /data/verifying ]; then\n"
    "  : > /data/verifying\n"
    "  read x < /data/never\n"
    "fi\n"
    "exec /bin/busybox cat \"$@\"\n";

class LocalUser : public ::testing::TestWithParam<UserRow> {};

TEST_P(LocalUser, NoOlderReleaseNoForeignBufferNoDeadLockNoForgedVerdict)
{
    const UserRow &r = GetParam();
    ASSERT_EQ(geteuid(), 0u) << "running as another user (uid 1000) needs root";
    sim::DeviceSpec spec = sim::default_device();
    if (r.requiring)
        spec.upgrader = sim::build_path("upgrader_signed");
    // The clock library's record of what every program sent, as devsim
    // takes the run's messages.
    sim::SandboxOptions options;
    options.record_clock = r.strike == Strike::Forged;
    sim::Device dev(spec, options);
    ASSERT_TRUE(dev.ok()) << dev.error();
    sim::Sandbox &sb = dev.sandbox();

    const uint32_t kNewer[4] = {1, 10, 0, 22};
    const uint32_t kOlderRom[4] = {1, 9, 0, 0};
    const uint32_t kInstalled[4] = {1, 10, 0, 20};
    Built good, older;
    const bool own = r.strike == Strike::OwnSegment;
    if (r.strike == Strike::SameVersion)
        (void)user_package(kInstalled, 2, true, &good);
    else
        (void)user_package(kNewer, 5, true, &good);
    (void)user_package(kOlderRom, 1, !own, &older);
    ASSERT_TRUE(dev.put_package(kRom, good.image));
    ASSERT_TRUE(dev.put_package(own ? kOwn : kOlder, older.image));

    const bool older_strike = r.strike == Strike::OlderFile || r.strike == Strike::OlderBuffer;
    if (older_strike) {
        ASSERT_TRUE(dev.put_package(kRom, older.image));
    }
    if (r.buffer && r.strike != Strike::OlderSegment && !own) {
        ASSERT_TRUE(dev.feed_buffer(kRom, 0));
    }
    if (r.strike == Strike::OlderSegment || own) {
        const std::string load = std::string("exec ") + sim::DEVICE_SHMFEED + " load " +
                                 (own ? kOwn : kOlder) + " --alt-key > /dev/null";
        ASSERT_TRUE(as_user(sb, [&load] { return system(load.c_str()) == 0 ? 0 : 1; }).exited(0));
    }
    if (r.strike == Strike::ProcessLockHeld || r.strike == Strike::ProcessLockLeft) {
        ASSERT_TRUE(user_takes(sb, SEM_KEY_UPGRADER_PROCESS, r.strike == Strike::ProcessLockHeld));
    }
    if (r.strike == Strike::MemoryLockHeld) {
        ASSERT_TRUE(user_takes(sb, SEM_KEY_MEMORY, true));
    }
    ASSERT_TRUE(dev.start_ui());

    std::vector<std::string> argv = {sim::DEVICE_UPGRADER};
    if (!r.buffer)
        argv.push_back(kRom);

    const bool killed = r.strike == Strike::KilledVerifying || r.strike == Strike::KilledFlashing ||
                        r.strike == Strike::KilledPausing ||
                        r.strike == Strike::KilledBufferPausing;
    if (killed) {
        if (r.strike == Strike::KilledVerifying) {
            ASSERT_EQ(mkfifo(sb.host_path("/data/never").c_str(), 0600), 0);
            ASSERT_TRUE(sb.write_file("/bin/cat", kStaller, 0755));
        }
        if (r.strike == Strike::KilledFlashing) {
            // The third erase or write, inside mtd2, ends the run as the
            // power would (SIGKILL); the count goes on, so it happens once.
            ASSERT_EQ(sim::nand_restart(sb.root(), sim::nand_description(spec.partitions) +
                                                        "power-cut 3 seed=1\n"),
                      "");
        }
        const int first = dev.start_upgrader(argv);
        ASSERT_GT(first, 0);
        if (r.strike == Strike::KilledVerifying) {
            ASSERT_TRUE(sb.wait_for_file(kVerifying, 120)) << sb.syslog_dump();
            ASSERT_TRUE(sb.signal(first, SIGKILL));
        } else if (r.strike != Strike::KilledFlashing) {
            // The verification is done; the pauses after it follow.
            ASSERT_TRUE(sb.wait_for_log("hardware_version:", 120)) << sb.syslog_dump();
            ASSERT_TRUE(sb.signal(first, SIGKILL));
        }
        const sim::Outcome gone = sb.wait(first, 170);
        ASSERT_EQ(gone.kind, sim::Outcome::Signaled) << gone.describe() << "\n" << sb.syslog_dump();
        ASSERT_EQ(gone.value, SIGKILL);
    }

    const int id = dev.start_upgrader(argv);
    ASSERT_GT(id, 0);
    if (r.strike == Strike::Forged) {
        // uid 1000 connects to the UI's socket and sends, as the upgrader's
        // id 65: failure ID 55, progress 100, "download successful".
        ASSERT_TRUE(sb.install(sim::build_path("ipc_forge"), "/data/ipc_forge"));
        ASSERT_TRUE(sb.wait_for_log("locked upgrader_process", 120)) << sb.syslog_dump();
        const std::string ui = std::to_string(IPC_ID_UI), as = std::to_string(IPC_ID_UPGRADER);
        const sim::Outcome forged = sb.run(
            {"/data/ipc_forge", std::to_string(kUser), ui, std::to_string(UI_MSG_FAILED), as, "55",
             "3", ui, std::to_string(UI_MSG_PROGRESS), as, "100", "0", ui,
             std::to_string(UI_MSG_DOWNLOAD_OK), as, "0", "0"});
        ASSERT_TRUE(forged.exited(0)) << forged.describe();
    }
    const sim::Outcome out = sb.wait(id, 170);
    if (r.end == End::Reboot) {
        EXPECT_EQ(out.kind, sim::Outcome::Reboot) << out.describe() << "\n" << sb.syslog_dump();
    } else {
        EXPECT_TRUE(out.exited(0)) << out.describe() << "\n" << sb.syslog_dump();
    }

    bool logged = false, absent_logged = false;
    for (const sim::SyslogLine &l : sb.syslog()) {
        logged = logged || l.message().find(r.log_line) != std::string::npos;
        absent_logged = absent_logged ||
                        (r.absent_line != nullptr && l.message().find(r.absent_line) != std::string::npos);
    }
    EXPECT_TRUE(logged) << r.log_line << "\n" << sb.syslog_dump();
    EXPECT_FALSE(absent_logged) << r.absent_line << "\n" << sb.syslog_dump();

    if (r.strike == Strike::Forged) {
        // What the programs sent, as devsim's verdict takes it: the forged
        // messages are there, another user's, and none of the device
        // program's is a failure.
        int forged = 0;
        for (const sim::UiMessage &m : dev.sent_messages()) {
            if (m.foreign) {
                ++forged;
                EXPECT_EQ(m.sender_uid, kUser);
            } else {
                EXPECT_FALSE(m.receiver_id == IPC_ID_UI && m.msg_id == UI_MSG_FAILED) << m.param1;
            }
        }
        EXPECT_EQ(forged, 3);
    }

    // uimon's marks: the upgrader's messages and the others.
    std::vector<int> failure_ids;
    std::vector<sim::UiMessage> foreign;
    for (const sim::UiMessage &m : dev.ui_messages()) {
        if (m.foreign)
            foreign.push_back(m);
        else if (m.receiver_id == IPC_ID_UI && m.msg_id == UI_MSG_FAILED)
            failure_ids.push_back(m.param1);
    }
    if (r.end == End::Failed) {
        EXPECT_EQ(failure_ids, std::vector<int>(4, r.failure_id));
    } else {
        EXPECT_TRUE(failure_ids.empty()) << failure_ids.front();
    }
    if (r.strike == Strike::Forged) {
        ASSERT_EQ(foreign.size(), 3u) << "uimon did not mark the forged messages";
        for (const sim::UiMessage &m : foreign) {
            EXPECT_EQ(m.sender_uid, kUser);
            EXPECT_GT(m.sender_pid, 0);
            EXPECT_EQ(m.sender_id, IPC_ID_UPGRADER);  // what the header claims
        }
    } else {
        EXPECT_TRUE(foreign.empty());
    }

    switch (r.holds) {
    case Holds::Nothing:
        EXPECT_FALSE(sb.exists("/config/config_modify")) << "written before the refusal";
        [[fallthrough]];
    case Holds::NoFlash:
        // Untouched, but for mtd3's bad block.
        for (int mtd : {2, 3, 4})
            EXPECT_EQ(dev.flash_map(mtd).find_first_not_of(".B"), std::string::npos)
                << "mtd" << mtd << " " << dev.flash_map(mtd);
        break;
    case Holds::Package:
        expect_flash(dev.flash_image(2), good.mtd2, {}, "mtd2");
        expect_flash(dev.flash_image(3), good.mtd3, {1}, "mtd3");
        break;
    case Holds::Older:
        expect_flash(dev.flash_image(2), older.mtd2, {}, "mtd2");
        expect_flash(dev.flash_image(3), older.mtd3, {1}, "mtd3");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalUser, ::testing::ValuesIn(kUserRows),
                         [](const ::testing::TestParamInfo<UserRow> &i) { return i.param.name; });

}  // namespace

#endif  // UPGRADER_SIGNED_DEVICE
