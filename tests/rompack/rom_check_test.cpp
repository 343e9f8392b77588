// The package verification, run inside the device sandbox on packages built
// with the package writer. Every image lies right before a page without
// access, so a read past its end faults.
#include "rompack/rom_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aes/aes128.h"
#include "guarded_image.h"
#include "log/log.h"
#include "rompack/result_codes.h"
#include "keys/rom_keys.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"
#include "upgrader/version.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// A path inside the sandbox. The child writes its result there and the parent reads it through
// sb_, because the child's memory is lost when it exits.
constexpr const char *kResultFile = "/tmp/rom_check_result";
// Must still be the content of the linked file after the check, which shows that nothing was
// written through the link.
constexpr const char *kVictim = "a file of root's\n";

// The device as a row sets it up; the defaults let the base package pass.
struct Device {
    // The dumped environment: each mtd entry is a start and an end address, so mtd1 has 0x140000 -
    // 0x100000 = 0x40000 bytes. With nullopt there is no file and the dump command fails.
    std::optional<std::string> env =
        "mtd1 0x100000,0x140000\nmtd2 0x140000,0x180000\n"
        "Mtd2Version 2.0.0.0\n";
    std::string versions = "[Version]\nRomVersion = 1.10.0.21\nMtd1Version = 1.0.0.1\n";
    std::optional<std::string> mcu_ver = "0";  // nullopt: no file
    // The numbers n for which a /dev/mtdblock<n> exists; a flash partition whose number is missing
    // here gives -83.
    std::vector<int> mtdblocks = {1, 2};
    std::optional<std::string> tool_file;      // content of an existing /tmp/upgrader_tool
    std::optional<std::string> tool_link;      // /tmp/upgrader_tool as a link to this path
    std::optional<std::string> link_target;    // content of the link's target, when any
    std::optional<std::string> config_modify;  // content of an existing /config/config_modify
    std::optional<std::string> config_link;    // /config/config_modify as a link to a file of root's
    // The largest file the check may write, in bytes; a lower value makes a write fail partway.
    rlim_t file_size_limit = RLIM_INFINITY;
    bool device_tools = true;  // false: /tmp/bin has no touch and chmod
};

// Two flash partitions: 1 (package 1.0.0.2, installed 1.0.0.1: written) and 2
// (package and installed 2.0.0.0: left). The data's XOR-32 are 0 and 0x22222222.
RomPackageSpec base_package()
{
    // Rows edit a fresh copy of this package, so every change in a row is a difference from a
    // package that passes.
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    spec.scramble_key[0] = 9;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.partition_version[0] = 1;
    p.partition_version[3] = 2;
    p.data.assign(64, 0x11);
    spec.partitions.push_back(p);
    p.partition_id = 2;
    p.partition_version[0] = 2;
    // p still holds the values of the first partition, so the 2 set above has to be put back to 0
    // to get version 2.0.0.0.
    p.partition_version[3] = 0;
    p.data.assign(68, 0x22);
    spec.partitions.push_back(p);
    return spec;
}

// Builds a partition that is not meant for flash, such as the tool (type 1, id 255) or the config
// file (type 3, id 256). The version is 1.10.0.v3; 21 makes it equal to the program's own version,
// and the default 22 makes it differ.
RomPartitionSpec special(uint32_t type, uint32_t id, size_t size, uint32_t v3 = 22)
{
    RomPartitionSpec p;
    p.partition_type = type;
    p.partition_id = id;
    p.partition_version[0] = 1;
    p.partition_version[1] = 10;
    p.partition_version[3] = v3;
    p.data.resize(size);
    // The pattern changes from byte to byte (5, 18, 31, and at i = 20 the value 265 cut to 9), so
    // data that are shifted or written from a wrong offset show up in a comparison.
    for (size_t i = 0; i < size; ++i)
        p.data[i] = static_cast<uint8_t>(i * 13 + 5);
    return p;
}

// Error lines of the board stage with the default device.
Strings board(Strings after = {}, const std::string &mcu = "0", int type = 0)
{
    // The number appears twice in one line, decimal and hex: "65536" gives "nVersion=65536 10000".
    // The type is not worked out here but passed by the row; in the rows it is the part above the
    // low 16 bits, so 65536 goes with 1 and 458752 (0x70000) with 7.
    const long number = strtol(mcu.c_str(), nullptr, 10);
    char nversion[64];
    snprintf(nversion, sizeof(nversion), "nVersion=%ld %lx", number, number);
    Strings lines = {"pcbVersion:5", "mcu_ver=" + mcu, nversion,
                     "mcu_type:" + std::to_string(type)};
    lines.insert(lines.end(), after.begin(), after.end());
    return lines;
}

// A check that passes still logs one message at error level, for partition 2, whose version is
// already installed. This must stay above kCases: objects in one file are initialized in the order
// of their definition, and the table copies this list.
const Strings kPassing = board({"UPD_MSG_PART_VERSION_SAME"});

// One row of the table. package and device edit the defaults, and the other fields say what the
// run must give and how it is called.
struct Case {
    const char *name;
    std::function<void(RomPackageSpec &)> package;
    std::function<void(Device &)> device;
    int code;
    Strings errors;               // every error-level line, in order
    // Only as many flags as listed here are compared, so a row that is refused early lists just
    // the partitions decided before that.
    std::vector<int32_t> flags;   // burn flags of the partitions examined
    Strings lines = {};           // lines of other levels that must be among them
    // The image is built whole and then shortened, so its header fields still describe the full
    // length.
    std::optional<size_t> cut;    // the image cut to this length
    bool rom_stage_only = false;  // rom_upgrade_check on the package's header
};

// Found by googletest through the argument's type; a failing row is then shown by its name and not
// as a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// For rows that leave the package, or with same() the device, at its defaults; the test calls both
// functions without asking whether they are set.
void none(RomPackageSpec &)
{
}
void same(Device &)
{
}

