// The partition flasher against the NAND simulator, one row per case: the
// real burn_partitions in a device sandbox (flash_burn), uimon receiving the
// UI messages, asserting the result, the operation log (nothing after a
// failing block, no page programmed twice), the block maps, the flash
// contents, the progress values and the log lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "basicui/basic_ui.h"
#include "aes/aes128.h"
#include "flash/flasher.h"
#include "rompack/env_table.h"
#include "keys/rom_keys.h"
#include "sim/sandbox.h"

namespace
{

// The rows state sizes and spans in this unit, but the expected log texts spell the block length
// as 0x20000, so the two have to agree.
constexpr uint32_t B = FLASH_BLOCK_SIZE;

// One partition of a row. Its size sets the length of the data and its span the number of whole
// blocks the flasher may walk: a span of 8 * B with 0x70000 bytes takes three full blocks and a
// half one, and leaves four to be erased.
struct Part {
    int id;
    uint32_t size;
    uint32_t span;       // end_addr - start_addr of its environment entry
    bool in_env = true;  // an "mtdN" entry exists
    // Only 1 has the partition burned. The row NoFlagSet uses 0 and 2 and expects no operation for
    // either.
    int flag = 1;
};

// A case with its input and everything it must leave behind. The operation log and the progress
// values are compared whole, so one extra or missing entry fails the row, while the log lines are
// searched as fragments.
struct Row {
    const char *name;
    std::string devices;  // the NAND description
    std::vector<Part> parts;
    int encrypt = 0;
    // What burn_partitions returns, zero or negative. flash_burn exits with its negation, so -81
    // is seen as exit status 81.
    int result = 0;
    std::vector<int> progress;             // the values uimon receives, in order
    std::vector<std::string> ops;          // the whole operation log
    // Entry m is checked against the device of parts[m], so the maps follow the order of the
    // parts: in MissingEnvironmentEntry they belong to mtd0, mtd5 and mtd1.
    std::vector<std::string> maps;         // block maps of mtd0, mtd1, ... ("" = not checked)
    std::vector<std::string> log_lines;    // appear in this order in the log
    std::vector<std::string> absent = {};  // appear nowhere in the log
    size_t image_len = 0;                  // 0: the image ends with the last partition's data
};

// The operation log of a block walk: one letter per block, w erased and
// written, e erased only, b bad (skipped), f bad-block query failed (skipped).
std::vector<std::string> walk(int mtd, const std::string &blocks)
{
    // For example, walk(0, "wb") gives "getbad 0x0 0", "getinfo ok", "erase 0x0 0x20000 ok" and
    // "write 0x0 0x20000 0x20000" for block 0, then just "getbad 0x20000 1" for the bad block,
    // each with mtd0 in front.
    std::vector<std::string> ops;
    char line[96];
    const std::string dev = "mtd" + std::to_string(mtd);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const unsigned off = static_cast<unsigned>(k) * B;
        const char c = blocks[k];
        snprintf(line, sizeof(line), "%s getbad 0x%x %s", dev.c_str(), off,
                 c == 'b'   ? "1"
                 : c == 'f' ? "EIO"
                            : "0");
        ops.push_back(line);
        // A skipped block leaves nothing but its query in the log: it is neither erased nor
        // written.
        if (c == 'b' || c == 'f')
            continue;
        // The geometry is asked again before each erase, so this line repeats for every block that
        // is not skipped.
        ops.push_back(dev + " getinfo ok");
        snprintf(line, sizeof(line), "%s erase 0x%x 0x20000 ok", dev.c_str(), off);
        ops.push_back(line);
        if (c == 'w') {
            // The last number is the count the write returned. It is a whole block for the tail of
            // the data too, because the flasher pads that block before writing it.
            snprintf(line, sizeof(line), "%s write 0x%x 0x20000 0x20000", dev.c_str(), off);
            ops.push_back(line);
        }
    }
    return ops;
}

// Joins the logs of several partitions, or adds the unfinished steps of a failing block to the
// walk of the blocks before it.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These strings must stay above kRows. The rows copy them during static initialization, which runs
// in the order of definition within a file.
const std::string kMtd0 = "mtd0 size=0x100000\n";  // 8 blocks
// It ends in a space and has no newline, so that a row can append its fault option and end the
// line itself.
const std::string kFault = "mtd0 size=0x100000 ";

