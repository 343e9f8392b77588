// The report's renderers byte for byte: real devsim reports (a run whose
// flash write fails, a run started on a kept device and cut by the power, a
// refused plan, a run the device refused, a run that hands over to an
// upgrader tool which flashes the package) rendered as text, JSON and page
// and compared with committed
// expected output (for JSON, the fixture itself, as devsim printed it). After
// a deliberate change of a renderer's output, DEVSIM_WRITE_EXPECTED=1
// rewrites the expected files: review their diff.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "devsim/fixture.h"
#include "tools/devsim/html_report.h"
#include "tools/devsim/report.h"
#include "tools/devsim/report_text.h"

namespace
{

using json = nlohmann::ordered_json;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct GoldenRow {
    const char *fixture;   // in tests/devsim/fixtures
    const char *renderer;  // "text", "verbose" (text with the whole log), "json" or "page"
    const char *expected;  // in tests/devsim/fixtures/expected
};

void PrintTo(const GoldenRow &r, std::ostream *os)
{
    *os << r.expected;
}

std::string render(const GoldenRow &row, const json &report)
{
    const std::string renderer = row.renderer;
    if (renderer == "text" || renderer == "verbose")
        return devsim::report_text(report, renderer == "verbose");
    if (renderer == "json")
        return devsim::report_json(report);
    if (renderer == "page")
        return devsim::render_html_report(report);
    return "unknown renderer " + renderer;
}

class ReportGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(ReportGolden, RendersTheExpectedBytes)
{
    const GoldenRow &row = GetParam();
    const json report = fixture::report(row.fixture);
    ASSERT_TRUE(report.is_object()) << row.fixture;
    const std::string got = render(row, report);
    // The JSON renderer gives the fixture back: devsim printed it.
    const std::string path = std::string(DEVSIM_FIXTURES) +
                             (std::string(row.renderer) == "json" ? "/" : "/expected/") + row.expected;
    const char *write = std::getenv("DEVSIM_WRITE_EXPECTED");
    if (write != nullptr && std::string(write) == "1" && std::string(row.renderer) != "json") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
        GTEST_SKIP() << "rewrote " << path;
    }
    const std::string want = read_file(path);
    ASSERT_FALSE(want.empty()) << path;
    if (got == want)
        return;
    // The first line that differs, rather than two whole documents.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    ADD_FAILURE() << row.expected << " differs at byte " << at << ":\n  want: "
                  << want.substr(from, want.find('\n', from) - from) << "\n  got:  "
                  << got.substr(from, got.find('\n', from) - from);
}

const GoldenRow kGoldenRows[] = {
    {"run_write_fault.json", "text", "run_write_fault.txt"},
    {"run_power_cut_kept_device.json", "text", "run_power_cut_kept_device.txt"},
    {"plan_refused.json", "text", "plan_refused.txt"},
    {"plan_refused.json", "verbose", "plan_refused_verbose.txt"},
    {"run_refused.json", "text", "run_refused.txt"},
    {"run_write_fault.json", "json", "run_write_fault.json"},
    {"run_power_cut_kept_device.json", "json", "run_power_cut_kept_device.json"},
    {"plan_refused.json", "json", "plan_refused.json"},
    {"run_refused.json", "json", "run_refused.json"},
    {"run_write_fault.json", "page", "run_write_fault.html"},
    {"run_power_cut_kept_device.json", "page", "run_power_cut_kept_device.html"},
    {"plan_refused.json", "page", "plan_refused.html"},
    {"run_refused.json", "page", "run_refused.html"},
    {"run_tool_handover.json", "text", "run_tool_handover.txt"},
    {"run_tool_handover.json", "json", "run_tool_handover.json"},
    {"run_tool_handover.json", "page", "run_tool_handover.html"},
};

INSTANTIATE_TEST_SUITE_P(, ReportGolden, ::testing::ValuesIn(kGoldenRows),
                         [](const ::testing::TestParamInfo<GoldenRow> &row) {
                             std::string name;
                             for (const char *c = row.param.expected; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