// What one run left behind, written by the sandboxed child.
struct Result {
    // The struct goes through a file as raw bytes and comes back by memcpy, so its fields must
    // stay plain values. A string or vector would carry pointers that mean nothing in the parent.
    int code;
    int32_t flags[ROM_MAX_PARTITIONS];
    int encrypt_type;
    uint32_t tool_version[4];
    int image_unchanged;
};

// What the parent gathers from a run: the child's result, and its log lines split by level. If the
// child fails, this stays at zeros and empty lists.
struct Outcome {
    Result result{};
    Strings errors;
    Strings others;  // every line of another level, "<level>:<message>"
};

// Sets up the device's files, runs a check in a child process and collects what it left. A test
// calls set_up() first and then run() or check(); the members the check fills change only in the
// child, so results reach the test through Outcome.
class RomCheckTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(sb_.ok()) << sb_.error(); }

    // Writes the device's files from the parent, before the child starts. Paths given to sb_ are
    // the sandbox's own; direct system calls such as unlink and symlink need host_path() for the
    // place they act on.
    void set_up(const Device &d)
    {
        if (d.env) {
            ASSERT_TRUE(sb_.write_file("/tmp/env.conf", *d.env));
        }
        ASSERT_TRUE(sb_.write_file("/app/version.conf", d.versions));
        ASSERT_TRUE(sb_.write_file("/proc/misc_vq0/hwid", "version=5\n"));
        if (d.mcu_ver) {
            ASSERT_TRUE(sb_.write_file("/proc/misc_vq0/mcu_ver", *d.mcu_ver));
        } else {
            // The sandbox comes with this file, so leaving out the write is not enough: it has to
            // be removed, and the removal has to succeed.
            ASSERT_EQ(unlink(sb_.host_path("/proc/misc_vq0/mcu_ver").c_str()), 0);
        }
        // An empty file is enough, as the check only has to find that it can be opened.
        for (int n : d.mtdblocks)
            ASSERT_TRUE(sb_.write_file("/dev/mtdblock" + std::to_string(n), ""));
        if (d.tool_file) {
            ASSERT_TRUE(sb_.write_file(UPGRADER_TOOL_FILE, *d.tool_file, 0755));
        }
        // link_target is the content of the file tool_link names, so a row that sets it must set
        // tool_link too.
        if (d.link_target) {
            ASSERT_TRUE(sb_.write_file(*d.tool_link, *d.link_target));
        }
        if (d.tool_link) {
            // The link itself is made at the host path, but the path it holds is the sandbox's,
            // since it is resolved by the program running inside.
            ASSERT_EQ(symlink(d.tool_link->c_str(), sb_.host_path(UPGRADER_TOOL_FILE).c_str()), 0);
        }
        if (d.config_modify) {
            ASSERT_TRUE(sb_.write_file(CONFIG_MODIFY_FILE, *d.config_modify));
        }
        // The target is written first, so the link points to a real file that a write or chmod
        // through it would change.
        if (d.config_link) {
            ASSERT_TRUE(sb_.write_file(*d.config_link, kVictim));
            ASSERT_EQ(symlink(d.config_link->c_str(), sb_.host_path(CONFIG_MODIFY_FILE).c_str()), 0);
        }
    }

    // Runs fn(image, length) in the sandbox on a guarded copy of image, with
    // the device's tools in /tmp/bin, and collects the result and the log.
    Outcome run(const Bytes &image, size_t length, const Device &d,
                const std::function<int(const uint8_t *, size_t)> &fn)
    {
        Outcome r;
        (void)unlink(sb_.host_path(kResultFile).c_str());
        // The log keeps growing over the runs of one sandbox; collecting starts after the lines
        // that were there before this run.
        const size_t before = sb_.syslog().size();
        // Numbered per run, so the wait below cannot be satisfied by the marker of an earlier run.
        // The counter is raised in the parent, where it lasts.
        const std::string marker = "rom check test done #" + std::to_string(++runs_);
        auto out = sb_.run_fn([&] {
            // Puts the tools at /tmp/bin, the directory the logged shell commands name. The
            // child's return values 2 to 5 tell which step of the test's own setup failed.
            if (system("cp /bin/ /tmp/ -rf") != 0)
                return 2;
            GuardedImage guarded(image, length);
            if (!guarded.ok())
                return 3;
            // Only the soft limit is lowered. The hard one stays unlimited, which lets the child
            // raise the soft limit again after the check.
            const rlimit limit{d.file_size_limit, RLIM_INFINITY};
            // By default a write past the limit raises SIGXFSZ and kills the process. With the
            // signal ignored the write fails with an error, which is the case the check has to
            // handle.
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 4;
            // Level 7 lets the debug lines through, which some rows look for as "7:...".
            log_open("checktest", 7);
            Result res{};
            const int code = fn(guarded.data(), length);
            res.code = code;
            // These flags are the child's copy of the member, filled by fn just now; the parent's
            // copy never changes.
            memcpy(res.flags, burn_flags_, sizeof(res.flags));
            // encrypt_type and upgrader_tool_version are globals that the check sets, so they too
            // have to be carried out of the child.
            res.encrypt_type = encrypt_type;
            memcpy(res.tool_version, upgrader_tool_version, sizeof(res.tool_version));
            // Compared with the caller's original over the cut length only, as the guarded copy
            // ends there.
            res.image_unchanged = memcmp(guarded.data(), image.data(), length) == 0;
            // The row's limit is meant for the check alone; the result file below is written
            // without it.
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            (void)setrlimit(RLIMIT_FSIZE, &unlimited);
            const int fd = open(kResultFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || write(fd, &res, sizeof(res)) != static_cast<ssize_t>(sizeof(res)))
                return 5;
            (void)close(fd);
            // Logged last, after the result file is closed, so that it follows every line of the
            // check.
            log_info("%s", marker.c_str());
            return 0;
        });
        EXPECT_TRUE(out.exited(0)) << out.describe();
        // EXPECT does not end the function, so a failed child is left here: there may be no marker
        // to wait for and no result to read.
        if (!out.exited(0))
            return r;
        // Waiting for the marker makes sure that the lines before it have arrived as well, before
        // the log is copied.
        EXPECT_TRUE(sb_.wait_for_log(marker, 10)) << sb_.syslog_dump();
        const std::string raw = sb_.read_file(kResultFile);
        EXPECT_EQ(raw.size(), sizeof(Result));
        // A result of another size is not copied; r.result then keeps its zeros and the size check
        // above has already reported it.
        if (raw.size() == sizeof(Result))
            memcpy(&r.result, raw.data(), sizeof(Result));
        const auto log = sb_.syslog();
        for (size_t i = before; i < log.size(); ++i) {
            std::string m = log[i].message();
            // Messages may end in a newline or not; without it the rows can be written as plain
            // text.
            while (!m.empty() && m.back() == '\n')
                m.pop_back();
            if (m == marker)
                break;
            // Error lines are compared as a complete list in order. The others keep their level as
            // a prefix, for example "6:rom force upgrade!", and are only searched.
            if (log[i].level == LOG_ERR)
                r.errors.push_back(m);
            else
                r.others.push_back(std::to_string(log[i].level) + ":" + m);
        }
        return r;
    }

    // Runs the whole package check. The flags are first filled with 0x5A, so an entry the check
    // does not write reads 0x5A5A5A5A and cannot pass for an expected 0 or 1.
    Outcome check(const Bytes &image, size_t length, const Device &d)
    {
        return run(image, length, d, [this](const uint8_t *img, size_t len) {
            memset(burn_flags_, 0x5A, sizeof(burn_flags_));
            return rom_pack_check(img, len, &env_, &header_, parts_, burn_flags_);
        });
    }

    sim::Sandbox sb_;
    int runs_ = 0;
    // Outputs of the run, in the child's copy of this object.
    EnvTable env_{};
    RomHeader header_{};
    PartitionHeader parts_[ROM_MAX_PARTITIONS]{};
    // Zeros at the start, and also in runs that do not go through check() and its 0x5A fill.
    int32_t burn_flags_[ROM_MAX_PARTITIONS]{};
};

