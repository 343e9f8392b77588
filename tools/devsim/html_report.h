// devsim's run report as one self-contained web page: inline CSS and SVG,
// nothing loaded from elsewhere, and a small inline script for the log's
// level filter only (the page is complete without it).
//
// The page is a pure function of the report: the same report gives the same
// bytes. It shows no host path (files appear by their base name) and no date
// other than the run's own start time.
//
// The report members the page reads (each may be missing; what is missing is
// left out of the page or shown as unknown):
//   command        "run" (the default) or "plan": a plan page has the
//                  package and the burn plan only
//   start_time     the run's start, seconds since the epoch; the plot's zero
//   verdict        "succeeded", "same_version", "handed_over" or "failed"
//   failure_id     the failure ID the run showed (failed runs)
//   result_name    the result code's name; derived from failure_id if absent
//   exit_status    the upgrader's exit status (null: it did not exit)
//   reboot_requested  true or false
//   package        what `rompack info --json` prints for the package
//   plan           [{partition_id, installed_version, package_version,
//                    burn, reason}]
//   partitions     [{id, size, erase_block, blocks: [state, ...]}], one state
//                  per erase block: "bad", "written", "padded", "erased",
//                  "twice" (programmed twice) or "untouched"
//   ui             the messages uimon recorded: [{time, receiver_id, msg_id,
//                    sender_id, param1, param2}]
//   log            [{level, text}]
//   kept           [{what, path}]: files devsim kept (shown by base name)
//
// Elements the tests (and scripts reading the page) rely on:
//   #verdict[data-verdict][data-failure-id]; one svg.blockmap[data-partition]
//   [data-blocks] per partition with one rect.cell[data-block][data-state]
//   per block, each with a <title>; circle.pt[data-t][data-percent] per
//   progress message; g.mark.state and g.mark.failure markers; li.logline
//   [data-level] per log line; #legend with one rect per state.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace devsim
{

// The block states in legend order, with their colours (#rrggbb).
struct BlockState {
    const char *name;
    const char *label;
    const char *colour;
};
extern const BlockState BLOCK_STATES[6];

// The page for report. Never fails: members of the wrong type count as
// missing.
std::string render_html_report(const nlohmann::json &report);

}  // namespace devsim
