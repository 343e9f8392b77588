// The verification of a device built to require package signatures, with
// the development signing key built in: the signature is checked right after
// the ROM checksum, before the board is asked anything, and every package it
// refuses is refused with UPD_MSG_PACKAGE_SIGNATURE_ERR and nothing decided.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "dev_signing_key.h"
#include "rompack/guarded_image.h"
#include "log/log.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "sim/sandbox.h"
#include "test_util.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

constexpr const char *kResultFile = "/tmp/rom_check_result";
constexpr int32_t kUntouched = 0x5A5A5A5A;

// A second key pair, beside the development one.
Bytes other_secret()
{
    uint8_t seed[crypto_sign_SEEDBYTES];
    memset(seed, 7, sizeof(seed));
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    Bytes key(crypto_sign_SECRETKEYBYTES);
    EXPECT_EQ(crypto_sign_seed_keypair(pk, key.data(), seed), 0);
    return key;
}

// Flash partitions 1 (written) and 2 (left), as the device below has them.
RomPackageSpec base_package()
{
    RomPackageSpec spec;
    spec.rom_version[0] = 1;
    spec.rom_version[3] = 22;
    spec.scramble_key[0] = 9;
    RomPartitionSpec p;
    p.partition_id = 1;
    p.partition_version[3] = 2;
    p.data.assign(64, 0x11);
    spec.partitions.push_back(p);
    p.partition_id = 2;
    p.partition_version[3] = 3;
    p.data.assign(68, 0x22);
    spec.partitions.push_back(p);
    return spec;
}

Bytes build(const RomPackageSpec &spec, const RomMutateHook &mutate = nullptr)
{
    Bytes image;
    EXPECT_EQ(rom_build(spec, rom_built_in_keys(), &image, nullptr, mutate), 0);
    return image;
}

Bytes with_trailer(const Bytes &package, const Bytes &signed_bytes, const Bytes &secret)
{
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    EXPECT_EQ(signature_create(signed_bytes.data(), signed_bytes.size(), secret.data(), trailer), 0);
    Bytes out = package;
    out.insert(out.end(), trailer, trailer + sizeof(trailer));
    return out;
}

Bytes signed_package()
{
    const Bytes p = build(base_package());
    return with_trailer(p, p, dev_signing_secret());
}

struct Result {
    int code;
    int32_t flags[ROM_MAX_PARTITIONS];
};

