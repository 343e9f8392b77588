// The run report page as text: what it contains for the fixture reports, and
// that it is the same for the same report and refers to nothing outside.
#include <gtest/gtest.h>

#include "devsim/fixture.h"
#include "tools/devsim/html_report.h"

namespace
{

using json = nlohmann::ordered_json;

// The search resumes behind each match, so "aa" is found twice in "aaaa". needle must not be
// empty, or the position would never advance.
size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The checks read the text as rendered, before a browser or script has touched it, so the cells
// and states must already be in the markup.
TEST(HtmlReport, OneCellPerBlockWithItsState)
{
    const json r = fixture::report("upgrade_bad_block.json");
    // A fixture that is not valid JSON comes back as a discarded value instead of throwing, and
    // this stops the test there.
    ASSERT_TRUE(r.is_object());
    const std::string page = devsim::render_html_report(r);
    EXPECT_EQ(count(page, "<svg class=\"blockmap\""), r["partitions"].size());
    for (const json &part : r["partitions"]) {
        const int id = part["id"].get<int>();
        const std::string map = fixture::block_map(page, id);
        // block_map returns "" when the page has no map for this partition. Stopping here gives
        // one clear message instead of a failure for each block.
        ASSERT_FALSE(map.empty()) << "mtd" << id;
        const json &blocks = part["blocks"];
        // A null "planned" in the report stands for a partition without a planned write and must
        // appear as data-planned="0".
        EXPECT_NE(map.find("data-blocks=\"" + std::to_string(blocks.size()) + "\" data-planned=\"" +
                           (part["planned"].is_null() ? "0" : "1") + "\""),
                  std::string::npos)
            << "mtd" << id;
        // map ends at its own </svg>, so the cells of the next partition are not counted.
        EXPECT_EQ(count(map, "<rect class=\"cell\""), blocks.size()) << "mtd" << id;
        for (size_t b = 0; b < blocks.size(); ++b)
            EXPECT_NE(map.find("data-block=\"" + std::to_string(b) + "\" data-state=\"" +
                               blocks[b].get<std::string>() + "\""),
                      std::string::npos)
                << "mtd" << id << " block " << b;
    }
    // Hover text: partition, block, offset in the partition and on the flash, state.
    EXPECT_NE(page.find("<title>mtd3 block 1 at 0x20000 (flash 0x820000): bad</title>"),
              std::string::npos);
    // Both offsets follow from the block number: block 2 of 0x20000 bytes lies at 0x40000 in the
    // partition, and with mtd2 starting at 0x400000 that is 0x440000 on the flash.
    EXPECT_NE(
        page.find("<title>mtd2 block 2 at 0x40000 (flash 0x440000): written, last data padded with "
                  "0xFF</title>"),
        std::string::npos);
    // Offset scale: row 1 of mtd3 starts at block 32.
    EXPECT_NE(fixture::block_map(page, 3).find(">0x400000</text>"), std::string::npos);
    // The legend lists each known state, whether or not a block of this report is in it.
    for (const devsim::BlockState &s : devsim::BLOCK_STATES)
        EXPECT_NE(page.find("class=\"swatch\" data-state=\"" + std::string(s.name) + "\""),
                  std::string::npos);
}

TEST(HtmlReport, VerdictPlotAndMarks)
{
    const json r = fixture::report("write_fault.json");
    const std::string page = devsim::render_html_report(r);
    EXPECT_NE(page.find("data-verdict=\"failed\" data-failure-id=\"0\""), std::string::npos);
    // Failure ID 0 stands for several causes: the logged result code tells.
    EXPECT_NE(page.find("(ROM file not opened or mapped, or flashing failed), result code <span "
                        "id=\"result-name\">UPD_MSG_FLASH_WRITE_ERR</span>"),
              std::string::npos);
    // The upgrader's exit status is 0 although the verdict is failed, so the page has to show the
    // two separately.
    EXPECT_NE(page.find("data-reboot=\"0\" data-exit-status=\"0\""), std::string::npos);
    EXPECT_NE(page.find("<span id=\"ending\">the upgrader exited with status 0, no reboot</span>"),
              std::string::npos);
    EXPECT_EQ(fixture::plot_values(page), fixture::progress_values(r));
    // The flashing is a small part of the run: its points again on their own scale.
    EXPECT_EQ(count(page, "<circle class=\"zpt\""), fixture::progress_values(r).size());
    // Times are written in seconds with three decimals, and the plot's points carry them as
    // attributes next to the percentage.
    EXPECT_NE(page.find("class=\"pt\" data-t=\"1.012\" data-percent=\"30\""), std::string::npos);
    EXPECT_NE(page.find("started 2025-12-23 09:00:00 UTC"), std::string::npos);
    // Two broadcasts to ids 1..10 make two marks, the failure ID shown four
    // times four.
    EXPECT_EQ(count(page, "<g class=\"mark state\""), 2u);
    // Sixteen messages become four marks: those sent together to several receivers share one.
    EXPECT_EQ(count(page, "<g class=\"mark failure\""), 4u);
    EXPECT_NE(
        page.find("failure ID 0 (ROM file not opened or mapped, or flashing failed), countdown 0"),
        std::string::npos);
}

// A run cut short by a power cut: the verdict says where, and the block
// the cut interrupted is marked.
TEST(HtmlReport, PowerCut)
{
    // The fixture is a finished upgrade. The edits below turn this copy into a run cut at call 7,
    // so the renderer is tested without a real power cut.
    json r = fixture::report("upgrade_bad_block.json");
    r["verdict"] = "power_cut";
    r["power_cut"] = {{"at", 7},
                      {"seed", 1},
                      {"cut", true},
                      {"operation",
                       {{"call", 7}, {"partition", 3}, {"operation", "write"}, {"block", 2},
                        {"result", "cut"}, {"line", "mtd3 write 0x40000 0x20000 cut"}}}};
    // Index 1 is the position in the report's list, which holds mtd3 here, and not the partition
    // id. The block agrees with the call above: 0x40000 / 0x20000 = 2.
    r["partitions"][1]["blocks"][2] = "interrupted";
    const std::string page = devsim::render_html_report(r);
    // The tag closes right after the verdict: a power cut has no failure ID to show.
    EXPECT_NE(page.find("data-verdict=\"power_cut\">"), std::string::npos);
    // The call is shown without the result word that ends its log line, since "cut during" already
    // says it.
    EXPECT_NE(page.find("power cut at erase or write call <b id=\"power-cut\">7</b> (seed 1): cut during "
                        "<span id=\"cut-operation\">mtd3 write 0x40000 0x20000</span>, block 2 of mtd3"),
              std::string::npos);
    EXPECT_NE(fixture::block_map(page, 3).find("data-block=\"2\" data-state=\"interrupted\""),
              std::string::npos);
    EXPECT_NE(page.find("<title>mtd3 block 2 at 0x40000 (flash 0x840000): interrupted by a power "
                        "cut</title>"),
              std::string::npos);
}

// A failure named where it happened: the result with its phrase, the flash
// call that failed, the block's state, what became of each partition, and
// the log lines of the failure marked.
TEST(HtmlReport, FailureNamedWhereItHappened)
{
    // The failure is added by hand, so the expected texts below depend on these values and not on
    // how devsim finds a failure.
    json r = fixture::report("write_fault.json");
    r["failure"] = {{"id", 0},
                    {"meaning", "ROM file not opened or mapped, or flashing failed"},
                    {"result", -81},
                    {"result_name", "UPD_MSG_FLASH_WRITE_ERR"},
                    {"phrase", "a write to the flash failed"},
                    {"flash_fault",
                     {{"call", 4}, {"partition", 2}, {"device", "mtd2"}, {"operation", "write"},
                      {"offset", 0x20000}, {"length", 0x20000}, {"block", 1}, {"result", "EIO"},
                      {"line", "mtd2 write 0x20000 0x20000 EIO"}}},
                    {"log_lines", {1, 2}}};
    // Index 0 is mtd2, the partition named in the fault above, and offset 0x20000 is the start of
    // its block 1. Change the fault and these lines together.
    r["partitions"][0]["blocks"][1] = "failed";
    r["partitions"][0]["done"] = "failed";
    r["partitions"][0]["why_not"] = "UPD_MSG_FLASH_WRITE_ERR at block 1 (write EIO)";
    const std::string page = devsim::render_html_report(r);
    EXPECT_NE(page.find("result code <span id=\"result-name\">UPD_MSG_FLASH_WRITE_ERR</span> <span "
                        "id=\"result-phrase\">(a write to the flash failed)</span>"),
              std::string::npos);
    EXPECT_NE(page.find("<span id=\"flash-fault\" data-partition=\"2\" data-block=\"1\" "
                        "data-operation=\"write\">flash fault: mtd2 block 1, mtd2 write 0x20000 0x20000 "
                        "EIO (erase or write call 4)</span>"),
              std::string::npos);
    EXPECT_NE(fixture::block_map(page, 2).find("data-block=\"1\" data-state=\"failed\""),
              std::string::npos);
    EXPECT_NE(page.find("data-done=\"failed\">failed: UPD_MSG_FLASH_WRITE_ERR at block 1"),
              std::string::npos);
    // One mark for each of the two indices in log_lines. The needle is counted over the whole
    // page, so the attribute may stand nowhere else.
    EXPECT_EQ(count(page, "data-failure=\"1\""), 2u);
    EXPECT_NE(page.find("id=\"failure-log\" data-failure=\"1\">"), std::string::npos);
    // The link and the id checked above must keep the same name, or the jump from the verdict to
    // the log leads nowhere.
    EXPECT_NE(page.find("<a href=\"#failure-log\">"), std::string::npos);
}

TEST(HtmlReport, SameReportSamePageAndNothingOutside)
{
    json r = fixture::report("upgrade_bad_block.json");
    // Log text comes from the device and may hold markup. This line has each kind of character
    // that must be escaped: angle brackets, an ampersand and quotes.
    r["log"].push_back({{"level", 3}, {"text", "<script>alert(1)</script> & \"quoted\""}});
    const std::string page = devsim::render_html_report(r);
    // Two renderings must match byte for byte, so nothing like the current time or a random id may
    // enter the page.
    EXPECT_EQ(page, devsim::render_html_report(r));
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quoted&quot;"),
              std::string::npos);
    // The one script is the page's own. The planted log line would make it two if its brackets
    // were left as they are.
    EXPECT_EQ(count(page, "<script>"), 1u);
    for (const char *outside :
         {"http:", "https:", "src=", "href=\"/", "url(", "@import", "/tmp/devsim-"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    // Links only to the kept files, relative to the page, and within it.
    for (size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1)) {
        // 6 is the length of href=" so the target runs from there to the next quote:
        // href="mtd3.img" gives mtd3.img.
        const std::string target = page.substr(at + 6, page.find('"', at + 6) - at - 6);
        // A colon would mean a scheme, and with it a link out of the folder. Targets with a
        // leading slash are ruled out by the list above.
        EXPECT_EQ(target.find(':'), std::string::npos) << target;
    }
    EXPECT_NE(page.find("upgrade.rom"), std::string::npos);
    EXPECT_NE(page.find("flash image of mtd3: <a href=\"mtd3.img\">mtd3.img</a>"), std::string::npos);
    // The second argument is put in front of the file name, for a page that does not lie in the
    // kept folder itself. Without it the bare name is linked.
    EXPECT_NE(devsim::render_html_report(r, "../kept/").find("<a href=\"../kept/mtd3.img\">mtd3.img</a>"),
              std::string::npos);
}

TEST(HtmlReport, PlanPageHasPackageAndPlanOnly)
{
    json r = fixture::report("upgrade_bad_block.json");
    // Only the command changes. The report still holds the blocks, messages and log of a run, so
    // the sections missing below are left out because of the command and not for want of data.
    r["command"] = "plan";
    const std::string page = devsim::render_html_report(r);
    EXPECT_NE(page.find("<section id=\"package\">"), std::string::npos);
    EXPECT_NE(page.find("<tr data-partition=\"3\" data-burn=\"1\">"), std::string::npos);
    EXPECT_NE(page.find("<tr data-partition=\"4\" data-burn=\"0\">"), std::string::npos);
    EXPECT_NE(page.find("the same version is installed"), std::string::npos);
    // Sizes in decimal and, as the device's log writes them, in hex.
    char size[64];
    // For example, a size of 131072 must appear as 131072 <span class="hex">0x20000</span>. The
    // values are read as unsigned long long because the format expects exactly that type.
    snprintf(size, sizeof(size), "%llu <span class=\"hex\">0x%llx</span>",
             r["plan"][0]["size"].get<unsigned long long>(), r["plan"][0]["size"].get<unsigned long long>());
    EXPECT_NE(page.find(size), std::string::npos) << size;
    for (const char *absent :
         {"id=\"verdict\"", "class=\"blockmap\"", "id=\"plot\"", "id=\"loglines\"", "<script>"})
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
}

TEST(HtmlReport, MembersOfTheWrongTypeCountAsMissing)
{
    // Each member has a known name but a value of the wrong type, or is a list with such an entry.
    // The renderer must check types before reading, since the JSON library throws on a mismatched
    // get.
    const json odd = {{"verdict", 3},
                      {"failure_id", "x"},
                      {"package", {{"header", 1}, {"partitions", {1}}}},
                      {"plan", {{{"burn", "yes"}}}},
                      {"partitions", {{{"id", 2}, {"blocks", {1, "bad"}}}}},
                      {"ui", "none"},
                      {"log", {{{"level", "x"}}}},
                      {"kept", {{{"path", 5}}}}};
    const std::string page = devsim::render_html_report(odd);
    EXPECT_NE(page.find("data-verdict=\"unknown\">"), std::string::npos);
    // The partition gives neither size nor erase_block, so the two cells come from the length of
    // its list of blocks.
    EXPECT_EQ(count(fixture::block_map(page, 2), "<rect class=\"cell\""), 2u);
    // Block 0 has the number 1 where a state name belongs and falls back to "unknown", but keeps
    // its cell, so the blocks behind it keep their numbers.
    EXPECT_NE(page.find("data-block=\"0\" data-state=\"unknown\""), std::string::npos);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    // A default json is null, not an empty object, and even that must give a page complete to its
    // closing tag.
    EXPECT_NE(devsim::render_html_report(json()).find("</html>"), std::string::npos);
}

}  // namespace