// The progress values fit a start at 16 with the remaining 84 shared out as two equal integer
// steps per flagged partition, one before its blocks and one spread over them. One partition of 8
// blocks has steps of 42: 16 + 42 + 42 * 1 / 8 gives 63, and the eighth block gives 100. Four
// partitions have steps of 10, so their single blocks give 36, 56, 76 and 96. A skipped block
// sends no value, and a successful run closes with another 100, which is why BadBlockShiftsTheData
// has seven steps and one 100.
const Row kRows[] = {
    {"OnePartitionHalfBlockTail",
     kMtd0,
     {{0, 0x70000, 8 * B}},
     0,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100, 100},
     walk(0, "wwwweeee"),
     {"WWWPEEEE"},
     {"mtd0 start_addr:0 end_addr:100000", "part_blocks:8, data_blocks:3 size:70000",
      "last size:10000", "write done"}},
    {"BadBlockShiftsTheData",
     "mtd0 size=0x100000 bad=1\n",
     {{0, 0x70000, 8 * B}},
     0,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100},
     walk(0, "wbwwweee"),
     {"WBWWPEEE"},
     {"[check_bad_block-1325] MEMGETBADBLOCK found a bad block at 0x20000, skip it",
      "last size:10000"}},
    {"WholeBlocksNoPadding",
     kMtd0,
     {{0, 0x60000, 8 * B}},
     0,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100, 100},
     walk(0, "wwweeeee"),
     {"WWWEEEEE"},
     {"part_blocks:8, data_blocks:3 size:60000", "last size:0"},
     {"write done"}},
    {"SpanBelowOneBlockEmptyPartition",
     kMtd0,
     {{0, 0, 0x10000}},
     0,
     0,
     {100},
     {},
     {"........"},
     {"mtd0 start_addr:0 end_addr:10000", "part_blocks:0, data_blocks:0 size:0"}},
    {"SpanBelowOneBlockWithData",
     kMtd0,
     {{0, 0x1000, 0x10000}},
     0,
     -81,
     {},
     {},
     {"........"},
     {"/dev/mtd0: the data need 1 good blocks, the partition has 0", "UPD_MSG_FLASH_WRITE_ERR"}},
    {"TwoPartitions",
     "mtd0 size=0x80000\nmtd1 size=0x80000\n",
     {{0, 0x40000, 4 * B}, {1, 0x40000, 4 * B}},
     0,
     0,
     {42, 47, 52, 58, 84, 89, 94, 100, 100},
     walk(0, "wwee") + walk(1, "wwee"),
     {"WWEE", "WWEE"},
     {}},
    {"FourPartitions",
     "mtd0 size=0x20000\nmtd1 size=0x20000\nmtd2 size=0x20000\nmtd3 size=0x20000\n",
     {{0, 0x100, B}, {1, 0x100, B}, {2, 0x100, B}, {3, 0x100, B}},
     0,
     0,
     {36, 56, 76, 96, 100},
     walk(0, "w") + walk(1, "w") + walk(2, "w") + walk(3, "w"),
     {"P", "P", "P", "P"},
     {}},
    {"EncryptedBelowOneHead",
     kMtd0,
     {{0, 1023, 8 * B}},
     1,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100, 100},
     walk(0, "weeeeeee"),
     {"PEEEEEEE"},
     {}},
    {"EncryptedExactlyOneHead",
     kMtd0,
     {{0, 1024, 8 * B}},
     1,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100, 100},
     walk(0, "weeeeeee"),
     {"PEEEEEEE"},
     {}},
    {"EncryptedHeadDecrypted",
     kMtd0,
     {{0, 0x1400, 8 * B}},
     1,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100, 100},
     walk(0, "weeeeeee"),
     {"PEEEEEEE"},
     {}},
    {"MissingEnvironmentEntry",
     "mtd0 size=0x80000\nmtd1 size=0x80000\nmtd5 size=0x80000\n",
     {{0, 0x40000, 4 * B}, {5, 0x40000, 4 * B, false}, {1, 0x40000, 4 * B}},
     0,
     -85,
     {33, 37, 40, 44},
     walk(0, "wwee"),
     {"WWEE", "....", "...."},
     {"mtd5 isnot exist!", "UPD_MSG_MTD_ENV_LOSED"}},
    {"NoFlagSet",
     kMtd0,
     {{0, 0x70000, 8 * B, true, 0}, {1, 0x1000, B, true, 2}},
     0,
     0,
     {100},
     {},
     {"........"},
     {},
     {"start_addr"}},
    {"EraseFailure",
     kFault + "erase-fail=2\n",
     {{0, 0x70000, 8 * B}},
     0,
     -82,
     {63, 68},
     walk(0, "ww") + std::vector<std::string>{"mtd0 getbad 0x40000 0", "mtd0 getinfo ok",
                                              "mtd0 erase 0x40000 0x20000 EIO"},
     {"WWE....."},
     {"Adding [non_region_erase-1302] nRet=-1", "[write_mtd_flash_with_progress-1402] errno=5",
      "UPD_MSG_FLASH_ERASE_ERR"}},
    {"WriteFailure",
     kFault + "write-fail=2\n",
     {{0, 0x70000, 8 * B}},
     0,
     -81,
     {63, 68},
     walk(0, "ww") + std::vector<std::string>{"mtd0 getbad 0x40000 0", "mtd0 getinfo ok",
                                              "mtd0 erase 0x40000 0x20000 ok",
                                              "mtd0 write 0x40000 0x20000 EIO"},
     {"WWW....."},
     {"[write_mtd_flash_with_progress-1415] errno=5", "UPD_MSG_FLASH_WRITE_ERR"}},
    {"ShortWrite",
     kFault + "write-short=1\n",
     {{0, 0x70000, 8 * B}},
     0,
     -81,
     {63},
     walk(0, "w") + std::vector<std::string>{"mtd0 getbad 0x20000 0", "mtd0 getinfo ok",
                                             "mtd0 erase 0x20000 0x20000 ok",
                                             "mtd0 write 0x20000 0x20000 0x10000"},
     {"WW......"},
     {"[write_mtd_flash_with_progress-1415] short write: 0x10000 of 0x20000 bytes",
      "UPD_MSG_FLASH_WRITE_ERR"}},
    {"PaddedBlockWriteFailure",
     kFault + "write-fail=3\n",
     {{0, 0x70000, 8 * B}},
     0,
     -81,
     {63, 68, 73},
     walk(0, "www") + std::vector<std::string>{"mtd0 getbad 0x60000 0", "mtd0 getinfo ok",
                                               "mtd0 erase 0x60000 0x20000 ok",
                                               "mtd0 write 0x60000 0x20000 EIO"},
     {"WWWW...."},
     {"last size:10000",
      "[write_mtd_flash_with_progress-1438] errno=5, strerror = Input/output error",
      "UPD_MSG_FLASH_WRITE_ERR"},
     {"write done"}},
    {"GeometryQueryFailure",
     kFault + "getinfo-fail\n",
     {{0, 0x70000, 8 * B}},
     0,
     -82,
     {},
     {"mtd0 getbad 0x0 0", "mtd0 getinfo EIO"},
     {"........"},
     {"ioctl error MEMGETINFO [non_region_erase] errno=5",
      "[write_mtd_flash_with_progress-1402] errno=5", "UPD_MSG_FLASH_ERASE_ERR"}},
    {"BadBlockQueryFailureSkipsTheBlock",
     kFault + "getbad-fail=1\n",
     {{0, 0x70000, 8 * B}},
     0,
     0,
     {63, 68, 73, 79, 84, 89, 94, 100},
     walk(0, "wfwwweee"),
     {"W.WWPEEE"},
     {"ioctl error MEMGETBADBLOCK [check_bad_block-1319] errno=5"}},
    {"OtherEraseSizeRefused",
     "mtd0 size=0x100000 erasesize=0x10000\n",
     {{0, 0x70000, 8 * B}},
     0,
     -82,
     {},
     {"mtd0 getbad 0x0 0", "mtd0 getinfo ok"},
     {std::string(16, '.')},
     {"------------FLASH_BLOCK_SIZE------ERROR---------------meminfo.erasesize = 0x10000",
      "UPD_MSG_FLASH_ERASE_ERR"}},
    {"DataNeedMoreGoodBlocksThanThereAre",
     "mtd0 size=0x80000 bad=1,2\n",
     {{0, 0x70000, 4 * B}},
     0,
     -81,
     {68, 79},
     walk(0, "wbbw"),
     {"WBBW"},
     {"/dev/mtd0: the data need 4 good blocks, the partition has 2", "UPD_MSG_FLASH_WRITE_ERR"}},
    {"DataPastTheImage",
     kMtd0,
     {{0, 0x70000, 8 * B}},
     0,
     -91,
     {},
     {},
     {"........"},
     {"partition 0 data (partition_offset 4096, partition_size 458752) run past the end of the "
      "image (462847 bytes)",
      "UPD_MSG_PART_CHECKSUM_ERR"},
     {"start_addr"},
     0x1000 + 0x70000 - 1},
    {"DeviceMissing",
     kMtd0,
     {{3, 0x1000, 8 * B}},
     0,
     -83,
     {},
     {},
     {},
     {"/dev/mtd3 open failed!", "UPD_MSG_MTD_ADDR_ERR"}},
};

