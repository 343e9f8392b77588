// devsim's run report as one self-contained web page: inline CSS and SVG,
// nothing loaded from elsewhere, and a small inline script for the log's
// level filter only (the page is complete without it).
//
// The page is a pure function of the report: the same report gives the same
// bytes. It shows no host path (files appear by their base name, linked
// relative to the page) and no date other than the run's own start time
// (none when start_time is 0: the times of --stable reports).
//
// The page reads devsim's JSON report (its members are listed in
// report.h): command ("plan" gives a page with the package and the burn
// plan only), error, start_time, verdict, failure_id, result_name, end,
// exit_status, signal, reboot_requested, handed_over, duration_s, mode,
// power_cut, kept_device, package, device, verification, plan, partitions
// (blocks: one state name per erase block, BLOCK_STATES), ui (uimon's
// messages), log and kept.
// Whatever is missing or of another type is left out or shown as unknown.
// The package and plan sections are html_plan.h's, the progress plot
// html_progress.h's; html_fields.h reads the members and escapes the text.
//
// Elements the tests (and scripts reading the page) rely on:
//   #verdict[data-verdict][data-failure-id]; one svg.blockmap[data-partition]
//   [data-blocks][data-planned] per device partition with one
//   rect.cell[data-block][data-state] per block, each with a <title>;
//   circle.pt[data-t][data-percent] per progress message in #plot, and
//   circle.zpt the same in #plot-zoom when the progress messages span less
//   than a quarter of the run; g.mark.state and g.mark.failure markers;
//   li.logline[data-level] per log line (a "#level=N" address shows levels
//   up to N); #legend with one rect.swatch[data-state] per block state.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim
{

// The block states in legend order, with their colours (#rrggbb).
struct BlockState {
    const char *name;  // as the report names it
    const char *label;
    const char *colour;
};
constexpr int BLOCK_STATE_COUNT = 8;
extern const BlockState BLOCK_STATES[BLOCK_STATE_COUNT];

// The page for report. Never fails: members of the wrong type count as
// missing.
// kept_link: the folder of the kept files as a link relative to the page
// ("" when they lie beside it, else ending in '/'); each kept file is
// linked by it and its name.
std::string render_html_report(const nlohmann::ordered_json &report,
                               const std::string &kept_link = "");

}  // namespace devsim
