// Signed and unsigned packages, end to end on devsim's simulated device, with
// the build's upgrader (no signature required) and with upgrader_signed
// (signatures of the development signing key required): a device that does
// not require them installs both; one that does refuses a package without a
// valid signature before anything is erased or written. Each run takes the
// real pauses of an upgrade, so each case is a test of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_signing_key.h"
#include "rompack/rom_signature.h"
#include "rompack/rom_writer.h"
#include "sim/device.h"
#include "test_util.h"

#ifdef UPGRADER_SIGNED_DEVICE

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

enum class Package { Unsigned, Signed, ChangedAfterSigning };

struct Case {
    const char *name;
    Package package;
    bool requiring;  // the device program is upgrader_signed
    int status;      // devsim's exit status
    const char *verdict;
    int failure_id;           // 0: none shown
    const char *log_line;     // a line the device logged (nullptr: none asked for)
    const char *signature;    // what the report's signature member finds (nullptr: not checked)
};

const Case kCases[] = {
    {"unsigned_on_plain", Package::Unsigned, false, 0, "succeeded", 0, nullptr, nullptr},
    {"signed_on_plain", Package::Signed, false, 0, "succeeded", 0, nullptr, nullptr},
    {"signed_on_requiring", Package::Signed, true, 0, "succeeded", 0, nullptr, "good"},
    {"unsigned_on_requiring", Package::Unsigned, true, 1, "failed", -78,
     "package signature: no signature trailer", "missing"},
    {"changed_after_signing_on_requiring", Package::ChangedAfterSigning, true, 1, "failed", -78,
     "package signature: the signature does not hold", "bad"},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// mtd2, newer than the default device's version, its head encrypted.
RomPackageSpec package_spec()
{
    RomPackageSpec spec;
    spec.encrypt_type = 1;
    spec.rom_version[0] = 1;
    spec.rom_version[1] = 10;
    spec.rom_version[3] = 22;
    RomPartitionSpec p;
    p.partition_id = 2;
    p.partition_version[0] = 2;
    p.partition_version[3] = 1;
    p.data.resize(200000);
    for (size_t i = 0; i < p.data.size(); ++i)
        p.data[i] = static_cast<uint8_t>(i * 13 + i / 257);
    spec.partitions.push_back(p);
    return spec;
}

// The package's bytes. ChangedAfterSigning: the package built again with one
// data byte flipped (its checksums agree with it), carrying the trailer
// signed over the original.
Bytes package_bytes(Package kind)
{
    RomPackageSpec spec = package_spec();
    Bytes image;
    EXPECT_EQ(rom_build(spec, &image), 0);
    if (kind == Package::Unsigned)
        return image;
    uint8_t trailer[SIGNATURE_TRAILER_BYTES];
    const Bytes secret = dev_signing_secret();
    EXPECT_EQ(secret.size(), SIGNING_SECRET_KEY_BYTES);
    EXPECT_EQ(signature_create(image.data(), image.size(), secret.data(), trailer), 0);
    if (kind == Package::ChangedAfterSigning) {
        spec.partitions[0].data[150000] ^= 0x01;
        EXPECT_EQ(rom_build(spec, &image), 0);
    }
    image.insert(image.end(), trailer, trailer + sizeof(trailer));
    return image;
}

class DevsimSigned : public ::testing::TestWithParam<Case> {};

TEST_P(DevsimSigned, RequiringDeviceRefusesBeforeWriting)
{
    const Case &c = GetParam();
    const testutil::TempDir temp("devsim-signed");
    ASSERT_TRUE(temp.ok());
    const std::string &dir = temp.path();
    const Bytes image = package_bytes(c.package);
    const std::string pkg = dir + "/package.rom";
    std::ofstream(pkg, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                               static_cast<std::streamsize>(image.size()));

    std::string cmd = sim::build_path("devsim") + " run " + pkg + " --json --quiet --keep " + dir +
                      "/kept";
    if (c.requiring)
        cmd += " --upgrader " + sim::build_path("upgrader_signed");
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << out;
    const json r = json::parse(out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << out;

    EXPECT_EQ(r["verdict"], c.verdict);
    EXPECT_EQ(r["reboot_requested"], c.failure_id == 0);
    if (c.failure_id == 0) {
        EXPECT_TRUE(r["failure_id"].is_null());
    } else {
        EXPECT_EQ(r["failure_id"], c.failure_id);
        EXPECT_EQ(r["result_name"], "UPD_MSG_PACKAGE_SIGNATURE_ERR");
    }
    if (c.log_line != nullptr) {
        bool logged = false;
        for (const json &l : r["log"])
            logged = logged || l["text"].get<std::string>().find(c.log_line) != std::string::npos;
        EXPECT_TRUE(logged) << c.log_line;
    }

    // The plan is the device's: its verification checks the signature as
    // the device program does, and the report shows what the trailer holds.
    const json &sig = r["signature"];
    EXPECT_EQ(sig["trailer"], c.package == Package::Unsigned ? "none" : "present");
    EXPECT_EQ(sig["key_id"].is_string(), c.package != Package::Unsigned);
    EXPECT_EQ(sig["checked"], c.requiring);
    if (c.signature != nullptr) {
        EXPECT_EQ(sig["status"], c.signature);
    } else {
        EXPECT_TRUE(sig["status"].is_null());
    }
    EXPECT_EQ(r["verification"]["result"], c.failure_id == 0 ? 0 : c.failure_id);
    EXPECT_EQ(r["verification"]["accepted"], c.failure_id == 0);

    // Installed: mtd2 holds the package's data; refused: not one erase or
    // write reached the flash.
    const json &by_kind = r["operations"]["by_kind"];
    for (const json &f : r["partitions"]) {
        SCOPED_TRACE("mtd" + std::to_string(f["id"].get<int>()));
        if (c.failure_id == 0 && f["id"] == 2) {
            EXPECT_EQ(f["matches_package"], true);
        } else if (c.failure_id != 0) {
            EXPECT_EQ(f["block_map"].get<std::string>().find_first_not_of("UB"), std::string::npos);
            // The plan refuses it as the device does: nothing planned.
            EXPECT_EQ(f["done"], "not_planned");
        }
    }
    if (c.failure_id != 0) {
        EXPECT_FALSE(by_kind.contains("erase")) << by_kind.dump();
        EXPECT_FALSE(by_kind.contains("write")) << by_kind.dump();
    } else {
        EXPECT_GT(by_kind.value("write", 0), 0) << by_kind.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, DevsimSigned, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace

#endif  // UPGRADER_SIGNED_DEVICE