// Inside the sandbox: hands the check's result to the test through a file.
bool save_result(const Result &res)
{
    const int fd = open(kResultFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool ok = fd >= 0 && write(fd, &res, sizeof(res)) == static_cast<ssize_t>(sizeof(res));
    if (fd >= 0)
        (void)close(fd);
    return ok;
}

struct Case {
    const char *name;
    std::function<Bytes()> image;
    int code;
    Strings errors;  // every error-level line, in order
};

const Strings kBoard = {"pcbVersion:5", "mcu_ver=0", "nVersion=0 0", "mcu_type:0",
                        "UPD_MSG_PART_VERSION_SAME"};

Strings refused(const std::string &why)
{
    return {"package signature: " + why, "UPD_MSG_PACKAGE_SIGNATURE_ERR"};
}

const Case kCases[] = {
    {"signed_passes", signed_package, 0, kBoard},
    {"signed_with_bytes_after", [] {
         Bytes b = signed_package();
         b.resize(b.size() + 100, 0xEE);  // a shared buffer larger than the package
         return b;
     }, 0, kBoard},
    {"unsigned", [] { return build(base_package()); }, -78, refused("no signature trailer")},
    {"unsigned_other_device_refused_before_the_board", [] {
         RomPackageSpec s = base_package();
         s.device_id = 0x233;
         return build(s);
     }, -78, refused("no signature trailer")},
    {"rom_checksum_before_signature", [] {
         RomPackageSpec s = base_package();
         s.rom_checksum = 1;
         const Bytes p = build(s);
         return with_trailer(p, p, dev_signing_secret());
     }, -97, {"UPD_MSG_ROM_CHECKSUM_ERR"}},
    {"data_changed_checksums_good", [] {
         // Rebuilt with one data byte changed: every checksum holds.
         const Bytes p = build(base_package());
         const Bytes forged = build(base_package(), [](Bytes &img, const RomLayout &l) {
             img[l.data_offset[0] + 7] ^= 0x80;
         });
         return with_trailer(forged, p, dev_signing_secret());
     }, -78, refused("the signature does not hold (key e58b935e48131b33)")},
    {"header_changed_checksums_good", [] {
         const Bytes p = build(base_package());
         RomPackageSpec s = base_package();
         s.process_type = 1;  // forced: every partition written
         const Bytes forged = build(s);
         return with_trailer(forged, p, dev_signing_secret());
     }, -78, refused("the signature does not hold (key e58b935e48131b33)")},
    {"signature_byte", [] {
         Bytes b = signed_package();
         b[b.size() - 1] ^= 1;
         return b;
     }, -78, refused("the signature does not hold (key e58b935e48131b33)")},
    {"trailer_cut_short", [] {
         Bytes b = signed_package();
         b.resize(b.size() - 1);
         return b;
     }, -78, refused("signature trailer cut short or of an unknown format")},
    {"other_key", [] {
         const Bytes p = build(base_package());
         return with_trailer(p, p, other_secret());
     }, -78, refused("signed by an unknown key (key fe812c12f3ab4ce6)")},
    {"rom_size_changed", [] {
         // The trailer is read 4 bytes early, from the package's last word.
         const Bytes p = build(base_package());
         RomPackageSpec s = base_package();
         s.rom_size = static_cast<uint32_t>(p.size() - 140 - 4);
         const Bytes forged = build(s);
         return with_trailer(forged, p, dev_signing_secret());
     }, -78, refused("no signature trailer")},
    {"tool_into_the_trailer", [] {
         // An upgrader tool whose last 16 bytes are the trailer's signed
         // head: every checksum holds, the signature too, but the tool's
         // data reach past the package's end.
         RomPackageSpec s = base_package();
         RomPartitionSpec tool;
         tool.partition_type = PARTITION_TYPE_UPGRADER_TOOL;
         tool.partition_id = 255;
         tool.partition_version[0] = 1;
         tool.partition_version[1] = 11;
         tool.data.assign(200, 0x33);
         const Bytes secret = dev_signing_secret();
         uint8_t head[SIGNATURE_SIGNED_HEAD_BYTES];
         le32_store(head, SIGNATURE_MAGIC);
         le32_store(head + 4, SIGNATURE_FORMAT_VERSION);
         EXPECT_EQ(signature_key_id(secret.data() + 32, head + 8), 0);
         tool.data.insert(tool.data.end(), head, head + sizeof(head));
         s.partitions.push_back(tool);
         const Bytes full = build(s);
         s.rom_size = static_cast<uint32_t>(full.size() - 140 - sizeof(head));
         Bytes p = build(s);
         p.resize(p.size() - sizeof(head));
         return with_trailer(p, p, secret);
     }, -78, refused("a partition lies outside the signed package")},
    {"config_past_the_signed_bytes", [] {
         RomPackageSpec s = base_package();
         RomPartitionSpec config;
         config.partition_type = PARTITION_TYPE_CONFIG_MODIFY;
         config.partition_id = 255;
         config.data.assign(64, 0x44);
         s.partitions.push_back(config);
         const Bytes p = build(s);
         s.rom_size = static_cast<uint32_t>(p.size() - 140 - 4);
         Bytes forged = build(s);
         forged.resize(forged.size() - 4);
         return with_trailer(forged, forged, dev_signing_secret());
     }, -78, refused("a partition lies outside the signed package")},
    {"partition_past_the_signed_bytes", [] {
         // Signed as it says, but the last partition's data reach past its end.
         RomPackageSpec s = base_package();
         const Bytes p = build(s);
         s.rom_size = static_cast<uint32_t>(p.size() - 140 - 4);
         Bytes forged = build(s);
         forged.resize(forged.size() - 4);
         return with_trailer(forged, forged, dev_signing_secret());
     }, -78, refused("a partition lies outside the signed package")},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The device: flash partitions 1 and 2, version 0.0.0.3 of partition 2 installed.
class SignedDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sb_.ok()) << sb_.error();
        ASSERT_TRUE(sb_.write_file("/tmp/env.conf", "mtd1 0x100000,0x140000\nmtd2 0x140000,0x180000\n"));
        ASSERT_TRUE(sb_.write_file("/app/version.conf", "[Version]\nMtd1Version = 0.0.0.1\n"
                                                        "Mtd2Version = 0.0.0.3\n"));
        ASSERT_TRUE(sb_.write_file("/proc/misc_vq0/hwid", "version=5\n"));
        ASSERT_TRUE(sb_.write_file("/proc/misc_vq0/mcu_ver", "0"));
        ASSERT_TRUE(sb_.write_file("/dev/mtdblock1", ""));
        ASSERT_TRUE(sb_.write_file("/dev/mtdblock2", ""));
    }

    // The result that save_result left in the sandbox; false when there is none.
    bool load_result(Result &r) const
    {
        const std::string raw = sb_.read_file(kResultFile);
        if (raw.size() != sizeof(Result))
            return false;
        memcpy(&r, raw.data(), sizeof(r));
        return true;
    }

    sim::Sandbox sb_;
};

