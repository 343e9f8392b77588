// What devsim rehearse reads from its runs' reports: the outcome of a run,
// whether it meets a device's expect key, and the first difference between
// the run after a power cut and the uninterrupted one (flash images in a
// temporary folder).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "devsim/fixture.h"
#include "tools/devsim/rehearse_judge.h"

namespace
{

using json = nlohmann::ordered_json;

// Both the erase_block of the reports and the offsets expected below come from this: block 1
// begins at 0x20000, so a changed byte at EB + 5 has to be reported as 0x20005.
constexpr size_t EB = 0x20000;

// Each test gets its own folder, because report() writes an image file there and stores its path
// in the JSON. Two reports made in one test need different names, or the second image replaces the
// one the first report points to.
class Judge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/rehearse-judge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // With an error code, remove_all does not throw when something cannot be deleted, so
        // cleaning up cannot fail a test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A run's report with one partition mtd2 of two blocks.
    json report(const std::string &name, const std::string &image, const std::string &map,
                const std::string &verdict = "succeeded")
    {
        const std::string path = dir_ + "/" + name + ".img";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the image before its path is handed out.
        std::ofstream(path, std::ios::binary) << image;
        json r;
        r["verdict"] = verdict;
        r["failure_id"] = nullptr;
        r["partitions"] = json::array({{{"id", 2},
                                        {"erase_block", EB},
                                        {"block_map", map},
                                        {"planned", 0},
                                        {"matches_package", true},
                                        {"image", path}}});
        return r;
    }
    std::string dir_;
};

