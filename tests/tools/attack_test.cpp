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
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "sim/device.h"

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

}  // namespace

#endif  // UPGRADER_SIGNED_DEVICE
