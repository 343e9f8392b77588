// devsim rehearse's page in headless Chromium, offline: the fixture is the
// report of a rehearsal with the planted flasher fault (every cut of both
// devices not repaired; one device fails at a write fault as it expects).
// The page must show each device's row and one cell per cut, in the cut's
// colour, with the call and the first difference on hover, and load nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "devsim/browser.h"
#include "devsim/fixture.h"
#include "tools/devsim/rehearse_html.h"

namespace
{

using json = nlohmann::ordered_json;

std::string write_page(const std::string &html)
{
    char tmpl[] = "/tmp/rehearse-page.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return "";
    const std::string path = std::string(tmpl) + "/page.html";
    std::ofstream(path) << html;
    return path;
}

const char *colour_of(const std::string &status)
{
    for (const devsim::CutStatus &s : devsim::CUT_STATUSES)
        if (status == s.name)
            return s.colour;
    return "";
}

TEST(RehearsePage, ShowsTheMatrixAndEveryCut)
{
    json r = fixture::report("rehearsal_planted_fault.json");
    ASSERT_TRUE(r.is_object());
    // One cut repaired, so that both colours are on the page.
    r["devices"][0]["power_cut"]["cuts"][0]["status"] = "repaired";
    const std::string html = devsim::render_rehearse_html(r);
    EXPECT_EQ(html, devsim::render_rehearse_html(r)) << "the same report gives the same page";
    EXPECT_EQ(html.find("/tmp/"), std::string::npos) << "no host path on the page";
    const std::string path = write_page(html);
    const testbrowser::Page page = testbrowser::load(path, "", 1000, 700);
    (void)unlink(path.c_str());
    (void)rmdir(path.substr(0, path.rfind('/')).c_str());
    ASSERT_EQ(page.error, "");
    EXPECT_TRUE(page.console.empty()) << page.console.front();
    EXPECT_TRUE(page.requests.empty()) << page.requests.front();

    EXPECT_NE(page.dom.find("data-exit-code=\"1\""), std::string::npos);
    for (const json &d : r["devices"]) {
        const std::string row = "data-device=\"" + d["name"].get<std::string>() +
                                "\" data-outcome=\"" + d["outcome"]["kind"].get<std::string>() +
                                "\" data-as-expected=\"true\"";
        EXPECT_NE(page.dom.find(row), std::string::npos) << row;
        const std::string strip_at = "<svg class=\"strip\" data-device=\"" +
                                     d["name"].get<std::string>() + "\" data-cuts=\"" +
                                     std::to_string(d["power_cut"]["cuts"].size()) + "\"";
        const size_t at = page.dom.find(strip_at);
        ASSERT_NE(at, std::string::npos) << strip_at;
        const std::string strip = page.dom.substr(at, page.dom.find("</svg>", at) - at);
        for (const json &c : d["power_cut"]["cuts"]) {
            const std::string cell = "data-at=\"" + std::to_string(c["at"].get<int>()) +
                                     "\" data-status=\"" + c["status"].get<std::string>() + "\"";
            const size_t cat = strip.find(cell);
            ASSERT_NE(cat, std::string::npos) << cell;
            const std::string title = strip.substr(cat, strip.find("</title>", cat) - cat);
            if (c["status"] == "not_repaired") {
                EXPECT_NE(title.find(c["difference"].get<std::string>()), std::string::npos)
                    << title;
            }
            EXPECT_NE(title.find(c["operation"].get<std::string>()), std::string::npos) << title;
        }
    }
    // With the page's folder known, each device links to its report and
    // each cut not repaired to its runs, relative to the page.
    const std::string linked = devsim::render_rehearse_html(r, "/tmp/pages");
    EXPECT_EQ(linked.find("/tmp/"), std::string::npos) << "no host path on the page";
    EXPECT_NE(linked.find("<a href=\"../devsim-rehearse-fixture/two/base/report.json\">two</a>"), std::string::npos);
    EXPECT_NE(linked.find("<a class=\"kept\" href=\"../devsim-rehearse-fixture/two/cut-"), std::string::npos);
    // Where each partition's calls begin in the strip.
    EXPECT_NE(page.dom.find("data-partition-start=\"mtd3\""), std::string::npos);
    EXPECT_NE(page.dom.find("mtd2 from cut 1, mtd3 from cut "), std::string::npos);
    // The failed device says where it failed.
    EXPECT_NE(page.dom.find("mtd3 write 0x40000 (block 2) EIO"), std::string::npos);
    // The cells are drawn: red for the cuts not repaired, green for the one
    // repaired (cell pixels 10 x 10, the legend's swatch another 10 x 10).
    EXPECT_GE(page.count_colour(colour_of("not_repaired")), 7u * 100u);
    EXPECT_GE(page.count_colour(colour_of("repaired")), 2u * 100u);
}

}  // namespace