// GoogleTest finds this through the namespace of Row and prints the name in failure messages
// instead of the bytes of the struct.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// A pattern per partition id without long runs of one value.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // Adding 1 keeps id 0 from starting at zero. Different ids start at different values, so data
    // written to the wrong partition shows in the comparison.
    uint32_t x = 0x9e3779b9u * static_cast<uint32_t>(seed + 1);
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so the byte is taken from
        // bits 23 to 30.
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}

// Waits (inotify) until the file at host path contains needle.
bool wait_for_content(const std::string &path, const std::string &needle, int timeout_s)
{
    // The descriptor must not block, or the loop below that empties it would hang once the events
    // have been read.
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0)
        return false;
    // The folder is watched and not the file, which may not exist yet. The watch is set before the
    // first read, so a write that falls between a read and the poll still leaves an event that
    // wakes it.
    const std::string dir = path.substr(0, path.rfind('/'));
    (void)inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool found = false;
    for (;;) {
        // The whole file is read again in each round, so a needle that arrives in two writes is
        // still found. The content is looked at before the deadline, so even a timeout of 0 gets
        // one check.
        std::ifstream f(path, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        if ((found = ss.str().find(needle) != std::string::npos))
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[4096];
            // Pending events are dropped together. Left in the queue, they would make the next
            // poll return at once without anything new to read.
            while (read(in, buf, sizeof(buf)) > 0) {
            }
        }
    }
    close(in);
    return found;
}

