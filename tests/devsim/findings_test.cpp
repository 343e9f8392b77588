// What devsim reads out of a run's records: the operation log's calls
// numbered as a power cut counts them, the failed calls and the blocks they
// leave failed, and the device's log lines of a failure.
#include <gtest/gtest.h>

#include "tools/devsim/findings.h"

namespace
{

using json = nlohmann::ordered_json;

const std::vector<std::string> kOps = {
    "mtd2 getbad 0x0 0",          "mtd2 getinfo ok",
    "mtd2 erase 0x0 0x20000 ok",  "mtd2 write 0x0 0x20000 0x20000",
    "mtd2 getbad 0x20000 0",      "mtd2 erase 0x20000 0x20000 ok",
    "mtd2 write 0x20000 0x20000 EIO", "mtd3 erase 0x0 0x20000 ok",
    "mtd3 write 0x0 0x20000 0x10000",
};

TEST(Findings, CallsNumberedAndFailuresFound)
{
    const std::vector<devsim::FlashOp> ops = devsim::parse_flash_ops(kOps);
    ASSERT_EQ(ops.size(), kOps.size());
    const uint32_t calls[] = {0, 0, 1, 2, 0, 3, 4, 5, 6};
    const bool failed[] = {false, false, false, false, false, false, true, false, true};
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].call, calls[i]) << kOps[i];
        EXPECT_EQ(ops[i].failed, failed[i]) << kOps[i];
    }
    EXPECT_EQ(devsim::flash_calls(ops), 6u);
    const devsim::FlashOp *first = devsim::first_failure(ops);
    ASSERT_NE(first, nullptr);
    const json j = devsim::op_json(*first, 0x20000);
    EXPECT_EQ(j["partition"], 2);
    EXPECT_EQ(j["block"], 1);
    EXPECT_EQ(j["call"], 4);
    EXPECT_EQ(j["operation"], "write");
    EXPECT_EQ(j["result"], "EIO");
    EXPECT_EQ(devsim::call_words(j), "mtd2 write 0x20000 0x20000");
    // The kept log: each line behind its call number, "-" for the queries.
    const std::string kept = devsim::numbered_ops_log(ops);
    EXPECT_NE(kept.find("\n    - mtd2 getinfo ok\n    1 mtd2 erase 0x0 0x20000 ok\n"), std::string::npos)
        << kept;
    EXPECT_NE(kept.find("\n    4 mtd2 write 0x20000 0x20000 EIO\n"), std::string::npos);
}

TEST(Findings, FailedBlocksUntilErasedAgain)
{
    std::vector<std::string> lines = kOps;
    std::string map2 = "WEU", map3 = "WU";
    std::vector<devsim::FlashOp> ops = devsim::parse_flash_ops(lines);
    devsim::mark_failed_blocks(ops, 2, 0x20000, &map2);
    devsim::mark_failed_blocks(ops, 3, 0x20000, &map3);
    EXPECT_EQ(map2, "WFU");
    EXPECT_EQ(map3, "FU");  // a short write
    // A later erase of the block that succeeds leaves it as the map says.
    lines.push_back("mtd2 erase 0x20000 0x20000 ok");
    ops = devsim::parse_flash_ops(lines);
    map2 = "WEU";
    devsim::mark_failed_blocks(ops, 2, 0x20000, &map2);
    EXPECT_EQ(map2, "WEU");
}

TEST(Findings, TheFailureAndItsLogLines)
{
    const json log = {
        {{"level", 3}, {"text", "upgrader pid4,tid4,l3: UPD_MSG_PART_VERSION_SAME\n"}},
        {{"level", 3}, {"text", "upgrader pid4,tid4,l3: CloseWatchDog 267:system_ex(echo 120) ret=0\n"}},
        {{"level", 3}, {"text", "upgrader pid4,tid4,l3: [write_mtd_flash_with_progress-1415] errno=5\n"}},
        {{"level", 3}, {"text", "upgrader pid4,tid4,l3: UPD_MSG_FLASH_WRITE_ERR\n"}},
        {{"level", 3}, {"text", "upgrader pid4,tid4,l3: burn flash failed!\n"}},
        {{"level", 3}, {"text", "upgrader pid4,tid4,l3: CloseWatchDog 267:system_ex(echo 2) ret=0\n"}},
    };
    EXPECT_EQ(devsim::logged_failure_name(log), "UPD_MSG_FLASH_WRITE_ERR");
    EXPECT_EQ(devsim::failure_lines(log, "UPD_MSG_FLASH_WRITE_ERR"), (std::vector<size_t>{2, 3, 4}));
    EXPECT_TRUE(devsim::failure_lines(log, "UPD_MSG_ROM_CHECKSUM_ERR").empty());
    EXPECT_EQ(devsim::result_code_of("UPD_MSG_FLASH_WRITE_ERR"), -81);
    EXPECT_EQ(devsim::result_phrase(-81), "a write to the flash failed");
    EXPECT_EQ(devsim::result_phrase(0), "");
}

}  // namespace
