// devsim rehearse's report (rehearse.h) as one self-contained web page:
// inline CSS and SVG, no script, nothing loaded from elsewhere. The same
// report gives the same bytes; files appear by their base names only.
//
// Elements the tests (and scripts reading the page) rely on:
//   #verdict[data-exit-code]; table#matrix with one tr.device[data-device]
//   [data-outcome][data-as-expected] per device; per device swept with
//   --power-cut one svg.strip[data-device][data-cuts] with one
//   rect.cut[data-at][data-status] per cut point, each with a <title> that
//   names the call cut and the first difference; #legend with one
//   rect.swatch[data-status] per cut status.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim
{

// The cut statuses in legend order, with their colours (#rrggbb).
struct CutStatus {
    const char *name;
    const char *label;
    const char *colour;
};
constexpr int CUT_STATUS_COUNT = 4;
extern const CutStatus CUT_STATUSES[CUT_STATUS_COUNT];

// The page for a rehearsal report. Never fails: members of the wrong type
// count as missing.
// page_dir: the absolute folder the page is written in, for links (relative
// to it) to each device's report and the runs kept of a cut; "" for none.
std::string render_rehearse_html(const nlohmann::ordered_json &report, const std::string &page_dir = "");

}  // namespace devsim