class SignedRomCheck : public SignedDevice, public ::testing::WithParamInterface<Case>
{
};

TEST_P(SignedRomCheck, CodeAndLog)
{
    const Case &c = GetParam();
    const Bytes image = c.image();
    const std::string marker = "signed check done";
    auto out = sb_.run_fn([&] {
        if (system("cp /bin/ /tmp/ -rf") != 0)
            return 2;
        GuardedImage guarded(image, image.size());
        if (!guarded.ok())
            return 3;
        log_open("checktest", 7);
        EnvTable env;
        RomHeader header;
        PartitionHeader parts[ROM_MAX_PARTITIONS];
        Result res{};
        for (int32_t &f : res.flags)
            f = kUntouched;
        res.code = rom_pack_check(guarded.data(), image.size(), &env, &header, parts, res.flags);
        if (!save_result(res))
            return 4;
        log_info("%s", marker.c_str());
        return 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb_.wait_for_log(marker, 10)) << sb_.syslog_dump();
    Result r;
    ASSERT_TRUE(load_result(r)) << sb_.read_file(kResultFile).size() << " bytes of result";
    Strings errors;
    for (const auto &line : sb_.syslog()) {
        std::string m = line.message();
        while (!m.empty() && m.back() == '\n')
            m.pop_back();
        if (m == marker)
            break;
        if (line.level == LOG_ERR)
            errors.push_back(m);
    }
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(errors, c.errors) << sb_.syslog_dump();
    if (c.code == 0) {
        EXPECT_EQ(r.flags[0], 1);
        EXPECT_EQ(r.flags[1], 0);
    } else if (c.code == UPD_MSG_PACKAGE_SIGNATURE_ERR) {
        // Refused before the partitions were looked at: nothing is to be written.
        for (int32_t f : r.flags)
            EXPECT_EQ(f, kUntouched);
    }
}

// The same table through `rompack verify --pubkey` with the development
// signing key: the host tool refuses exactly the packages that the device
// refuses for what they are (the device's board and versions aside, every
// row's package is one that the device accepts or refuses by itself).
TEST_P(SignedRomCheck, HostToolAgrees)
{
    const Case &c = GetParam();
    const testutil::TempDir temp("verify-agrees");
    ASSERT_TRUE(temp.ok());
    const std::string file = temp.path() + "/package.rom";
    const Bytes image = c.image();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    const std::string cmd = sim::build_path("rompack") + " verify '" + file + "' --pubkey " +
                            UPGRADER_SOURCE_DIR + "/keys/dev-signing.pub > /dev/null 2>&1";
    const int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    const int status = WEXITSTATUS(st);
    if (c.code == 0) {
        EXPECT_EQ(status, 0) << "the device accepts it";
    } else {
        EXPECT_NE(status, 0) << "the device refuses it with " << c.code;
        if (c.code == UPD_MSG_PACKAGE_SIGNATURE_ERR) {
            // And for the same reason: a status of the signature's.
            EXPECT_GE(status, 30);
            EXPECT_LE(status, 34);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, SignedRomCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// A special partition changed in the image after the signature check: the
// image is a shared mapping of /tmp/image.bin, and the environment dump (the
// first command the check runs after the signature, "/tmp/bin/cat") is a
// script that first rewrites two bytes of the file, as another process that
// can write the image could.
struct SpecialCase {
    const char *name;
    uint32_t type;  // PARTITION_TYPE_UPGRADER_TOOL or PARTITION_TYPE_CONFIG_MODIFY
    long change;    // byte of the partition's data rewritten (-1: none)
    int code;
};

const SpecialCase kSpecialCases[] = {
    {"tool_unchanged", PARTITION_TYPE_UPGRADER_TOOL, -1, UPD_RET_TOOL_EXTRACTED},
    {"tool_changed", PARTITION_TYPE_UPGRADER_TOOL, 5, UPD_MSG_PACKAGE_SIGNATURE_ERR},
    {"config_unchanged", PARTITION_TYPE_CONFIG_MODIFY, -1, 0},
    {"config_head_changed", PARTITION_TYPE_CONFIG_MODIFY, 10, UPD_MSG_PACKAGE_SIGNATURE_ERR},
    {"config_body_changed", PARTITION_TYPE_CONFIG_MODIFY, 1050, UPD_MSG_PACKAGE_SIGNATURE_ERR},
};

void PrintTo(const SpecialCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignedSpecialPartition : public SignedDevice, public ::testing::WithParamInterface<SpecialCase>
{
};

TEST_P(SignedSpecialPartition, WrittenOnlyAsSigned)
{
    const SpecialCase &c = GetParam();
    RomPackageSpec spec = base_package();
    spec.encrypt_type = 1;  // the configuration file's head is written decrypted
    RomPartitionSpec special;
    special.partition_type = c.type;
    special.partition_id = 255;
    special.partition_version[0] = 1;  // a tool newer than the program: extracted
    special.partition_version[1] = 11;
    special.data.resize(1100);
    for (size_t i = 0; i < special.data.size(); ++i)
        special.data[i] = static_cast<uint8_t>(i * 13 + 1);
    spec.partitions.push_back(special);
    Bytes image;
    RomLayout layout;
    ASSERT_EQ(rom_build(spec, &image, &layout), 0);
    image = with_trailer(image, image, dev_signing_secret());
    const size_t at = layout.data_offset[2] + static_cast<size_t>(c.change);

    const char *file = c.type == PARTITION_TYPE_UPGRADER_TOOL ? UPGRADER_TOOL_FILE : CONFIG_MODIFY_FILE;
    ASSERT_TRUE(sb_.write_file("/tmp/image.bin", std::string(image.begin(), image.end())));
    ASSERT_TRUE(sb_.write_file(CONFIG_MODIFY_FILE, "old"));
    std::string script = "#!/bin/sh\n";
    // The same bit of the bytes at and at + 4: every XOR checksum still holds.
    for (size_t b = at; c.change >= 0 && b <= at + 4; b += 4) {
        char octal[8];
        (void)snprintf(octal, sizeof(octal), "\\%03o", image[b] ^ 0x40);
        script += "printf '" + std::string(octal) + "' | /bin/dd of=/tmp/image.bin bs=1 seek=" +
                  std::to_string(b) + " conv=notrunc 2>/dev/null\n";
    }
    script += "exec /bin/cat \"$@\"\n";
    const std::string marker = "special check done";
    auto out = sb_.run_fn([&] {
        if (system("cp /bin/ /tmp/ -rf") != 0 || unlink("/tmp/bin/cat") != 0)
            return 2;
        const int sfd = open("/tmp/bin/cat", O_WRONLY | O_CREAT | O_EXCL, 0755);
        if (sfd < 0 || write(sfd, script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
            close(sfd) != 0)
            return 3;
        const int fd = open("/tmp/image.bin", O_RDONLY);
        void *map = mmap(nullptr, image.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (fd < 0 || map == MAP_FAILED)
            return 4;
        log_open("checktest", 7);
        EnvTable env;
        RomHeader header;
        PartitionHeader parts[ROM_MAX_PARTITIONS];
        Result res{};
        res.code = rom_pack_check(static_cast<const uint8_t *>(map), image.size(), &env, &header, parts,
                                  res.flags);
        if (!save_result(res))
            return 5;
        log_info("%s", marker.c_str());
        return 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb_.wait_for_log(marker, 10)) << sb_.syslog_dump();
    Result r;
    ASSERT_TRUE(load_result(r)) << sb_.read_file(kResultFile).size() << " bytes of result";
    EXPECT_EQ(r.code, c.code) << sb_.syslog_dump();
    // The seam did change the image.
    EXPECT_EQ(sb_.read_file("/tmp/image.bin")[at] != static_cast<char>(image[at]), c.change >= 0);

    Bytes written = special.data;  // the plain data: the head as the file holds it
    if (c.code == UPD_MSG_PACKAGE_SIGNATURE_ERR) {
        const std::string why = std::string(file) + ": the data differ from the verified package";
        bool logged = false;
        for (const auto &line : sb_.syslog())
            logged = logged || (line.level == LOG_ERR && line.message().rfind(why, 0) == 0);
        EXPECT_TRUE(logged) << sb_.syslog_dump();
        EXPECT_FALSE(sb_.exists(UPGRADER_TOOL_FILE));
        EXPECT_EQ(sb_.read_file(CONFIG_MODIFY_FILE), "old");
    } else if (c.type == PARTITION_TYPE_UPGRADER_TOOL) {
        EXPECT_EQ(sb_.read_file(UPGRADER_TOOL_FILE), std::string(written.begin(), written.end()));
    } else {
        EXPECT_EQ(sb_.read_file(CONFIG_MODIFY_FILE), std::string(written.begin(), written.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, SignedSpecialPartition, ::testing::ValuesIn(kSpecialCases),
                         [](const ::testing::TestParamInfo<SpecialCase> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