// Must write the same layout that flash_burn reads: table, count, headers, flags, encrypt type.
// flash_burn exits with 100 when the length does not fit the count or the count is above 14. Only
// the number of headers is stored, so flags must have as many elements.
std::string plan_bytes(const EnvTable &env, const std::vector<PartitionHeader> &headers,
                       const std::vector<int32_t> &flags, int32_t encrypt)
{
    std::string s(reinterpret_cast<const char *>(&env), sizeof(env));
    int32_t count = static_cast<int32_t>(headers.size());
    s.append(reinterpret_cast<const char *>(&count), 4);
    s.append(reinterpret_cast<const char *>(headers.data()),
             headers.size() * sizeof(PartitionHeader));
    s.append(reinterpret_cast<const char *>(flags.data()), flags.size() * 4);
    s.append(reinterpret_cast<const char *>(&encrypt), 4);
    return s;
}

class Flasher : public ::testing::TestWithParam<Row>
{
};

// Builds the image and the plan from the row, starts uimon, runs flash_burn to its end and then
// compares the traces it left. The checks of exit status, messages, operations, maps and log apply
// to failing rows too. The flash contents are compared only when the row expects success.
TEST_P(Flasher, Burns)
{
    const Row &row = GetParam();
    sim::SandboxOptions options;
    options.nand = row.devices;
    sim::Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.install(sim::build_path("flash_burn"), "/app/bin/flash_burn"));
    ASSERT_TRUE(sb.install(sim::build_path("uimon"), "/app/bin/uimon"));

    // The image: a 4 KiB head standing in for the ROM and partition headers,
    // then each partition's data. Encrypted heads are encrypted here.
    std::string image(0x1000, '\x5a');
    // Zeroed, so the entries that no partition fills stay without a name.
    EnvTable env{};
    std::vector<PartitionHeader> headers;
    std::vector<int32_t> flags;
    std::vector<std::string> plain;
    std::vector<std::string> stored;  // as the package holds them
    int env_n = 0;
    for (const Part &p : row.parts) {
        PartitionHeader h{};
        h.partition_id = static_cast<uint32_t>(p.id);
        h.partition_size = p.size;
        // The data starts where the image ends so far: 4096 for the first partition, which is the
        // partition_offset quoted in the log line of DataPastTheImage.
        h.partition_offset = static_cast<uint32_t>(image.size());
        std::string data = pattern(p.size, p.id);
        // Kept before the encryption below, since this is what the flash must hold in the end. The
        // copy in stored is what the image must still hold.
        plain.push_back(data);
        // Data shorter than a head are left plain, and the flasher has to write them unchanged.
        // The rows with 1023 and 1024 bytes stand on either side of this limit.
        if (row.encrypt == 1 && p.size >= PARTITION_HEAD_SIZE) {
            AesContext ctx;
            // A new context for each partition starts the CBC chain from the IV again, so each
            // head can be decrypted without the others.
            aes128_init_with_iv(&ctx, reinterpret_cast<const uint8_t *>(PARTITION_HEAD_KEY),
                                PARTITION_HEAD_IV);
            aes128_cbc_encrypt(&ctx, reinterpret_cast<uint8_t *>(&data[0]), PARTITION_HEAD_SIZE);
        }
        image += data;
        stored.push_back(data);
        headers.push_back(h);
        flags.push_back(p.flag);
        // A partition without an entry still has its header and flag in the plan. env_n moves on
        // only for entries written, so the table has no gap where mtd5 is left out.
        if (p.in_env) {
            EnvEntry &e = env.entry[env_n++];
            snprintf(e.name, sizeof(e.name), "mtd%d", p.id);
            // The operations of mtd1 still begin at 0x0 in the expected logs: offsets on a device
            // count from its own start, and this address only places the entry in the table.
            e.start_addr = 0x100000u * static_cast<uint32_t>(p.id);  // where the device starts
            e.end_addr = e.start_addr + p.span;
        }
    }
    // DataPastTheImage cuts a single byte: the data end at 4096 + 458752 = 462848, and the image
    // is 462847 bytes long.
    if (row.image_len != 0)
        image.resize(row.image_len);
    ASSERT_TRUE(sb.write_file("/tmp/image.bin", image));
    ASSERT_TRUE(sb.write_file("/tmp/plan.bin", plan_bytes(env, headers, flags, row.encrypt)));

    // uimon must be receiving before flash_burn starts, or the first progress values could be
    // missing from the record. The wait for its ready file ensures that order.
    const int ui = sb.start(
        {"/app/bin/uimon", "--record", "/tmp/ui.jsonl", "--ready", "/tmp/uimon.ready", "--quiet"});
    ASSERT_GT(ui, 0);
    ASSERT_TRUE(sb.wait_for_file("/tmp/uimon.ready", 30));
    sim::Outcome out = sb.run({"/app/bin/flash_burn", "/tmp/image.bin", "/tmp/plan.bin"}, 60);
    // An exit status of 100 here means that flash_burn could not use its files, and not that a
    // flasher check failed.
    EXPECT_TRUE(out.exited(-row.result)) << out.describe() << "\n" << sb.syslog_dump();
    // The closing message follows every UI message of the run.
    ASSERT_TRUE(wait_for_content(sb.host_path("/tmp/ui.jsonl"), "\"msg_id\":119", 30));
    // Stopped only after the closing message has been seen in the record, so no message of the run
    // is still on its way.
    ASSERT_TRUE(sb.signal(ui, SIGTERM));
    EXPECT_TRUE(sb.wait(ui, 30).exited(0));

    std::vector<int> progress;
    std::istringstream records(sb.read_file("/tmp/ui.jsonl"));
    std::string line;
    while (std::getline(records, line)) {
        nlohmann::json rec = nlohmann::json::parse(line);
        // Whatever is not a progress value has to be the closing message 0x77, so an unexpected
        // kind of UI message fails the row.
        if (rec["msg_id"] == UI_MSG_PROGRESS)
            progress.push_back(rec["param1"]);
        else
            EXPECT_EQ(rec["msg_id"], 0x77) << line;
    }
    EXPECT_EQ(progress, row.progress);

    const std::vector<std::string> ops = sb.nand_ops();
    // The comparison covers the entire log. It therefore also proves that nothing was done after a
    // failing block and that later partitions were left alone.
    EXPECT_EQ(ops, row.ops);
    for (const std::string &op : ops)
        EXPECT_EQ(op.find("reprogram"), std::string::npos) << op;
    // A row may list fewer maps than parts. DeviceMissing lists none, as its mtd3 is not among the
    // simulated devices.
    for (size_t m = 0; m < row.maps.size(); ++m)
        if (!row.maps[m].empty()) {
            EXPECT_EQ(sb.nand_map(row.parts[m].id), row.maps[m]) << "mtd" << row.parts[m].id;
        }

    // Log lines in order.
    std::vector<std::string> messages;
    for (const sim::SyslogLine &l : sb.syslog())
        messages.push_back(l.message());
    // The position is not moved past a match, so two fragments may be found in the same message.
    // After a miss it stands at the end, and the fragments that follow are reported as missing as
    // well.
    size_t at = 0;
    for (const std::string &want : row.log_lines) {
        while (at < messages.size() && messages[at].find(want) == std::string::npos)
            ++at;
        EXPECT_LT(at, messages.size()) << "missing or out of order: " << want << "\n"
                                       << sb.syslog_dump();
    }
    for (const std::string &not_want : row.absent)
        for (const std::string &m : messages)
            EXPECT_EQ(m.find(not_want), std::string::npos) << m;

    // A written partition holds its data (the heads decrypted) in its first
    // good blocks, 0xFF padding and erased blocks after them.
    if (row.result != 0)
        return;
    for (size_t i = 0; i < row.parts.size(); ++i) {
        const Part &p = row.parts[i];
        if (p.flag != 1)
            continue;
        const std::string flash = sb.nand_image(p.id);
        const std::string map = sb.nand_map(p.id);
        // Erased flash reads as 0xFF and the flasher pads with the same value, so starting from it
        // covers the tail of the last data block and the erased blocks after it.
        std::string expect(flash.size(), '\xff');
        size_t done = 0;
        for (size_t k = 0; k < map.size() && done < p.size; ++k) {
            // Bad blocks and blocks never touched take no data, and the data move on to the next
            // block. With the map WBWWPEEE and 0x70000 bytes, blocks 0, 2 and 3 take 0x20000 each
            // and block 4 takes the last 0x10000.
            if (map[k] == 'B' || map[k] == '.')
                continue;
            const size_t n = std::min<size_t>(B, p.size - done);
            expect.replace(k * B, n, plain[i], done, n);
            done += n;
        }
        // Fails when the map has too few usable blocks for the data, which the comparison of the
        // bytes alone would not explain.
        EXPECT_EQ(done, p.size);
        EXPECT_TRUE(flash == expect) << "mtd" << p.id << " holds other bytes";
        // The head is decrypted in the block buffer: the image stays as the
        // package has it.
        const std::string after = sb.read_file("/tmp/image.bin.after");
        EXPECT_TRUE(after.substr(headers[i].partition_offset, p.size) == stored[i])
            << "mtd" << p.id << ": the image's copy";
        if (row.encrypt == 1 && p.size < PARTITION_HEAD_SIZE) {
            EXPECT_EQ(flash.substr(0, p.size), plain[i]);
        }
    }
}