TEST_F(Judge, FirstDifference)
{
    std::string data(2 * EB, '\x5a');
    std::string changed = data;
    changed[EB + 5] = '\x5b';
    const json base = report("base", data, "WP");
    const struct {
        const char *name;
        std::string image;
        const char *map;
        const char *verdict;
        const char *want;
    } cases[] = {
        {"same", data, "WP", "succeeded", ""},
        {"contents", changed, "WP", "succeeded", "mtd2 block 1 differs at 0x20005"},
        {"twice", data, "WT", "succeeded", "mtd2 block 1 a page programmed twice without an erase"},
        {"interrupted", data, "IP", "succeeded", "mtd2 block 0 left interrupted"},
        {"shorter", data.substr(0, EB), "W", "succeeded", "mtd2 has another size"},
        {"ended", data, "WP", "failed",
         "the run ended failed, the uninterrupted run succeeded"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(devsim::first_difference(base, report(c.name, c.image, c.map, c.verdict)), c.want)
            << c.name;
    // A fault the uninterrupted run shows too is not one of the repair's.
    EXPECT_EQ(devsim::first_difference(report("b2", data, "WT"), report("r2", data, "WT")), "");
    // Two failures differ by their failure ID too.
    json failed81 = report("f81", data, "WP", "failed");
    failed81["failure_id"] = -81;
    json failed80 = report("f80", data, "WP", "failed");
    failed80["failure_id"] = -80;
    EXPECT_EQ(devsim::first_difference(failed81, failed80),
              "the run ended failed with failure ID -80, the uninterrupted run failed");
    EXPECT_EQ(devsim::first_difference(failed81, failed81), "");
}

TEST_F(Judge, Outcome)
{
    // The write that ends in EIO is the one "where" must name. Its offset 0x20000 divided by the
    // erase block 0x20000 gives the "block 1" in the expected text.
    std::ofstream(dir_ + "/ops.log") << "mtd2 erase 0x0 0x20000 ok\nmtd2 getbad 0x20000 0\n"
                                        "mtd2 write 0x20000 0x20000 EIO\n";
    json failed = report("f", "", "WE", "failed");
    failed["failure_id"] = 0;
    failed["result_name"] = "flashing failed";
    failed["operations"] = {{"by_kind", {{"erase", 1}, {"write", 1}, {"getbad", 1}}},
                            {"log", dir_ + "/ops.log"}};
    json o = devsim::outcome_of(failed);
    EXPECT_EQ(o["kind"], "failed");
    EXPECT_EQ(o["where"], "mtd2 write 0x20000 (block 1) EIO");
    EXPECT_EQ(o["written"], json::array({2}));

    json refused = report("r", "", "UU", "failed");
    // A negative failure_id with an untouched map and no operations makes a refusal, while the
    // report above, with id 0 and a written block, is a failure. The log path names a file that
    // was not created, which must not upset the judgement.
    refused["failure_id"] = -72;
    refused["operations"] = {{"by_kind", json::object()}, {"log", dir_ + "/none"}};
    o = devsim::outcome_of(refused);
    EXPECT_EQ(o["kind"], "refused");
    EXPECT_EQ(o["written"], json::array());

    json differs = report("d", "", "WP");
    // The verdict still says succeeded here: flash that does not match the package is enough to
    // turn the outcome into failed.
    differs["partitions"][0]["matches_package"] = false;
    EXPECT_EQ(devsim::outcome_of(differs)["kind"], "failed");
    EXPECT_EQ(devsim::outcome_of(report("s", "", "UU", "same_version"))["kind"], "up_to_date");
    EXPECT_EQ(devsim::outcome_of(json::object())["kind"], "error");
}

TEST(RehearseExpect, TextsAndMatches)
{
    for (const char *ok : {"installed", "up_to_date", "refused", "refused -72", "failed 0",
                           "no_reboot"})
        EXPECT_EQ(devsim::check_expect(ok), "") << ok;
    // A handover is a step: the tool's run says how the upgrade ends.
    for (const char *bad : {"", "install", "installed 3", "refused x", "refused -", "failed 1 2",
                            "handed_over"})
        EXPECT_NE(devsim::check_expect(bad), "") << bad;

    const json refused72 = {{"kind", "refused"}, {"failure_id", -72}};
    const json installed = {{"kind", "installed"}, {"failure_id", nullptr}};
    const json up = {{"kind", "up_to_date"}, {"failure_id", nullptr}};
    EXPECT_TRUE(devsim::meets(nullptr, installed));
    EXPECT_TRUE(devsim::meets(nullptr, up));
    EXPECT_FALSE(devsim::meets(nullptr, refused72));
    EXPECT_TRUE(devsim::meets("refused", refused72));
    EXPECT_TRUE(devsim::meets("refused -72", refused72));
    EXPECT_FALSE(devsim::meets("refused -78", refused72));
    EXPECT_FALSE(devsim::meets("installed", up));
}

// A real run that the device refused before flashing (fixture run_refused.json).
TEST(RehearseOutcome, ARunTheDeviceRefused)
{
    const json r = fixture::report("run_refused.json");
    ASSERT_TRUE(r.is_object());
    const json o = devsim::outcome_of(r);
    EXPECT_EQ(o["kind"], "refused");
    EXPECT_EQ(o["failure_id"], -72);
    EXPECT_EQ(o["written"], json::array());
    EXPECT_EQ(o["where"], nullptr);
    EXPECT_TRUE(devsim::meets("refused -72", o));
}

// The kept ops.log as the reader takes it: comments, the call number
// column ("-" for queries) and lines cut short (a number and nothing else,
// a device without a number) are read, never thrown at.
TEST(RehearseOps, LinesCutShortAreSkipped)
{
    const std::vector<std::string> ops = {"# comment", "3 ", "4", "   ", "- mtd2 getbad 0x0 ok",
                                          "5 mtd2 erase 0x0 0x20000 ok", "6 mtd2 write 0x0 0x800 ok"};
    EXPECT_EQ(devsim::erase_or_write(ops, 1), "mtd2 erase 0x0 0x20000 ok");
    EXPECT_EQ(devsim::erase_or_write(ops, 2), "mtd2 write 0x0 0x800 ok");
    EXPECT_EQ(devsim::erase_or_write(ops, 0), "mtd2 write 0x0 0x800 ok");
    EXPECT_EQ(devsim::erase_or_write(ops, 3), "");
    const json report = {{"partitions", json::array({{{"id", 2}, {"erase_block", EB}}})}};
    EXPECT_EQ(devsim::describe_op(report, "mtd2 write 0x40000 0x800 EIO"), "mtd2 write 0x40000 (block 2) EIO");
    EXPECT_NO_THROW((void)devsim::describe_op(report, "mtd write 0x40000 0x800 EIO"));
    EXPECT_NO_THROW((void)devsim::describe_op(report, "7 "));
}

}  // namespace
