// devsim's pages at the widths of a narrow window (600 px) and a wide one
// (1280 px) in headless Chromium: no table is cut off at the page's right
// edge or inside itself, and the page does not scroll sideways. A copy of
// each page measures itself: the test adds a script that writes what sticks
// out into the body's data-clipped attribute (and drops the page's content
// policy, which forbids scripts of others). The pages: a run, a refused
// plan, a power cut on a kept device, a handover, and a rehearsal.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "devsim/browser.h"
#include "devsim/fixture.h"
#include "tools/devsim/html_report.h"
#include "tools/devsim/rehearse_html.h"

namespace
{

using json = nlohmann::ordered_json;

constexpr char kMeasure[] = R"(<script>
(function () {
  var w = document.documentElement.clientWidth, out = [];
  document.querySelectorAll('table, svg, pre').forEach(function (t, i) {
    var r = t.getBoundingClientRect();
    var inner = t.tagName === 'TABLE' || t.tagName === 'PRE' ? t.scrollWidth - t.clientWidth : 0;
    if (r.right > w + 1 || inner > 1)
      out.push((t.id || t.tagName.toLowerCase() + i) + ':' + Math.round(r.right) + '+' + inner + '/' + w);
  });
  if (document.documentElement.scrollWidth > w + 1)
    out.push('page:' + document.documentElement.scrollWidth + '/' + w);
  document.body.setAttribute('data-clipped', out.join(' '));
})();
</script>)";

struct WidthCase {
    const char *fixture;
    bool rehearsal;
    int width;
};

void PrintTo(const WidthCase &c, std::ostream *os)
{
    *os << c.fixture << " at " << c.width;
}

class PageWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(PageWidth, NoTableIsClipped)
{
    const WidthCase &c = GetParam();
    const json report = fixture::report(c.fixture);
    ASSERT_TRUE(report.is_object());
    std::string html = c.rehearsal ? devsim::render_rehearse_html(report) : devsim::render_html_report(report);
    html = std::regex_replace(html, std::regex("<meta http-equiv=\"Content-Security-Policy\"[^>]*>"), "");
    const size_t end = html.rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    html.insert(end, kMeasure);

    char tmpl[] = "/tmp/page-width.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/page.html";
    std::ofstream(path) << html;
    const testbrowser::Page page = testbrowser::load(path, "", c.width, 1600);
    (void)unlink(path.c_str());
    (void)rmdir(tmpl);
    ASSERT_EQ(page.error, "");
    EXPECT_TRUE(page.console.empty()) << page.console.front();
    const std::string attribute = "data-clipped=\"";
    const size_t at = page.dom.find(attribute);
    ASSERT_NE(at, std::string::npos) << "the measuring script did not run";
    const std::string clipped = page.dom.substr(at + attribute.size(),
                                                page.dom.find('"', at + attribute.size()) - at - attribute.size());
    EXPECT_EQ(clipped, "") << c.fixture << " at " << c.width << " px";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageWidth,
    testing::Values(WidthCase{"upgrade_bad_block.json", false, 600}, WidthCase{"upgrade_bad_block.json", false, 1280},
                    WidthCase{"plan_refused.json", false, 600}, WidthCase{"plan_refused.json", false, 1280},
                    WidthCase{"run_power_cut_kept_device.json", false, 600},
                    WidthCase{"run_power_cut_kept_device.json", false, 1280},
                    WidthCase{"run_tool_handover.json", false, 600}, WidthCase{"run_tool_handover.json", false, 1280},
                    WidthCase{"rehearsal_planted_fault.json", true, 600},
                    WidthCase{"rehearsal_planted_fault.json", true, 1280}),
    [](const testing::TestParamInfo<WidthCase> &p) {
        std::string name = p.param.fixture;
        name = name.substr(0, name.find('.'));
        return name + "_" + std::to_string(p.param.width);
    });

}  // namespace