// Adds the table's parameter. It is a class of its own so that the truncation test can use the
// plain fixture without a row.
class RomCheckTable : public RomCheckTest, public ::testing::WithParamInterface<Case>
{
};

// 140 bytes of ROM header, two partition headers of 56, and 64 + 68 bytes of data make 384. The
// rows just past the end miss it by one byte: rom_size 245 from offset 140 and partition_size 69
// from offset 316 both end at 385.
const std::string kRange = " run past the end of the image (384 bytes)";

// The rows follow the order of the checks: ROM header, checksums, board, environment, partitions,
// versions, then the tool and config files, and last the bad sizes. In the base image the ROM
// header fills bytes 0 to 139, the partition headers start at 140 and 196, and the data at 252 and
// 316. Flags {1} with an error code mean that partition 0 was decided before partition 1 was
// refused; {} means that no flag is compared.
const Case kCases[] = {
    {"passes",
     none,
     same,
     0,
     kPassing,
     {1, 0},
     {"6:upgrader_softversion_check!", "6:mtdn_version:1.0.0.1 version:1.0.0.2",
      "6:Mtd2Version name:Mtd2Version value:2.0.0.0", "6:hardware_version:562",
      "7:headers size:0xfc", "7:device_id: 232", "7:rom_version: 1.10.0.22",
      "7:rom_version_cmp:1.10.0.22 rom_version:1.10.0.21"}},
    {"rom_magic",
     [](RomPackageSpec &s) { s.magic_num = 0x4D4F5252; },
     same,
     -100,
     {"UPD_MSG_ARG_ADDR_ERR"},
     {},
     {"7:rom--------:0x4d4f5252"}},
    {"tail_magic",
     [](RomPackageSpec &s) { s.tail_magic = 1; },
     same,
     -99,
     {"UPD_MSG_ROM_HEADER_RROM_ERR"},
     {}},
    {"partition_num_15_before_header_checksum",
     [](RomPackageSpec &s) {
         // Two faults at once: the expected -79 and not -98 shows that the count is checked before
         // the header checksum. 15 is one more than the 14 that partition_num_14 accepts.
         s.partition_num = 15;
         s.rom_header_checksum = 0;
     },
     same,
     -79,
     {"UPD_MSG_PART_NUM_ERR"},
     {}},
    {"rom_header_checksum",
     [](RomPackageSpec &s) { s.rom_header_checksum = 0; },
     same,
     -98,
     {"UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
     {}},
    {"rom_checksum",
     [](RomPackageSpec &s) { s.rom_checksum = 1; },
     same,
     -97,
     {"UPD_MSG_ROM_CHECKSUM_ERR"},
     {}},
    {"cs32f035_excluded",
     [](RomPackageSpec &s) { s.compat_flags = 0x20; },
     [](Device &d) { d.mcu_ver = "65536"; },
     -72,
     board({"no support CS32F035!!!", "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE"}, "65536", 1),
     {}},
    {"cs32f035_allowed",
     none,
     [](Device &d) { d.mcu_ver = "65536"; },
     0,
     board({"UPD_MSG_PART_VERSION_SAME"}, "65536", 1),
     {1, 0}},
    {"mcu_type_7",
     [](RomPackageSpec &s) { s.compat_flags = 0x20; },
     [](Device &d) { d.mcu_ver = "458752"; },
     0,
     board({"mcu_type:7 does not support allow upgrader!!!", "UPD_MSG_PART_VERSION_SAME"}, "458752",
           7),
     {1, 0}},
    {"mcu_type_255",
     [](RomPackageSpec &s) { s.compat_flags = 0x20; },
     [](Device &d) { d.mcu_ver = "16711680"; },
     0,
     board({"unknow mcu_type, allow upgrader!!!", "UPD_MSG_PART_VERSION_SAME"}, "16711680", 255),
     {1, 0}},
    {"mcu_ver_missing",
     [](RomPackageSpec &s) { s.compat_flags = 0x20; },
     [](Device &d) { d.mcu_ver = std::nullopt; },
     0,
     {"pcbVersion:5", "open /proc/misc_vq0/mcu_ver error", "mcu_type:0",
      "UPD_MSG_PART_VERSION_SAME"},
     {1, 0}},
    {"device_id_0x233_after_checksums_and_probes",
     [](RomPackageSpec &s) { s.device_id = 0x233; },
     same,
     -95,
     board({"hd_version:232 prom_header->device_id:233"}),
     {}},
    {"device_id_0x233_in_the_rom_stage",
     [](RomPackageSpec &s) { s.device_id = 0x233; },
     same,
     -95,
     {"hardware_version:232 prom_header->device_id:233", "UPD_MSG_MACHINE_ID_ERR"},
     {},
     {"7:rom_upgrade_check start"},
     std::nullopt,
     true},
    {"env_dump_command_fails",
     none,
     [](Device &d) { d.env = std::nullopt; },
     -1,
     board({"/tmp/env.conf cannot be read: No such file or directory"}),
     {}},
    {"env_table_overflows",
     none,
     [](Device &d) {
         // Fifty entries are more than the table holds. The mtd entries are gone too, but the
         // result is -88 and not the -85 of a missing entry, since reading the environment fails
         // before any partition is looked at.
         d.env = "";
         for (int i = 0; i < 50; ++i)
             *d.env += "SW_OEM " + std::to_string(i) + "\n";
     },
     -88,
     board({"env data too many", "UPD_MSG_READ_ENV_FAILED"}),
     {}},
    {"partition_magic",
     [](RomPackageSpec &s) { s.partitions[1].magic_num = 0; },
     same,
     -93,
     board({"UPD_MSG_PART_HEADER_RPAT_ERR"}),
     {1}},
    {"partition_header_checksum",
     [](RomPackageSpec &s) { s.partitions[0].partition_header_checksum = 0; },
     same,
     -92,
     board({"UPD_MSG_PART_HEADER_CHECKSUM_ERR"}),
     {}},
    {"partition_checksum",
     [](RomPackageSpec &s) { s.partitions[1].partition_checksum = 5; },
     same,
     -91,
     board({"partition_checksum_cal:22222222 checksum:5", "UPD_MSG_PART_CHECKSUM_ERR"}),
     {1}},
    // The highest flash partition: looked up and compared as mtd13.
    {"partition_id_13",
     [](RomPackageSpec &s) { s.partitions[1].partition_id = 13; },
     [](Device &d) {
         d.env = "mtd1 0x100000,0x140000\nmtd13 0x140000,0x180000\n";
         d.versions += "Mtd13Version = 2.0.0.0\n";
         d.mtdblocks = {1, 13};
     },
     0,
     kPassing,
     {1, 0}},
    {"partition_id_14",
     [](RomPackageSpec &s) { s.partitions[1].partition_id = 14; },
     same,
     -90,
     board({"UPD_MSG_PARTITION_ID_ERROR"}),
     {1}},
    {"partition_id_254",
     [](RomPackageSpec &s) { s.partitions[0].partition_id = 254; },
     same,
     -90,
     board({"UPD_MSG_PARTITION_ID_ERROR"}),
     {}},
    {"flash_partition_type",
     [](RomPackageSpec &s) { s.partitions[0].partition_type = 3; },
     same,
     -89,
     board({"UPD_MSG_PARTITION_TYPE_ERROR"}),
     {}},
    {"mtd_entry_missing",
     none,
     [](Device &d) { d.env = "mtd2 0x140000,0x180000\n"; },
     -85,
     board({"mtd1 isnot exist!", "UPD_MSG_MTD_ENV_LOSED"}),
     {}},
    {"mtd_range_exactly_partition_size",
     none,
     [](Device &d) { d.env = "mtd1 0x1000,0x1040\nmtd2 0x0,0x44\nMtd2Version 2.0.0.0\n"; },
     0,
     kPassing,
     {1, 0},
     {"6:mtd1 start_addr:1000 end_addr:1040"}},
    {"mtd_range_one_byte_short",
     none,
     [](Device &d) { d.env = "mtd1 0x1000,0x1040\nmtd2 0x0,0x43\n"; },
     -84,
     board({"UPD_MSG_MTD_ADDR_ERR"}),
     {1}},
    {"mtd_range_empty",
     none,
     [](Device &d) { d.env = "mtd1 0x1000,0x1000\n"; },
     -84,
     board({"UPD_MSG_MTD_ADDR_ERR"}),
     {}},
    {"mtdblock_missing",
     none,
     [](Device &d) { d.mtdblocks = {2}; },
     -83,
     board({"/dev/mtdblock1 open failed!", "UPD_MSG_MTD_ADDR_ERR"}),
     {}},
    {"rom_version_same",
     [](RomPackageSpec &s) { s.rom_version[3] = 21; },
     same,
     -86,
     board({"UPD_MSG_PART_VERSION_SAME", "UPD_MSG_ROM_VERSION_SAME"}),
     {1, 0}},
    {"rom_version_not_installed",
     [](RomPackageSpec &s) { s.rom_version[3] = 21; },
     [](Device &d) { d.versions = "[Version]\nMtd1Version = 1.0.0.1\n"; },
     0,
     kPassing,
     {1, 0},
     {"6:RomVersion env isnot exist!"}},
    {"forced_rom",
     [](RomPackageSpec &s) {
         s.process_type = 1;
         s.rom_version[3] = 21;
     },
     same,
     0,
     board(),
     {1, 1},
     {"6:rom force upgrade!", "6:rom force upgrader!"}},
    {"forced_partition",
     [](RomPackageSpec &s) { s.partitions[1].process_type = 1; },
     same,
     0,
     board(),
     {1, 1},
     {"6:mtd2 force upgrade!"}},
    {"installed_version_from_the_dump_first",
     none,
     [](Device &d) { d.versions += "Mtd2Version = 9.9.9.9\n"; },
     0,
     kPassing,
     {1, 0},
     {"6:mtdn_version:2.0.0.0 version:2.0.0.0"}},
    {"installed_01_2_3_4_against_1_2_3_4",
     [](RomPackageSpec &s) {
         const uint32_t v[4] = {1, 2, 3, 4};
         memcpy(s.partitions[0].partition_version, v, sizeof(v));
     },
     [](Device &d) { d.versions = "[Version]\nRomVersion = 1.10.0.21\nMtd1Version = 01.2.3.4\n"; },
     0,
     kPassing,
     {1, 0},
     {"6:mtdn_version:01.2.3.4 version:1.2.3.4"}},
    {"installed_version_unknown",
     none,
     [](Device &d) { d.versions = "[Version]\nRomVersion = 1.10.0.21\n"; },
     0,
     kPassing,
     {1, 0},
     {"6:Mtd1Version env isnot exist!", "6:try read Mtd1Version from /app/version.conf",
      "6:Mtd1Version isnot exist!"}},
    {"partition_num_0",
     [](RomPackageSpec &s) { s.partitions.clear(); },
     same,
     0,
     board(),
     {},
     {"7:headers size:0x8c"}},
    {"partition_num_14",
     [](RomPackageSpec &s) {
         // Twelve more partitions, with ids 300 to 311, bring the count to the accepted maximum of
         // 14. Type 5 has no effect here: the flags are 0 and no error line is added.
         for (uint32_t k = 0; k < 12; ++k)
             s.partitions.push_back(special(5, 300 + k, 4));
     },
     same,
     0,
     kPassing,
     {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"tool_of_this_version_skipped",
     [](RomPackageSpec &s) { s.partitions.insert(s.partitions.begin(), special(1, 255, 100, 21)); },
     same,
     0,
     kPassing,
     {0, 1, 0},
     {"6:upgrader version same! version:1.10.0.21"}},
    {"tool_present_skipped",
     [](RomPackageSpec &s) { s.partitions.insert(s.partitions.begin(), special(1, 255, 100)); },
     [](Device &d) { d.tool_file = "old tool"; },
     0,
     kPassing,
     {0, 1, 0},
     {"6:ppartition_addr->partition_type:1"}},
    {"tool_extracted_later_headers_never_seen",
     [](RomPackageSpec &s) {
         // The tool goes between the two flash partitions. The first is decided with flag 1, then
         // the extraction ends the check with 11. The header behind it has a broken magic, which
         // would give -93 if it were reached.
         s.partitions.insert(s.partitions.begin() + 1, special(1, 255, 2000));
         s.partitions[2].magic_num = 0;
     },
     same,
     11,
     board(),
     {1, 0}},
    {"tool_link_to_a_file_never_followed",
     [](RomPackageSpec &s) { s.partitions.push_back(special(1, 255, 100)); },
     [](Device &d) {
         // The link and its target must both be as before afterwards, and the package still
         // passes: a tool that cannot be placed is no reason to refuse it.
         d.tool_link = "/tmp/target";
         d.link_target = "original";
     },
     0,
     kPassing,
     {1, 0, 0}},
    {"tool_link_to_a_missing_path_never_followed",
     [](RomPackageSpec &s) { s.partitions.push_back(special(1, 255, 100)); },
     [](Device &d) { d.tool_link = "/tmp/missing"; },
     0,
     kPassing,
     {1, 0, 0}},
    {"tool_short_write_removes_the_file",
     [](RomPackageSpec &s) { s.partitions.push_back(special(1, 255, 5000)); },
     [](Device &d) { d.file_size_limit = 4096; },
     0,
     board({"UPD_MSG_PART_VERSION_SAME", "/tmp/upgrader_tool write failed!"}),
     {1, 0, 0}},
    {"config_1023_bytes_unchanged",
     [](RomPackageSpec &s) {
         // 1023 bytes are one short of an encrypted head, so the file must come out unchanged
         // although encrypt_type is 1.
         s.encrypt_type = 1;
         s.partitions.push_back(special(3, 256, 1023));
     },
     same,
     0,
     kPassing,
     {1, 0, 0},
     {"6:CONFIG MODIFY ppartition_addr->partition_type:3",
      "6:shellcmd:/tmp/bin/touch /config/config_modify",
      "6:shellcmd:/tmp/bin/chmod 777 /config/config_modify"}},
    {"config_1024_bytes_head_decrypted",
     [](RomPackageSpec &s) {
         // The smallest size with an encrypted head: all 1024 bytes are stored encrypted and
         // nothing follows them.
         s.encrypt_type = 1;
         s.partitions.push_back(special(3, 256, 1024));
     },
     same,
     0,
     kPassing,
     {1, 0, 0}},
    {"config_1500_bytes_head_decrypted",
     [](RomPackageSpec &s) {
         // Here 1024 encrypted bytes are followed by 476 stored as they are, and the file has to
         // hold both parts in the clear.
         s.encrypt_type = 1;
         s.partitions.push_back(special(3, 256, 1500));
     },
     same,
     0,
     kPassing,
     {1, 0, 0}},
    {"config_then_bad_checksum",
     [](RomPackageSpec &s) {
         // After the insert the flash partitions are at index 1 and 2, so the bad checksum is that
         // of id 2. The config file is written when its own partition is reached and stays there,
         // although the package is refused with -91 later.
         s.partitions.insert(s.partitions.begin(), special(3, 256, 1500));
         s.partitions[2].partition_checksum = 5;
     },
     same,
     -91,
     board({"partition_checksum_cal:22222222 checksum:5", "UPD_MSG_PART_CHECKSUM_ERR"}),
     {0, 1}},
    {"config_longer_old_file_cut",
     [](RomPackageSpec &s) { s.partitions.push_back(special(3, 256, 100)); },
     [](Device &d) { d.config_modify = std::string(3000, 'o'); },
     0,
     kPassing,
     {1, 0, 0}},
    // touch, chmod 777 and the write would all go through the link.
    {"config_link_never_followed",
     [](RomPackageSpec &s) { s.partitions.push_back(special(3, 256, 100)); },
     [](Device &d) { d.config_link = "/data/victim"; },
     0,
     board({"UPD_MSG_PART_VERSION_SAME",
            "/config/config_modify (a symbolic link) is not a regular file of root, not written",
            "/config/config_modify open failed!"}),
     {1, 0, 0}},
    {"config_without_device_tools",
     [](RomPackageSpec &s) { s.partitions.push_back(special(3, 256, 100)); },
     [](Device &d) { d.device_tools = false; },
     0,
     kPassing,
     {1, 0, 0}},
    // Sizes and offsets that point past the image or wrap around 2^32.
    {"short_of_one_word",
     none,
     same,
     -100,
     {"magic_num: 4 bytes at offset 0 run past the end of the image (3 bytes)",
      "UPD_MSG_ARG_ADDR_ERR"},
     {},
     {},
     3},
    {"short_of_the_header_copy",
     none,
     same,
     -98,
     {"the ROM header (rom_header_size 128): 140 bytes at offset 0 run past the end of the image "
      "(139 bytes)",
      "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
     {},
     {},
     139},
    {"rom_header_size_165",
     [](RomPackageSpec &s) { s.rom_header_size = 165; },
     same,
     -98,
     {"rom_header_size 165 is above 164", "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
     {}},
    {"rom_header_size_wraps",
     [](RomPackageSpec &s) { s.rom_header_size = 0xFFFFFFF8; },
     same,
     -98,
     {"rom_header_size 4294967288 is above 164", "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
     {}},
    {"rom_header_size_past_the_image",
     [](RomPackageSpec &s) {
         // 160 is within the limit of 164, so the refusal has to come from the length: 160 + 12 =
         // 172 bytes are needed and the cut leaves 150.
         s.rom_header_size = 160;
         s.scramble_key[0] = 0;  // this size's range holds the key byte: no rotation
         s.partitions.clear();
     },
     same,
     -98,
     {"the ROM header (rom_header_size 160): 172 bytes at offset 0 run past the end of the image "
      "(150 bytes)",
      "UPD_MSG_ROM_HEADER_CHECKSUM_ERR"},
     {},
     {},
     150},
    {"rom_size_past_the_image",
     [](RomPackageSpec &s) { s.rom_size = 245; },
     same,
     -97,
     {"rom_size 245: 245 bytes at offset 140" + kRange, "UPD_MSG_ROM_CHECKSUM_ERR"},
     {}},
    {"rom_size_wraps",
     [](RomPackageSpec &s) { s.rom_size = 0xFFFFFF80; },
     same,
     -97,
     {"rom_size 4294967168: 4294967168 bytes at offset 140" + kRange, "UPD_MSG_ROM_CHECKSUM_ERR"},
     {}},
    {"partition_header_size_past_the_image",
     [](RomPackageSpec &s) { s.partitions[1].partition_header_size = 0x10000; },
     same,
     -92,
     board({"partition 1 header (partition_header_size 65536): 65548 bytes at offset 196" + kRange,
            "UPD_MSG_PART_HEADER_CHECKSUM_ERR"}),
     {1}},
    {"partition_header_size_wraps",
     [](RomPackageSpec &s) { s.partitions[0].partition_header_size = 0xFFFFFFF4; },
     same,
     -92,
     board(
         {"partition 0 header (partition_header_size 4294967284): 4294967296 bytes at offset 140" +
              kRange,
          "UPD_MSG_PART_HEADER_CHECKSUM_ERR"}),
     {}},
    {"partition_header_chain_past_the_image",
     [](RomPackageSpec &s) {
         // Without data the image ends right behind the second header, at 140 + 2 * 56 = 252. The
         // count of 3 then leads to a third header at 252 that is not there. Its flag is expected
         // to be 0, so the check writes it over the 0x5A fill even though that header is refused.
         s.partitions[0].data.clear();
         s.partitions[1].data.clear();
         s.partition_num = 3;
     },
     same,
     -92,
     board({"UPD_MSG_PART_VERSION_SAME",
            "partition 2 header: 56 bytes at offset 252 run past the end of the image (252 bytes)",
            "UPD_MSG_PART_HEADER_CHECKSUM_ERR"}),
     {1, 0, 0}},
    {"partition_offset_past_the_image",
     [](RomPackageSpec &s) { s.partitions[1].partition_offset = 384; },
     same,
     -91,
     board({"partition 1 data (partition_offset 384, partition_size 68): 68 bytes at offset 384" +
                kRange,
            "UPD_MSG_PART_CHECKSUM_ERR"}),
     {1}},
    {"partition_offset_wraps",
     [](RomPackageSpec &s) {
         // Offset and size add up to 0x100000040. In 32 bits that is 64, which lies inside the
         // image, so only a wider sum shows that the range is out of bounds. The other wrapping
         // rows work the same way: partition_header_size 0xFFFFFFF4 plus 12 is 2^32, or 0 in 32
         // bits.
         s.partitions[0].partition_offset = 0xFFFFFF00;
         s.partitions[0].partition_size = 0x140;
     },
     same,
     -91,
     board(
         {"partition 0 data (partition_offset 4294967040, partition_size 320): 320 bytes at offset "
          "4294967040" +
              kRange,
          "UPD_MSG_PART_CHECKSUM_ERR"}),
     {}},
    {"partition_size_past_the_image",
     [](RomPackageSpec &s) { s.partitions[1].partition_size = 69; },
     same,
     -91,
     board({"partition 1 data (partition_offset 316, partition_size 69): 69 bytes at offset 316" +
                kRange,
            "UPD_MSG_PART_CHECKSUM_ERR"}),
     {1}},
    {"partition_size_wraps",
     [](RomPackageSpec &s) { s.partitions[1].partition_size = 0xFFFFFFFF; },
     same,
     -91,
     board(
         {"partition 1 data (partition_offset 316, partition_size 4294967295): 4294967295 bytes at "
          "offset 316" +
              kRange,
          "UPD_MSG_PART_CHECKSUM_ERR"}),
     {1}},
};

// Builds the row's package and device, runs the check once, and compares code, log and flags.
// After that it looks at the files left in the sandbox, where what is expected follows from the
// package and the device and not from further columns in the table.
TEST_P(RomCheckTable, CodeLogAndBurnFlags)
{
    const Case &c = GetParam();
    RomPackageSpec spec = base_package();
    // The row's edits have to come before rom_build and set_up, which turn the two descriptions
    // into an image and files.
    c.package(spec);
    Device device;
    c.device(device);
    set_up(device);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    // Without a cut the whole image is used. A cut longer than the image would make the row
    // meaningless, which the assertion below rules out.
    const size_t length = c.cut.value_or(image.size());
    ASSERT_LE(length, image.size());

    Outcome r;
    if (c.rom_stage_only) {
        RomHeader h;
        // The stage takes a header that has been read already, so the test reads it from the uncut
        // image; the image passed to the lambda is not used.
        ASSERT_EQ(rom_header_read(image.data(), image.size(), &h), 0);
        r = run(image, length, device, [&](const uint8_t *, size_t) {
            memset(env_.entry, 0, sizeof(env_));
            return rom_upgrade_check(&h, &env_);
        });
    } else if (!device.device_tools) {
        // Not through check(), because the tools have to be removed after run() has copied them
        // and before the check starts. The -1000 matches no row, so a failed removal shows up as a
        // wrong code.
        r = run(image, length, device, [this](const uint8_t *img, size_t len) {
            // Only the dump's cat: touch and chmod are done directly.
            if (system("rm /tmp/bin/touch /tmp/bin/chmod") != 0)
                return -1000;
            return rom_pack_check(img, len, &env_, &header_, parts_, burn_flags_);
        });
    } else {
        r = check(image, length, device);
    }
    EXPECT_EQ(r.result.code, c.code);
    EXPECT_EQ(r.errors, c.errors) << sb_.syslog_dump();
    // Takes the first c.flags.size() entries; a row must not list more than ROM_MAX_PARTITIONS
    // flags.
    EXPECT_EQ(std::vector<int32_t>(r.result.flags, r.result.flags + c.flags.size()), c.flags);
    // The order and number of these lines are free; one exact match is enough for each.
    for (const std::string &l : c.lines)
        EXPECT_NE(std::find(r.others.begin(), r.others.end(), l), r.others.end()) << l;
    // Holds for the rows with an encrypted head as well: the decryption must not be done in place
    // in the image.
    EXPECT_EQ(r.result.image_unchanged, 1);

    // The files a package leaves behind.
    const auto tool = std::find_if(
        spec.partitions.begin(), spec.partitions.end(),
        [](const RomPartitionSpec &p) { return p.partition_type == 1 && p.partition_id >= 255; });
    // end() when the package has no config partition. The position found also gives the index of
    // its data in the layout below.
    const auto config = std::find_if(
        spec.partitions.begin(), spec.partitions.end(),
        [](const RomPartitionSpec &p) { return p.partition_type == 3 && p.partition_id >= 255; });
    struct stat st {
    };
    const std::string tool_path = sb_.host_path(UPGRADER_TOOL_FILE);
    // tool is used here without a test for end(), so a row that expects 11 must contain a tool
    // partition.
    if (c.code == UPD_RET_TOOL_EXTRACTED) {
        ASSERT_EQ(lstat(tool_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Exactly 0700: the extracted tool can be run by its owner, and group and others get
        // nothing.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(sb_.read_file(UPGRADER_TOOL_FILE),
                  std::string(tool->data.begin(), tool->data.end()));
        EXPECT_EQ(std::vector<uint32_t>(r.result.tool_version, r.result.tool_version + 4),
                  (std::vector<uint32_t>{1, 10, 0, 22}));
    } else if (device.tool_link) {
        // lstat looks at the link itself; stat would follow it and could not tell whether it had
        // been replaced by a file.
        ASSERT_EQ(lstat(tool_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // A target that was missing must still be missing, because opening the link for writing
        // could have created it.
        EXPECT_EQ(sb_.exists(*device.tool_link), device.link_target.has_value());
        if (device.link_target) {
            EXPECT_EQ(sb_.read_file(*device.tool_link), *device.link_target);
        }
    } else if (device.tool_file) {
        EXPECT_EQ(sb_.read_file(UPGRADER_TOOL_FILE), *device.tool_file);
    } else {
        // Also covers the short write: with a limit of 4096 bytes a tool of 5000 cannot be
        // completed, and the part written has to be gone.
        EXPECT_NE(lstat(tool_path.c_str(), &st), 0) << "no tool file expected";
    }
    // This branch comes before the general one because a config partition in the package does not
    // lead to a written file when the path is a link.
    if (config != spec.partitions.end() && device.config_link) {
        ASSERT_EQ(lstat(sb_.host_path(CONFIG_MODIFY_FILE).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(sb_.read_file(*device.config_link), kVictim);
        ASSERT_EQ(stat(sb_.host_path(*device.config_link).c_str(), &st), 0);
        // A chmod 777 through the link would have changed this mode, even with the content
        // untouched.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else if (config != spec.partitions.end()) {
        ASSERT_EQ(stat(sb_.host_path(CONFIG_MODIFY_FILE).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777u);
        // The file is created and opened to all by the program itself, on
        // the file it opened (never through a link): the lines of the touch
        // and the chmod are logged with or without the device's tools.
        for (const char *line : {"6:shellcmd:/tmp/bin/touch /config/config_modify",
                                 "6:shellcmd:/tmp/bin/chmod 777 /config/config_modify"})
            EXPECT_NE(std::find(r.others.begin(), r.others.end(), line), r.others.end()) << line;
        const Bytes &plain = config->data;
        // The whole content is compared, so a longer old file must have been cut: 100 new bytes
        // over 3000 old ones leave exactly 100.
        EXPECT_EQ(sb_.read_file(CONFIG_MODIFY_FILE), std::string(plain.begin(), plain.end()));
        if (spec.encrypt_type == 1 && plain.size() >= PARTITION_HEAD_SIZE) {
            // The package stores the head encrypted; the file holds it decrypted.
            const auto stored =
                image.begin() +
                static_cast<std::ptrdiff_t>(layout.data_offset[config - spec.partitions.begin()]);
            // Makes sure that the row tests something: if the head were stored in the clear, the
            // comparison above would pass without any decryption.
            EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 1024, stored));
            EXPECT_TRUE(std::equal(plain.begin() + 1024, plain.end(), stored + 1024));
        }
    } else if (device.config_modify) {
        EXPECT_EQ(sb_.read_file(CONFIG_MODIFY_FILE), *device.config_modify);
    } else {
        EXPECT_FALSE(sb_.exists(CONFIG_MODIFY_FILE));
    }
    // Rows refused with -100 are left out. A cut below 140 leaves no complete ROM header, so the
    // value is expected to be still 0; the cut to 150 expects the package's own value.
    if (!c.rom_stage_only && c.code != UPD_MSG_ARG_ADDR_ERR) {
        EXPECT_EQ(r.result.encrypt_type,
                  c.cut && *c.cut < 140 ? 0 : static_cast<int>(spec.encrypt_type));
    }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packages, RomCheckTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.name);
                         });

// Every cut of a valid two-partition package is refused with the code of the
// check that needs the missing bytes, and nothing past the cut is read.
TEST_F(RomCheckTest, EveryTruncationIsRefused)
{
    Device device;
    set_up(device);
    // Two rounds are needed. With the checksum over everything each cut from 140 bytes on already
    // fails there with -97, which hides the partition checks.
    for (const bool whole_rom_checksum : {true, false}) {
        SCOPED_TRACE(whole_rom_checksum ? "rom_size covers everything" : "rom_size 0");
        RomPackageSpec spec = base_package();
        // The ROM checksum then covers no bytes, and a cut image gets as far as its partitions.
        if (!whole_rom_checksum)
            spec.rom_size = 0;
        Bytes image;
        RomLayout layout;
        ASSERT_EQ(rom_build(spec, &image, &layout), 0);
        ASSERT_EQ(image.size(), 384u);
        // One more than the size, so that the last length tried is the complete image, which has
        // to pass.
        const size_t lengths = image.size() + 1;
        // 1 is not among the results expected below, so an entry that was never filled would be
        // noticed.
        std::vector<int> codes(lengths, 1);
        auto out = sb_.run_fn([&] {
            if (system("cp /bin/ /tmp/ -rf") != 0)
                return 2;
            log_open("checktest", 3);
            for (size_t len = 0; len < lengths; ++len) {
                // A new guarded copy for each length puts the page without access right behind the
                // last byte kept, also for length 0.
                GuardedImage guarded(image, len);
                if (!guarded.ok())
                    return 3;
                codes[len] =
                    rom_pack_check(guarded.data(), len, &env_, &header_, parts_, burn_flags_);
            }
            // The child fills its own copy of codes; the file takes all results to the parent in
            // one piece.
            const int fd = open(kResultFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const ssize_t size = static_cast<ssize_t>(codes.size() * sizeof(int));
            if (fd < 0 || write(fd, codes.data(), codes.size() * sizeof(int)) != size)
                return 4;
            return close(fd) == 0 ? 0 : 5;
        });
        ASSERT_TRUE(out.exited(0)) << out.describe();
        const std::string raw = sb_.read_file(kResultFile);
        // Checked before the memcpy, which would otherwise read or write past the end of one of
        // the two.
        ASSERT_EQ(raw.size(), codes.size() * sizeof(int));
        memcpy(codes.data(), raw.data(), raw.size());
        for (size_t len = 0; len < lengths; ++len) {
            // The first condition that fits wins, in the order in which the check needs the bytes.
            // With rom_size 0, lengths 140 to 195 cut the first partition header and give -92.
            // From 196 on it is always data that is missing first, -91: up to 315 those of
            // partition 0, even where the second header is cut as well, then those of partition 1.
            // Only 384 gives 0.
            int want = 0;
            if (len < 4)
                want = -100;
            else if (len < 140)
                want = -98;
            else if (whole_rom_checksum && len < image.size())
                want = -97;
            else if (len < layout.header_offset[0] + 56)
                want = -92;
            else if (len < image.size())
                want = -91;
            ASSERT_EQ(codes[len], want) << "length " << len;
        }
    }
}

// Replaces one pointer at a time with null while the other arguments stay usable, so each -1
// belongs to that one pointer.
TEST(RomCheckArguments, NullArgumentsGiveMinusOne)
{
    // The image is a valid one, so the -1 cannot come from its content. No layout is asked for
    // here, as it is not needed.
    const Bytes image = [] {
        Bytes b;
        EXPECT_EQ(rom_build(base_package(), &b), 0);
        return b;
    }();
    // Left without values on purpose of the calls below: each has to return before it reads any of
    // these.
    EnvTable env;
    RomHeader header;
    PartitionHeader parts[ROM_MAX_PARTITIONS];
    int32_t flags[ROM_MAX_PARTITIONS];
    EXPECT_EQ(rom_pack_check(nullptr, image.size(), &env, &header, parts, flags), -1);
    EXPECT_EQ(rom_pack_check(image.data(), image.size(), nullptr, &header, parts, flags), -1);
    EXPECT_EQ(rom_pack_check(image.data(), image.size(), &env, nullptr, parts, flags), -1);
    EXPECT_EQ(rom_pack_check(image.data(), image.size(), &env, &header, nullptr, flags), -1);
    EXPECT_EQ(rom_pack_check(image.data(), image.size(), &env, &header, parts, nullptr), -1);
    EXPECT_EQ(rom_upgrade_check(nullptr, &env), -1);
    EXPECT_EQ(rom_upgrade_check(&header, nullptr), -1);
}

TEST(RomCheckArguments, OwnVersionIsTheProgramsVersion)
{
    EXPECT_STREQ(ROM_CHECK_OWN_VERSION, UPGRADER_VERSION);
}

}  // namespace
