/*
 * Ties result codes to their names and log texts, and checks what print_upd_msg really puts in the
 * log. One table holds code, name and text; the first test sends it through both lookup functions,
 * and the second tries values without a text, some of which still have a name. The last test calls
 * print_upd_msg for ten codes in a sandbox, ends the output with an END line, and expects three
 * logged texts.
 */
#include "rompack/result_codes.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "sim/sandbox.h"

namespace {

struct CodeText {
    int code;
    // A column of its own, since name and text differ for -83: the name says UPD_MSG_MTD_OPEN_ERR,
    // the text UPD_MSG_MTD_ADDR_ERR.
    const char *name;
    const char *text;
};

// The named codes with the text each one logs.
const std::vector<CodeText> kMessages = {
    {-100, "UPD_MSG_ARG_ADDR_ERR", "UPD_MSG_ARG_ADDR_ERR\n"},
    {-99, "UPD_MSG_ROM_HEADER_RROM_ERR", "UPD_MSG_ROM_HEADER_RROM_ERR\n"},
    {-98, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR", "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n"},
    {-97, "UPD_MSG_ROM_CHECKSUM_ERR", "UPD_MSG_ROM_CHECKSUM_ERR\n"},
    {-96, "UPD_MSG_OEM_VERSION_ERR", "UPD_MSG_OEM_VERSION_ERR\n"},
    {-95, "UPD_MSG_MACHINE_ID_ERR", "UPD_MSG_MACHINE_ID_ERR\n"},
    {-94, "UPD_MSG_MATCH_ID_ERR", "UPD_MSG_MATCH_ID_ERR\n"},
    {-93, "UPD_MSG_PART_HEADER_RPAT_ERR", "UPD_MSG_PART_HEADER_RPAT_ERR\n"},
    {-92, "UPD_MSG_PART_HEADER_CHECKSUM_ERR", "UPD_MSG_PART_HEADER_CHECKSUM_ERR\n"},
    {-91, "UPD_MSG_PART_CHECKSUM_ERR", "UPD_MSG_PART_CHECKSUM_ERR\n"},
    {-90, "UPD_MSG_PARTITION_ID_ERROR", "UPD_MSG_PARTITION_ID_ERROR\n"},
    {-89, "UPD_MSG_PARTITION_TYPE_ERROR", "UPD_MSG_PARTITION_TYPE_ERROR\n"},
    {-88, "UPD_MSG_READ_ENV_FAILED", "UPD_MSG_READ_ENV_FAILED\n"},
    {-87, "UPD_MSG_READ_HWVERSION_FAILED", "UPD_MSG_READ_HWVERSION_FAILED\n"},
    {-86, "UPD_MSG_ROM_VERSION_SAME", "UPD_MSG_ROM_VERSION_SAME\n"},
    {-85, "UPD_MSG_MTD_ENV_LOSED", "UPD_MSG_MTD_ENV_LOSED\n"},
    {-84, "UPD_MSG_MTD_ADDR_ERR", "UPD_MSG_MTD_ADDR_ERR\n"},
    {-83, "UPD_MSG_MTD_OPEN_ERR", "UPD_MSG_MTD_ADDR_ERR\n"},
    {-82, "UPD_MSG_FLASH_ERASE_ERR", "UPD_MSG_FLASH_ERASE_ERR\n"},
    {-81, "UPD_MSG_FLASH_WRITE_ERR", "UPD_MSG_FLASH_WRITE_ERR\n"},
    {-80, "UPD_MSG_SET_ENV_FAILED", "UPD_MSG_SET_ENV_FAILED\n"},
    {-79, "UPD_MSG_PART_NUM_ERR", "UPD_MSG_PART_NUM_ERR\n"},
    {-78, "UPD_MSG_PACKAGE_SIGNATURE_ERR", "UPD_MSG_PACKAGE_SIGNATURE_ERR\n"},
    {-77, "UPD_MSG_ROM_VERSION_OLDER", "UPD_MSG_ROM_VERSION_OLDER\n"},
    {-72, "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE", "UPD_MSG_MCU_TYPE_IS_NOT_PROTYPE\n"},
    {-71, "UPD_MSG_MODEL_VERSION_ERR", "UPD_MSG_MODEL_VERSION_ERR\n"},
    {1, "UPD_MSG_PART_VERSION_SAME", "UPD_MSG_PART_VERSION_SAME\n"},
};

TEST(ResultCodes, EveryNamedCodeHasItsText)
{
    for (const CodeText &c : kMessages) {
        // A null text ends the test here and shows the code, before the string comparison.
        ASSERT_NE(upd_msg_text(c.code), nullptr) << c.code;
        EXPECT_STREQ(upd_msg_text(c.code), c.text) << c.code;
        EXPECT_STREQ(upd_result_name(c.code), c.name) << c.code;
    }
    EXPECT_EQ(UPD_MSG_MTD_OPEN_ERR, -83);
    EXPECT_EQ(UPD_RET_TOOL_EXTRACTED, 11);
}

TEST(ResultCodes, ValuesWithoutMessage)
{
    // Values around the named ones: -101 lies just below -100, -76 and -73 bound the gap between
    // -77 and -72, and -70 follows -71. 2 and 13 have a name, as checked below, but no text.
    for (int code : {-1, 0, 2, 11, 13, -101, 100, -76, -73, -70, INT32_MIN, INT32_MAX})
        EXPECT_EQ(upd_msg_text(code), nullptr) << code;
    EXPECT_STREQ(upd_result_name(2), "UPD_RET_SPECIAL_SKIPPED");
    EXPECT_STREQ(upd_result_name(13), "UPD_RET_CONFIG_MODIFIED");
    EXPECT_EQ(upd_result_name(-1), nullptr);
    EXPECT_EQ(upd_result_name(0), nullptr);
}

// print_upd_msg logs through syslog, so it runs inside the device sandbox.
TEST(PrintUpdMsg, LogsTheMessageAtErrorLevelOrNothing)
{
    sim::Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto out = sb.run_fn([] {
        (void)log_open("upgrader", 7);
        // -84 and -83 share one text, so the first two expected lines are equal. The seven codes
        // after them must log nothing; 1 comes last to show that logging still works after those.
        for (int code : {-84, -83, -1, 0, 2, 11, 13, -101, 100, 1})
            print_upd_msg(code);
        // The parent waits for this line before it reads the log, and stops collecting at it.
        log_info("END");
        return 0;
    });
    ASSERT_TRUE(out.exited(0)) << out.describe();
    ASSERT_TRUE(sb.wait_for_log("END", 10)) << sb.syslog_dump();
    std::vector<std::string> texts;
    for (const auto &line : sb.syslog()) {
        if (line.text.find("END") != std::string::npos)
            break;
        EXPECT_EQ(line.level, LOG_ERR) << line.text;
        std::smatch m;
        // The capture leaves out the line end; l3 in the prefix is the error level, the same as
        // LOG_ERR.
        ASSERT_TRUE(std::regex_match(line.text, m, std::regex(R"(upgrader pid\d+,tid\d+,l3: ([^\n]*)\n?)")))
            << line.text;
        texts.push_back(m[1]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"UPD_MSG_MTD_ADDR_ERR", "UPD_MSG_MTD_ADDR_ERR",
                                               "UPD_MSG_PART_VERSION_SAME"}))
        << sb.syslog_dump();
}

}  // namespace