// The name becomes part of the test's name, so each row needs a unique one made of letters, digits
// and underscores.
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Flasher, ::testing::ValuesIn(kRows), row_name);

// Calls the flasher in this process without a sandbox, so each call has to return -1 before it
// reaches a device.
TEST(FlasherArgs, NullArgumentsAreRefusedBeforeAnything)
{
    EnvTable env{};
    PartitionHeader h{};
    int32_t flag = 1;
    uint8_t image[16] = {};
    int progress = 16;
    CBasicUI *no_ui = nullptr;
    static PackageView view;
    // The zeroed header describes an empty partition at offset 0, which fits the 16 bytes of the
    // image. The plan has to succeed first, because the calls below that test other arguments pass
    // this view.
    ASSERT_EQ(package_view_plan(&view, image, sizeof(image), &h, &flag, 1, 0), 0);
    EXPECT_EQ(write_mtd_flash_with_progress(nullptr, 0, image, sizeof(image), &env, &progress, 1,
                                            no_ui),
              -1);
    EXPECT_EQ(write_mtd_flash_with_progress(&view, 0, nullptr, 0, &env, &progress, 1, no_ui), -1);
    EXPECT_EQ(burn_partitions(nullptr, 0, &env, &view, no_ui), -1);
    EXPECT_EQ(burn_partitions(image, sizeof(image), &env, nullptr, no_ui), -1);
    // Both direct calls were given this counter, and a refused call must not advance it.
    EXPECT_EQ(progress, 16);
    package_view_release(&view);
}

}  // namespace
