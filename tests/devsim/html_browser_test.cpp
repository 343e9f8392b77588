// The report pages in headless Chromium, offline: the DOM after the scripts
// ran, the screenshot, the console and the network requests.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "devsim/browser.h"
#include "devsim/fixture.h"
#include "tools/devsim/html_report.h"

namespace
{

using json = nlohmann::ordered_json;

// A page file in a temporary directory of its own.
class PageFile
{
public:
    // The page is on disk once the constructor returns: the temporary stream is destroyed, and so
    // flushed and closed, at the end of its statement. dir_ must be set before that, since path()
    // is built from it.
    explicit PageFile(const std::string &html)
    {
        char tmpl[] = "/tmp/report-page.XXXXXX";
        if (mkdtemp(tmpl))
            dir_ = tmpl;
        std::ofstream(path()) << html;
    }
    // The page goes first, because rmdir removes only an empty directory. A PageFile must
    // therefore outlive the load of its page.
    ~PageFile()
    {
        (void)unlink(path().c_str());
        (void)rmdir(dir_.c_str());
    }
    std::string path() const { return dir_ + "/page.html"; }

private:
    std::string dir_;
};

// A failed ASSERT returns from this helper alone, and the calling test goes on.
void expect_clean(const testbrowser::Page &page)
{
    ASSERT_EQ(page.error, "");
    // The message after << is evaluated only when the check fails, that is when the list has an
    // entry, so front() is never called on an empty list.
    EXPECT_TRUE(page.console.empty()) << page.console.front();
    EXPECT_TRUE(page.requests.empty()) << page.requests.front();
}

// The harness sees what it must rule out: a console error and a request.
TEST(Browser, ReportsConsoleErrorsAndRequests)
{
    PageFile file(
        "<!DOCTYPE html><html><body><img src=\"http://192.0.2.1/x.png\">"
        "<script>console.error('planted'); document.body.setAttribute('data-ran', '1');</script>"
        "</body></html>");
    const testbrowser::Page page = testbrowser::load(file.path(), "", 200, 100);
    ASSERT_EQ(page.error, "");
    // The attribute is set by the script, so finding it proves that the DOM was taken after the
    // scripts ran.
    EXPECT_NE(page.dom.find("data-ran=\"1\""), std::string::npos);
    ASSERT_FALSE(page.console.empty());
    EXPECT_NE(page.console.front().find("planted"), std::string::npos);
    // Exactly one: the image is listed although nothing can answer it, and the load of the local
    // page itself is not.
    ASSERT_EQ(page.requests.size(), 1u);
    EXPECT_EQ(page.requests.front(), "http://192.0.2.1/x.png");
    EXPECT_EQ(page.width, 200);
    EXPECT_EQ(page.height, 100);
}

struct RunCase {
    const char *fixture;
    const char *verdict;                 // data-verdict=...
    const char *failure_id;              // data-failure-id, "" for none
    int bad_partition, bad_block;        // -1 for none
    int padded_partition, padded_block;  // -1 for none
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RunCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RunCase &run, std::ostream *os)
{
    *os << run.fixture;
}

class ReportInBrowser : public testing::TestWithParam<RunCase>
{
};

TEST_P(ReportInBrowser, ShowsTheRun)
{
    const RunCase &run = GetParam();
    const json report = fixture::report(run.fixture);
    ASSERT_TRUE(report.is_object());
    PageFile file(devsim::render_html_report(report));
    const testbrowser::Page page = testbrowser::load(file.path());
    expect_clean(page);
    const std::string &dom = page.dom;

    std::string verdict = "data-verdict=\"" + std::string(run.verdict) + "\"";
    // The two attributes are expected side by side in one tag, e.g. data-verdict="failed"
    // data-failure-id="0".
    if (*run.failure_id)
        verdict += " data-failure-id=\"" + std::string(run.failure_id) + "\"";
    EXPECT_NE(dom.find(verdict), std::string::npos) << verdict;

    EXPECT_EQ(testbrowser::count(dom, "<svg class=\"blockmap\""), report["partitions"].size());
    for (const json &part : report["partitions"]) {
        const int id = part["id"].get<int>();
        // The expected number comes from the sizes, not from the report's list of blocks: 0x800000
        // bytes in blocks of 0x20000 need 64 cells.
        EXPECT_EQ(testbrowser::count(fixture::block_map(dom, id), "<rect class=\"cell\""),
                  part["size"].get<size_t>() / part["erase_block"].get<size_t>())
            << "mtd" << id;
    }
    // The quote that closes the block number keeps block 1 from matching block 10. A partition
    // without a map gives "" and so false.
    auto state_at = [&](int id, int block, const char *state) {
        return fixture::block_map(dom, id).find("data-block=\"" + std::to_string(block) +
                                                "\" data-state=\"" + state + "\"") !=
               std::string::npos;
    };
    if (run.bad_partition >= 0) {
        EXPECT_TRUE(state_at(run.bad_partition, run.bad_block, "bad"));
    }
    if (run.padded_partition >= 0) {
        EXPECT_TRUE(state_at(run.padded_partition, run.padded_block, "padded"));
    }

    EXPECT_EQ(fixture::plot_values(dom), fixture::progress_values(report));
    // The filter script ran and shows its control.
    EXPECT_NE(dom.find("<p id=\"logfilter\">"), std::string::npos);

    // Not blank, and every legend colour is on the screen.
    EXPECT_GT(page.distinct_colours(), 16u);
    // This holds for states that do not occur in the run too, so the legend's swatches have to
    // supply the pixels.
    for (const devsim::BlockState &s : devsim::BLOCK_STATES)
        EXPECT_GE(page.count_colour(s.colour), 200u) << s.name << " " << s.colour;
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportInBrowser,
                         testing::Values(RunCase{"upgrade_bad_block.json", "succeeded", "", 3, 1, 2,
                                                 2},
                                         RunCase{"write_fault.json", "failed", "0", -1, 0, -1, 0}),
                         [](const testing::TestParamInfo<RunCase> &p) {
                             // Test names must be unique within a suite, and this gives one name
                             // to cases with a failure ID and one to those without. A second case
                             // of either kind needs another scheme.
                             return std::string(p.param.failure_id[0] ? "Failed" : "Upgrade");
                         });

// "#level=3" keeps errors and worse: every other line is hidden.
TEST(ReportInBrowserLog, LevelFilterFromTheAddress)
{
    const json report = fixture::report("upgrade_bad_block.json");
    PageFile file(devsim::render_html_report(report));
    const testbrowser::Page page = testbrowser::load(file.path(), "level=4", 800, 200);
    expect_clean(page);
    size_t above = 0;
    for (const json &line : report["log"])
        above += line["level"].get<int>() > 4;
    // With no line above level 4 the count below would compare 0 with 0 and prove nothing.
    ASSERT_GT(above, 0u);
    // The DOM dump writes the boolean attribute as hidden="", and the needle expects it last in
    // its tag.
    EXPECT_EQ(testbrowser::count(page.dom, "hidden=\"\">"), above);
    // The tag closes right after data-level, so this line of level 4 itself carries no hidden
    // attribute.
    EXPECT_NE(page.dom.find("<li class=\"logline l4\" data-level=\"4\"><span"), std::string::npos);
}

}  // namespace
